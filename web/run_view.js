// One run as a person reads it: what was asked, by whom and when, how it ended in words, and its
// output live, with a follow/pause toggle, a download and, for a running run and a token that
// may act, Cancel.
import { clear, el, every, saveBlob } from './dom.js';
import { clientParts, followRun, seconds, stateLine, timeEl } from './runs.js';

const MAX_SHOWN_LINES = 5000; // older lines leave the page; the download has them all

function fact(name, ...value) {
  return [el('dt', {}, name), el('dd', {}, ...value)];
}

// opts: { label, reply (the daemon's reply to the action, for its code), readOnly, pollAsync,
// onEnd(record), ownPage (the view is the page) }. Returns { section, done } where done resolves to the final
// record (or null); the view's requests end with api's signal.
export function runView(api, id, opts) {
  const o = opts || {};
  const hid = 'rv-' + id;
  // On its own page the page's heading names the run already.
  const title = el(
    'h2',
    { id: hid, class: o.ownPage ? 'runview-title sr' : 'runview-title' },
    (o.label || 'Run') + ' · run ' + id,
  );
  const state = el('div', { class: 'runview-state' }, el('p', { class: 'help' }, 'Loading…'));
  const facts = el('dl', { class: 'facts' });
  const details = el('p', { class: 'details help' });
  const note = el('p', { class: 'help', role: 'status' });
  const output = el('pre', {
    class: 'output',
    tabindex: '0',
    'aria-label': 'Output of run ' + id,
  });
  const follow = el(
    'button',
    { type: 'button', 'aria-pressed': 'true', class: 'small' },
    'Following the end',
  );
  const download = el(
    'button',
    { type: 'button', class: 'small', 'aria-label': 'Download the output of run ' + id },
    'Download',
  );
  const cancel = el(
    'button',
    { type: 'button', class: 'small danger', hidden: true, 'aria-label': 'Cancel run ' + id },
    'Cancel run',
  );
  let following = true;
  let record = null;

  follow.addEventListener('click', () => {
    following = !following;
    follow.setAttribute('aria-pressed', String(following));
    follow.textContent = following ? 'Following the end' : 'Paused: follow the end';
    if (following) output.scrollTop = output.scrollHeight;
  });
  download.addEventListener('click', async () => {
    try {
      saveBlob(await api.outputBlob(id), 'run-' + id + '.txt');
    } catch (e) {
      if (!api.signal.aborted) note.textContent = e.message;
    }
  });
  cancel.addEventListener('click', async () => {
    if (!window.confirm('Cancel run ' + id + ' (' + (o.label || 'run') + ')?')) return;
    cancel.disabled = true;
    try {
      const { status, body } = await api.cancel(id);
      if (status === 202) note.textContent = 'Cancelling: the run is asked to end.';
      else if (status === 409) note.textContent = 'The run had already ended.';
      else if (status === 404) note.textContent = 'This daemon cannot cancel runs.';
      else note.textContent = 'Cancel refused: ' + (body.error || 'HTTP ' + status) + '.';
    } catch (e) {
      if (!api.signal.aborted) note.textContent = e.message;
    } finally {
      cancel.disabled = false;
    }
  });

  function show(r) {
    record = r;
    if (!o.label) title.textContent = r.action + ' · run ' + id;
    // Once it has ended nothing more comes to follow.
    follow.hidden = r.state !== 'running';
    clear(state, stateLine(r));
    const who = clientParts(r);
    const took =
      r.duration_ms === null || r.duration_ms === undefined
        ? 'running for ' + seconds(Math.max(0, Date.now() - Date.parse(r.started_at)))
        : seconds(r.duration_ms);
    clear(
      facts,
      fact('Action', r.action + (r.endpoint === '/firstinstaller' ? ' (first installation)' : '')),
      fact('Words', el('code', {}, (r.words || []).join(' ') || '—')),
      fact('Who', who.host || '—'),
      fact('When', timeEl(r.started_at)),
      fact('Took', took),
    );
    const bits = ['run ' + r.id, r.kind + ' run'];
    if (who.port) bits.push('client ' + who.text);
    if (r.exit_code !== null && r.exit_code !== undefined) bits.push('exit code ' + r.exit_code);
    if (r.signal) bits.push('signal ' + r.signal);
    if (o.reply && typeof o.reply.code === 'number') {
      bits.push('daemon reply code ' + o.reply.code);
    }
    details.textContent = bits.join(' · ');
    cancel.hidden = o.readOnly || r.state !== 'running';
    download.disabled = !r.output_kept;
  }

  const section = el(
    'section',
    { class: 'runview', 'aria-labelledby': hid, 'data-run': id },
    el(
      'div',
      { class: 'row between' },
      title,
      o.ownPage ? null : el('a', { href: 'runs/' + id, class: 'small-link' }, 'Own page'),
    ),
    state,
    facts,
    details,
    el('div', { class: 'row' }, follow, download, cancel),
    note,
    output,
  );

  const done = (async () => {
    const stopTicker = every(
      1000,
      () => {
        if (record && record.state === 'running') show(record);
      },
      api.signal,
    );
    try {
      show(await api.record(id));
      note.textContent = record.state === 'running' ? 'Following live.' : '';
      const last = await followRun(
        api,
        id,
        {
          onLine: (i, text) => {
            if (output.childNodes.length >= MAX_SHOWN_LINES) output.firstChild.remove();
            output.append((output.childNodes.length ? '\n' : '') + text);
            if (following) output.scrollTop = output.scrollHeight;
          },
          onText: (text) => {
            output.textContent = text;
            if (following) output.scrollTop = output.scrollHeight;
          },
          onRecord: show,
          onNote: (t) => {
            note.textContent = t;
          },
        },
        o.pollAsync || (async () => ({ error: 'no polling' })),
      );
      if (last) show(last);
      if (!output.childNodes.length) output.textContent = '(no output)';
      // Said once, at the end, rather than every line; seen already in the state line.
      note.classList.toggle('sr', !!last);
      note.textContent = last
        ? 'The run has ended: ' + state.textContent.trim().replace(/^[✓✕…]\s*/, '')
        : 'Its end could not be learnt.';
      if (o.onEnd) o.onEnd(last);
      return last;
    } catch (e) {
      if (!api.signal.aborted) note.textContent = e.message;
      return null;
    } finally {
      stopTicker();
    }
  })();
  return { section, done };
}
