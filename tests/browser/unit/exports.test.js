// Dead code does not stay: every name a module of the page exports is imported by another module
// of the page or by the tests, and the page's sources name the version nowhere.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
const WEB = join(ROOT, 'web/static');

function files(dir, ext) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === 'node_modules' || name === 'artifacts' ? [] : files(path, ext);
    return path.endsWith(ext) ? [path] : [];
  });
}

describe('the page sources', () => {
  const sources = files(WEB, '.js');
  const readers = [...sources, ...files(join(ROOT, 'tests/browser'), '.js')].map((p) => ({ p, text: readFileSync(p, 'utf8') }));

  it('export nothing that nothing imports', () => {
    const unused = [];
    for (const file of sources) {
      const text = readFileSync(file, 'utf8');
      const names = [...text.matchAll(/^export (?:async )?(?:function|const|class|let) (\w+)/gm)].map((m) => m[1]);
      for (const name of names) {
        const used = readers.some(({ p, text: other }) => p !== file && new RegExp(`import \\{[^}]*\\b${name}\\b[^}]*\\} from`).test(other));
        if (!used) unused.push(`${relative(ROOT, file)}: ${name}`);
      }
    }
    assert.deepEqual(unused, []);
  });

  it('hold no version number: the server fills it into the page', () => {
    const version = /project\(nimbrel VERSION ([0-9.]+)/.exec(readFileSync(join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];
    const named = [...sources, join(ROOT, 'web/index.html')].filter((p) => readFileSync(p, 'utf8').includes(version));
    assert.deepEqual(named.map((p) => relative(ROOT, p)), []);
  });
});
