// The page frame shared by every view: navigation, the heading, and one AbortController per
// view, so leaving a page cancels its requests and timers.
import { base, CODE, CODE_TEXT, describe, isOk } from './api.js';
import { clear, el, mark } from './dom.js';

let pages = {};
let controller = null;

export function setPages(p) {
  pages = p;
}

export function render(moved) {
  if (controller) controller.abort(new DOMException('The page was left.', 'AbortError'));
  controller = new AbortController();
  const name = location.pathname.slice(base.length);
  const run = RUN_PAGE.exec(name);
  const show = run ? pages['#run'] : pages[name] || pages[''];
  show({ moved: moved !== false, signal: controller.signal, runId: run ? run[1] : null });
}

// A run's own page: runs/ID.
const RUN_PAGE = /^runs\/([0-9a-f]{16})$/;

export function go(name) {
  history.pushState(null, '', base + name);
  render();
}

export const isPage = (name) => name in pages || RUN_PAGE.test(name);

export function page(title, ...children) {
  const main = document.getElementById('main');
  const h1 = el('h1', { tabindex: '-1' }, title);
  clear(main, h1, children);
  document.title = title + ' · Installer';
  for (const a of document.querySelectorAll('header nav a')) {
    const here =
      new URL(a.href).pathname === location.pathname ||
      (a.getAttribute('href') === 'setUrl' && /\/(init|done)$/.test(location.pathname));
    if (here) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  return { main, h1 };
}

export function focusHeading(h1, moved) {
  if (moved) h1.focus({ preventScroll: false });
}

// The daemon's answer to one action: its reply code in words, apart from any script's exit
// code (a run's record says that), and the lines it sent.
export function showReply(box, reply, background) {
  const ok = isOk(reply);
  let words = describe(reply);
  if (ok && background) {
    // Said of the moment of the reply, so that it stays true once the run has ended: how it
    // ended is shown beside it, from the run itself.
    words = 'Started in the background' + (reply.runId ? ' as run ' + reply.runId : '') + '.';
  }
  clear(
    box,
    // A start says only that it began: how it ended comes from the run, so nothing green here.
    ok && background
      ? el('p', { class: 'help started' }, words)
      : el(
          'p',
          { class: ok ? 'verdict ok' : 'verdict fail' },
          mark(ok),
          ' ',
          words,
          !ok && reply.code
            ? el('span', { class: 'code' }, ' (daemon reply code ' + reply.code + ')')
            : null,
        ),
    // The daemon's words for a wrong token point to a place that is not always right; the
    // page's own words say where the token is.
    reply.message && reply.message.length && reply.code !== CODE.WRONG_TOKEN
      ? el('pre', { class: 'lines' }, reply.message.join('\n'))
      : null,
  );
}

export function closedNotice() {
  return el(
    'div',
    { class: 'notice', role: 'status' },
    el('p', {}, CODE_TEXT[CODE.FIRST_CLOSED]),
    el('p', {}, el('a', { href: './', class: 'button' }, 'Open the console')),
  );
}

export function firstPendingNotice() {
  return el(
    'div',
    { class: 'notice' },
    el(
      'p',
      {},
      'The first installation has not finished yet. ',
      el('a', { href: 'setUrl' }, 'Go to the first installation'),
      '.',
    ),
  );
}
