// The sample front end's entry: routes the page's folder to the console and setUrl, init and
// done to the first-installation wizard, and keeps in-page links in the page.
import { base } from './api.js';
import { renderConsole } from './console.js';
import { renderRunPage } from './run_page.js';
import { isPage, render, setPages } from './view.js';
import { renderDone, renderInit, renderSetUrl } from './wizard.js';

setPages({
  '': renderConsole,
  '#run': renderRunPage,
  setUrl: renderSetUrl,
  init: renderInit,
  done: renderDone,
});

document.addEventListener('click', (ev) => {
  const a = ev.target.closest('a[href]');
  if (
    !a ||
    ev.defaultPrevented ||
    ev.button !== 0 ||
    ev.metaKey ||
    ev.ctrlKey ||
    ev.shiftKey ||
    a.target ||
    a.hasAttribute('download')
  ) {
    return;
  }
  const url = new URL(a.href);
  if (url.origin !== location.origin || !url.pathname.startsWith(base)) return;
  const name = url.pathname.slice(base.length);
  if (!isPage(name)) return;
  ev.preventDefault();
  history.pushState(null, '', base + name);
  render();
});
window.addEventListener('popstate', () => render());

render(false);
