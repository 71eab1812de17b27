// Runs as the page shows them: a record's state in words, and following one run's output live
// by its id (event stream first, polling when streaming is unavailable).
import { isOk } from './api.js';
import { el, sleep } from './dom.js';

const RETRIES = 20; // reconnections of a dropped event stream before falling back
const POLL_MS = 1000;
const MAX_POLLS = 3600; // an hour of polling at most

export function seconds(ms) {
  if (ms < 1000) return ms + ' ms';
  if (ms < 60000) return (ms / 1000).toFixed(1) + ' s';
  const s = Math.round(ms / 1000);
  return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
}

export const clock = (iso) => (iso ? new Date(iso).toLocaleTimeString() : '');
const when = (iso) => (iso ? new Date(iso).toLocaleString() : '');

// How a run ended, in words: "exit code 3", "ended by signal killed", ...
export function ending(r) {
  if (r.exit_code !== null && r.exit_code !== undefined) return 'exit code ' + r.exit_code;
  if (r.signal) return 'ended by signal ' + r.signal;
  if (r.reason) return r.reason;
  return 'no exit code';
}

// A record's state as one line of words, the elapsed time counted from now while it runs.
export function stateText(r, now) {
  const started = 'started ' + when(r.started_at);
  switch (r.state) {
    case 'running':
      return (
        'Running for ' +
        seconds(Math.max(0, (now || Date.now()) - Date.parse(r.started_at))) +
        ', ' +
        started +
        '.'
      );
    case 'succeeded':
      return 'Succeeded: ' + ending(r) + ', took ' + seconds(r.duration_ms) + ', ' + started + '.';
    case 'failed':
      return (
        'Failed: ' +
        ending(r) +
        (r.duration_ms === null ? '' : ', took ' + seconds(r.duration_ms)) +
        ', ' +
        started +
        '.'
      );
    case 'lost':
      return (
        'Lost: its end cannot be known' +
        (r.reason ? ' (' + r.reason + ')' : '') +
        ', ' +
        started +
        '.'
      );
    default:
      return 'State ' + r.state + ', ' + started + '.';
  }
}

export const stateClass = (r) =>
  r.state === 'succeeded' ? 'ok' : r.state === 'running' ? 'running' : 'fail';

export function stateLine(r) {
  return el(
    'p',
    { class: 'runstate ' + stateClass(r), 'data-state': r.state },
    el(
      'span',
      { class: 'mark', 'aria-hidden': 'true' },
      r.state === 'succeeded' ? '✓' : r.state === 'running' ? '…' : '✕',
    ),
    ' ',
    stateText(r),
  );
}

// Reads one event stream to its end. Calls onLine(index, text) per line and returns the final
// record, or null when the connection dropped first. Throws when no stream can be had.
async function readStream(api, id, after, onLine) {
  const res = await api.stream(id, after);
  if (!res.ok || !(res.headers.get('Content-Type') || '').startsWith('text/event-stream')) {
    const err = new Error('no event stream (HTTP ' + res.status + ')');
    err.status = res.status;
    throw err;
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buf = '';
  let event = { data: [] };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return null;
      buf += value;
      let nl;
      while ((nl = buf.search(/\r\n|\r|\n/)) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + (buf.startsWith('\r\n', nl) ? 2 : 1));
        if (line === '') {
          if (event.data.length) {
            const data = event.data.join('\n');
            if (event.event === 'end') return JSON.parse(data);
            if (!event.event || event.event === 'message') onLine(Number(event.id), data);
          }
          event = { data: [] };
          continue;
        }
        if (line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const name = colon < 0 ? line : line.slice(0, colon);
        let val = colon < 0 ? '' : line.slice(colon + 1);
        if (val.startsWith(' ')) val = val.slice(1);
        if (name === 'data') event.data.push(val);
        else if (name === 'id' || name === 'event') event[name] = val;
      }
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

// Follows run `id` to its end. hooks: onLine(index, text), onRecord(record), onNote(text).
// Resolves to the final record, or null when the end could not be learnt.
export async function followRun(api, id, hooks, pollAsync) {
  const signal = api.signal;
  let last = -1; // the index of the last line shown
  const onLine = (i, text) => {
    if (Number.isInteger(i) && i <= last) return;
    last = Number.isInteger(i) ? i : last + 1;
    hooks.onLine(last, text);
  };
  let failures = 0;
  while (failures < RETRIES) {
    try {
      const rec = await readStream(api, id, last >= 0 ? last : undefined, onLine);
      if (rec) return rec;
      failures += 1;
      hooks.onNote('The live connection dropped: resuming after line ' + (last + 1) + '…');
    } catch (e) {
      if (signal.aborted) throw e;
      if (e.status) break; // the daemon answered, but not with a stream
      failures += 1;
      hooks.onNote('The live connection failed: retrying…');
    }
    await sleep(Math.min(POLL_MS * failures, 5000), signal);
  }
  hooks.onNote('Live output unavailable: polling the background output instead.');
  return pollRun(api, id, hooks, pollAsync);
}

// Polling: the text of asyncOutput, and the run's record for its end.
async function pollRun(api, id, hooks, pollAsync) {
  let shown = '';
  for (let i = 0; i < MAX_POLLS; i++) {
    let rec = null;
    try {
      rec = await api.record(id);
      hooks.onRecord(rec);
    } catch (e) {
      if (api.signal.aborted) throw e;
    }
    const reply = await pollAsync();
    if (api.signal.aborted) throw api.signal.reason;
    if (isOk(reply)) {
      const text = reply.message.join('\n');
      if (text !== shown) {
        shown = text;
        hooks.onText(text);
      }
    }
    if (rec && rec.state !== 'running') return rec;
    await sleep(POLL_MS, api.signal);
  }
  return null;
}
