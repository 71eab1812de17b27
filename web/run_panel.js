// The console's run panel, with the daemon's answer to the action that opened it.
import { describe, isOk, runsApi } from './api.js';
import { clear, el } from './dom.js';
import { panelPlace } from './layout.js';
import { runView } from './run_view.js';

// The run panel: the run an action started, or one picked in the activity list. On a wide
// screen it sits beside the actions; on a narrow one it moves under the control that opened it.
export function runPanel(api, readOnly, authed) {
  const empty = el(
    'p',
    { class: 'help' },
    readOnly
      ? 'Pick a run under Activity to see it here.'
      : 'Start an action, or pick a run under Activity: it opens here.',
  );
  const verdict = el('div', { class: 'verdict-box' });
  const body = el('div', {}, empty);
  const host = el(
    'section',
    { class: 'runpanel', id: 'runpanel', 'aria-labelledby': 'runpanel-title', tabindex: '-1' },
    el('h2', { id: 'runpanel-title', class: 'sr' }, 'Current run'),
    verdict,
    body,
  );
  const { place, reveal } = panelPlace(host, api.signal);
  let current = null;
  // Leaving the page ends the run shown, if any: one listener for the page's life, not one per
  // run opened (the panel may be empty by then).
  api.signal.addEventListener('abort', () => current?.abort(api.signal.reason), { once: true });

  // Opens run id (its reply to the action, when one) next to near.
  function open(id, label, reply, near) {
    if (current) current.abort(new DOMException('Another run was opened.', 'AbortError'));
    current = new AbortController();
    const view = runView(runsApi(api.token, current.signal), id, {
      label,
      reply,
      readOnly,
      // asyncOutput needs the operator token: a read-only console polls the record alone.
      pollAsync: readOnly ? undefined : () => authed('asyncOutput'),
    });
    clear(body, view.section);
    place(near);
    reveal();
    return view.done;
  }

  // A reply without a run: the daemon's answer alone.
  function answer(label, reply, near) {
    if (current) current.abort(new DOMException('Another run was opened.', 'AbortError'));
    current = null;
    clear(body);
    showAnswer(label, reply);
    place(near);
    reveal();
  }

  function showAnswer(label, reply, background) {
    const ok = isOk(reply);
    if (ok && background) {
      clear(verdict);
      return;
    }
    clear(
      verdict,
      el(
        'p',
        { class: ok ? 'verdict ok' : 'verdict fail', role: ok ? null : 'alert' },
        el('span', { class: 'mark', 'aria-hidden': 'true' }, ok ? '✓' : '✕'),
        ' ',
        label + ': ' + describe(reply),
      ),
      !ok && reply.code
        ? el('p', { class: 'details help' }, 'daemon reply code ' + reply.code)
        : '',
    );
  }

  return { host, open, answer, showAnswer, clearAnswer: () => clear(verdict) };
}
