// The maintenance console (the page's folder itself): the actions, the run panel, the activity
// list and the header's glance, fed by one stream of the runs list. Actions go to /installer with
// the token in the POST body; runs are read with the token in the Authorization header. A
// read-only token sees runs and output, and no action.
import { call, CODE, runsApi } from './api.js';
import { el } from './dom.js';
import { actionsSection } from './action_list.js';
import { activityPanel } from './activity.js';
import { glanceBar } from './glance.js';
import { runPanel } from './run_panel.js';
import { followList } from './runs.js';
import { noticeIfFirstPending, renderSignIn, session, signOut, signOutRefused } from './sign_in.js';
import { focusHeading, page, render } from './view.js';

export function renderConsole({ moved, signal }) {
  const s = session();
  if (!s) {
    renderSignIn({ moved, signal });
    return;
  }
  const { token, readOnly } = s;
  const api = runsApi(token, signal);
  const authed = async (action, values) => {
    const reply = await call('installer', Object.assign({ token, action }, values), signal);
    if (reply.code === CODE.WRONG_TOKEN && !signal.aborted) {
      signOutRefused();
      render(true);
    }
    return reply;
  };

  const panel = runPanel(api, readOnly, authed);
  const activity = activityPanel(api, panel);
  const glance = glanceBar(api);
  const firstNotice = el('div', { 'aria-live': 'polite' });

  const { h1 } = page(
    'Maintenance console',
    signedInLine(readOnly),
    firstNotice,
    el(
      'div',
      { class: 'console' + (readOnly ? ' readonly' : '') },
      readOnly ? null : actionsSection(authed, panel),
      panel.host,
    ),
    activity.section,
  );
  focusHeading(h1, moved);
  noticeIfFirstPending(firstNotice, signal);
  activity.load();
  glance.load();
  // One stream feeds the activity list, the header and the panel's idea of what runs.
  followList(
    api,
    (r) => {
      activity.upsert(r);
      glance.upsert(r);
    },
    (t) => activity.note(t),
  );
}

function signedInLine(readOnly) {
  const out = el('button', { type: 'button', class: 'quiet small' }, 'Sign out');
  out.addEventListener('click', () => {
    signOut();
    render(true);
  });
  return el(
    'div',
    { class: 'row between signed' },
    el(
      'p',
      { class: 'lead' },
      readOnly
        ? 'Signed in with the read-only token: runs and their output, no actions.'
        : 'Signed in with the access token for this tab.',
    ),
    out,
  );
}
