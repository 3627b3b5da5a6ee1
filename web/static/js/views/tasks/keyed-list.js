// A list redrawn often from fresh data, where only the entries whose markup changed are rebuilt:
// an idle redraw costs no layout, and the keyboard focus and the scroll position of a rebuilt
// entry's inner list stay where the user left them. While a pointer is pressed inside the list a
// redraw waits for its release, so a button rebuilt between press and release never swallows
// a click.
import { fromHtml } from '../../ui.js';

// `on` binds a listener for the list's lifetime (the route's); `prepare` runs on each new node.
export function keyedList(container, { on, prepare = () => {} }) {
  const drawn = new Map();
  let pressed = false;
  let waiting = null;
  on(container, 'pointerdown', () => {
    pressed = true;
  });
  const release = () => {
    if (!pressed) return;
    pressed = false;
    if (waiting) {
      const entries = waiting;
      waiting = null;
      setTimeout(() => draw(entries), 0);
    }
  };
  on(document, 'pointerup', release, { capture: true });
  on(document, 'pointercancel', release, { capture: true });

  function rebuilt(old, markup) {
    const node = fromHtml(markup);
    prepare(node);
    if (old && old.node.isConnected) {
      const focused = old.node.contains(document.activeElement) ? document.activeElement : null;
      const inner = old.node.querySelector('.item-list');
      old.node.replaceWith(node);
      const again = node.querySelector('.item-list');
      if (inner && again) again.scrollTop = inner.scrollTop;
      if (focused) {
        const key = focused.dataset.act ? `[data-act="${focused.dataset.act}"]` : focused.className ? `.${focused.className.split(' ')[0]}` : '';
        const target = key && node.querySelector(key);
        if (target) target.focus({ preventScroll: true });
      }
    }
    return node;
  }

  // entries: [key, html`` markup] in display order. Returns false when the redraw was deferred.
  function draw(entries) {
    if (pressed) {
      waiting = entries;
      return false;
    }
    const nodes = entries.map(([key, markup]) => {
      const text = String(markup);
      const old = drawn.get(key);
      if (old && old.text === text && old.node.isConnected) return old.node;
      const node = rebuilt(old, markup);
      drawn.set(key, { text, node });
      return node;
    });
    const keys = new Set(entries.map(([key]) => key));
    for (const key of [...drawn.keys()]) if (!keys.has(key)) drawn.delete(key);
    const current = Array.from(container.children);
    if (current.length !== nodes.length || nodes.some((n, i) => current[i] !== n)) container.replaceChildren(...nodes);
    return true;
  }

  return {
    draw,
    // For content that is not a keyed list (the empty box): forget every entry.
    clear: () => drawn.clear(),
  };
}
