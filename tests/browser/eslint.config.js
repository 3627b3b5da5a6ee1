// The front end's linter: ESLint's recommended rules over the page's modules and these tests,
// plus a few that catch what review keeps finding (unused code, loose equality, shadowed state).
// Run from the repository root: tests/browser/node_modules/.bin/eslint -c tests/browser/eslint.config.js
import js from '@eslint/js';

const browser = {
  window: 'readonly', document: 'readonly', navigator: 'readonly', localStorage: 'readonly', sessionStorage: 'readonly',
  location: 'readonly', fetch: 'readonly', URL: 'readonly', URLSearchParams: 'readonly', Blob: 'readonly', CSS: 'readonly',
  Event: 'readonly', HTMLImageElement: 'readonly', AbortController: 'readonly', getComputedStyle: 'readonly',
  setTimeout: 'readonly', clearTimeout: 'readonly', setInterval: 'readonly', clearInterval: 'readonly', console: 'readonly',
  performance: 'readonly', requestAnimationFrame: 'readonly', Notification: 'readonly', MutationObserver: 'readonly',
};
const node = {
  process: 'readonly', Buffer: 'readonly', console: 'readonly', setTimeout: 'readonly', clearTimeout: 'readonly',
  setInterval: 'readonly', clearInterval: 'readonly', fetch: 'readonly', URL: 'readonly', URLSearchParams: 'readonly',
};

export default [
  { ignores: ['tests/browser/node_modules/**', 'tests/browser/artifacts/**', 'build/**', 'bench/out/**'] },
  js.configs.recommended,
  {
    files: ['web/static/**/*.js'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: browser },
  },
  {
    files: ['tests/browser/**/*.js', 'bench/**/*.mjs'],
    // Page callbacks of Playwright run in the browser; their globals appear here too.
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: { ...node, ...browser } },
  },
  {
    rules: {
      'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none' }],
      eqeqeq: ['error', 'always'],
      'no-shadow': 'error',
      'prefer-const': 'error',
      'no-var': 'error',
    },
  },
];
