// Views whose screens are not built yet still answer their route with an honest box.
import { html } from '../format.js';
import { emptyBox, setHtml } from '../ui.js';
import { head } from './common.js';

export function pendingView(title, line) {
  return async (ctx) => {
    setHtml(ctx.view, html`${head(title, line)}${emptyBox('即将推出', '这个页面正在建设中，服务端功能已可通过 API 使用。')}`);
  };
}
