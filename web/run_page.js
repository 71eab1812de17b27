// A run's own page (runs/ID): the run alone, as the console's panel shows it.
import { runsApi } from './api.js';
import { clear, el } from './dom.js';
import { runView } from './run_view.js';
import { session } from './sign_in.js';
import { focusHeading, page } from './view.js';

export function renderRunPage({ moved, signal, runId }) {
  const s = session();
  const api = runsApi(s ? s.token : null, signal);
  const host = el('div', { class: 'runpage' });
  const { h1 } = page(
    'Run ' + runId,
    el('p', { class: 'lead' }, el('a', { href: './' }, 'Back to the console')),
    host,
  );
  focusHeading(h1, moved);
  const view = runView(api, runId, { readOnly: !s || s.readOnly, ownPage: true });
  host.append(view.section);
  view.done.then(() => {
    if (signal.aborted) return;
    if (!host.querySelector('dl dt') && !s) {
      clear(
        host,
        el(
          'p',
          { class: 'verdict fail' },
          'This run can be read only when signed in: ',
          el('a', { href: './' }, 'sign in'),
          '.',
        ),
      );
    }
  });
}
