// The sign-in and the tab's session: the token is kept for this browser tab alone, with what it
// may do (operator or read-only), learnt by reading the runs list, which runs no script.
import { call, isOk, runsApi } from './api.js';
import { clear, el, field } from './dom.js';
import { firstPendingNotice, focusHeading, page, render } from './view.js';

const TOKEN_KEY = 'installer-server.token';
const ACCESS_KEY = 'installer-server.access';
let refused = false; // the last token was refused: say so on the sign-in form

// The token of this tab and what it may do, or null.
export function session() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return token ? { token, readOnly: sessionStorage.getItem(ACCESS_KEY) === 'read-only' } : null;
}

export function signOut() {
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(ACCESS_KEY);
}

// The daemon refused the tab's token: the tab signs out, and the sign-in form says why.
export function signOutRefused() {
  signOut();
  refused = true;
}

// Points to the wizard while the first-installation endpoint is still open.
export function noticeIfFirstPending(box, signal) {
  call('firstinstaller', { action: 'asyncOutput' }, signal).then((reply) => {
    if (!signal.aborted && isOk(reply)) clear(box, firstPendingNotice());
  });
}

const WRONG_TOKEN_TEXT =
  "Wrong token: copy it from the file installer.token in the daemon's state folder " +
  '(installer.readonly.token beside it for a console that only reads).';

export function renderSignIn({ moved, signal }) {
  const message = el('div', { 'aria-live': 'assertive' });
  const wrong = () =>
    clear(
      message,
      el('p', { class: 'verdict fail' }, el('span', { class: 'mark' }, '✕ '), WRONG_TOKEN_TEXT),
    );
  const form = el(
    'form',
    { class: 'card narrow' },
    field('token', 'Access token', {
      type: 'password',
      required: true,
      autocomplete: 'current-password',
      help:
        "The token is the content of the file installer.token in the daemon's state " +
        'folder (/var/lib/installer-server when installed as a package, or the folder given ' +
        'to the daemon); installer.readonly.token there gives a console that only reads. It ' +
        'is kept for this browser tab only.',
    }),
    message,
    el('div', { class: 'row' }, el('button', { type: 'submit', class: 'primary' }, 'Sign in')),
  );
  if (refused) wrong();
  refused = false;
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const token = form.elements.token.value.trim();
    if (!token) {
      form.elements.token.focus();
      return;
    }
    const button = form.querySelector('button');
    button.disabled = true;
    try {
      // Reading the list runs no script, and its reply says what the token may do.
      const access = await runsApi(token, signal).access();
      sessionStorage.setItem(TOKEN_KEY, token);
      sessionStorage.setItem(ACCESS_KEY, access);
      render(true);
    } catch (e) {
      if (signal.aborted) return;
      if (e.status === 403) wrong();
      else clear(message, el('p', { class: 'verdict fail' }, e.message));
      form.elements.token.select();
      form.elements.token.focus();
    } finally {
      button.disabled = false;
    }
  });
  const firstNotice = el('div', { 'aria-live': 'polite' });
  const { h1 } = page('Maintenance console', firstNotice, form);
  focusHeading(h1, moved);
  noticeIfFirstPending(firstNotice, signal);
}
