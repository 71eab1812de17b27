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
    case 'cancelled':
    case 'timed_out':
      return (
        (r.state === 'cancelled' ? 'Cancelled' : 'Timed out') +
        (r.reason ? ': ' + r.reason : '') +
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
  r.state === 'succeeded'
    ? 'ok'
    : r.state === 'running'
      ? 'running'
      : r.state === 'cancelled' || r.state === 'timed_out'
        ? 'stopped'
        : 'fail';

// How a run ended, in a few words, for lists: "succeeded", "failed, exit code 3", ...
export function resultWords(r) {
  switch (r.state) {
    case 'running':
    case 'succeeded':
    case 'lost':
    case 'cancelled':
      return r.state;
    case 'timed_out':
      return 'timed out';
    default:
      if (r.exit_code !== null && r.exit_code !== undefined) {
        return 'failed, exit code ' + r.exit_code;
      }
      if (r.signal) return 'failed, signal ' + r.signal;
      return 'failed';
  }
}

// The client's address without its port, and the port (the port says little to a person).
export function clientParts(r) {
  const text = r.forwarded_for || r.client || '';
  let m = /^\[([^\]]+)\]:(\d+)$/.exec(text);
  if (m) return { host: m[1], port: m[2], text };
  m = /^([^:]+):(\d+)$/.exec(text);
  if (m) return { host: m[1], port: m[2], text };
  return { host: text, port: '', text };
}

// A time as people say it relative to now ("3 min ago"), with the date and time it stands for.
export function relative(iso, now) {
  const t = Date.parse(iso);
  const s = Math.round(((now || Date.now()) - t) / 1000);
  if (s < 10) return 'just now';
  if (s < 60) return s + ' s ago';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  if (s < 86400) return Math.floor(s / 3600) + ' h ago';
  return Math.floor(s / 86400) + ' d ago';
}
export const absolute = (iso) =>
  new Date(iso).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

// A time element: relative, with the absolute date and time shown on hover and focus.
export function timeEl(iso) {
  if (!iso) return '';
  const abs = absolute(iso);
  return el(
    'time',
    { datetime: iso, tabindex: '0', class: 'rel', 'data-abs': abs, title: abs },
    relative(iso),
    el('span', { class: 'sr' }, ' (' + abs + ')'),
  );
}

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

// Reads Server-Sent Events from a fetch response, calling onEvent({ event, id, data }) for each
// until onEvent returns a value other than undefined (which is returned) or the connection
// ends (null). Throws when the response is no event stream.
export async function readEvents(res, onEvent) {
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
            const out = onEvent({ event: event.event, id: event.id, data: event.data.join('\n') });
            if (out !== undefined) return out;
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

// Reads one run's output stream to its end. Calls onLine(index, text) per line and returns the
// final record, or null when the connection dropped first. Throws when no stream can be had.
async function readStream(api, id, after, onLine) {
  return readEvents(await api.stream(id, after), (ev) => {
    if (ev.event === 'end') return JSON.parse(ev.data);
    if (!ev.event || ev.event === 'message') onLine(Number(ev.id), ev.data);
    return undefined;
  });
}

// Follows the runs list for as long as the signal lives: onRecord(record) for each record the
// stream sends, onNote(text) when the connection drops or comes back. Resumes after the last
// event it had; gives up (resolving) after many failures in a row.
export async function followList(api, onRecord, onNote) {
  let last = null;
  let failures = 0;
  while (failures < RETRIES && !api.signal.aborted) {
    try {
      const res = await api.listStream(last);
      onNote('');
      failures = 0;
      await readEvents(res, (ev) => {
        if (ev.event !== 'run') return undefined;
        if (ev.id !== undefined) last = ev.id;
        onRecord(JSON.parse(ev.data));
        return undefined;
      });
      failures += 1;
    } catch (e) {
      if (api.signal.aborted) return;
      if (e.status) {
        onNote('Live updates are unavailable (' + e.message + ').');
        return;
      }
      failures += 1;
    }
    onNote('The live connection dropped: reconnecting…');
    try {
      await sleep(Math.min(POLL_MS * failures, 5000), api.signal);
    } catch {
      return;
    }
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
