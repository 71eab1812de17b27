// The console's activity list, and its page of the runs list.
import { clear, el, every, saveBlob } from './dom.js';
import { isWide } from './layout.js';
import { clientParts, resultWords, seconds, timeEl } from './runs.js';
import { go } from './view.js';

export const PAGE = 50; // runs in one page of the list

// Runs of these actions only read; the history hides them unless asked.
const READ_ONLY = new Set([
  'status',
  'check',
  'checkHealth',
  'serverInfo',
  'checkStartImage',
  'listImage',
  'checkImage',
  'checkServerLatest',
  'log',
  'consoleLog',
  'asyncOutput',
]);

const RESULTS = [
  ['', 'Any result'],
  ['running', 'Running'],
  ['succeeded', 'Succeeded'],
  ['failed', 'Failed'],
  ['cancelled', 'Cancelled'],
  ['timed_out', 'Timed out'],
  ['lost', 'Lost'],
];
const ENDPOINTS = [
  ['', 'Any endpoint'],
  ['/installer', 'Console (/installer)'],
  ['/firstinstaller', 'First installation'],
];

function select(id, label, options) {
  const s = el(
    'select',
    { id, name: id },
    options.map(([v, t]) => el('option', { value: v }, t)),
  );
  return { s, box: el('div', { class: 'field inline' }, el('label', { for: id }, label), s) };
}

// The history of runs: newest first, filtered, a start's side runs under it, live.
export function activityPanel(api, panel) {
  const runs = new Map();
  let oldest = null;
  let exhausted = false;
  const action = select('flt-action', 'Action', [['', 'Any action']]);
  const result = select('flt-result', 'Result', RESULTS);
  const endpoint = select('flt-endpoint', 'Endpoint', ENDPOINTS);
  const reads = el('input', { type: 'checkbox', id: 'runs-all' });
  const body = el('div', { class: 'runs' }, el('p', { class: 'help' }, 'Loading…'));
  const status = el('p', { class: 'help', role: 'status' });
  const more = el('button', { type: 'button', class: 'small' }, 'Older runs');
  const liveNote = el('span', { class: 'help live-note' });

  function groups() {
    // A start's side runs and checks belong to the background run they ran for.
    const all = [...runs.values()].sort((x, y) => (x.id < y.id ? 1 : -1));
    const parents = all.filter((r) => r.kind === 'background');
    const children = new Map();
    const top = [];
    // The check before a start and its side run begin within moments of it: the nearest
    // background run of the same action and endpoint, a few seconds either side, is theirs.
    const near = (r, b) => Math.abs(Date.parse(r.started_at) - Date.parse(b.started_at));
    for (const r of all) {
      let p = null;
      if (r.kind !== 'background') {
        for (const b of parents) {
          if (b.action !== r.action || b.endpoint !== r.endpoint || near(r, b) > 5000) continue;
          if (!p || near(r, b) < near(r, p)) p = b;
        }
      }
      if (p) {
        if (!children.has(p.id)) children.set(p.id, []);
        children.get(p.id).push(r);
      } else {
        top.push(r);
      }
    }
    return { top, children };
  }

  function shown(r, kids) {
    const want = (x) =>
      (!action.s.value || x.action === action.s.value) &&
      (!result.s.value || x.state === result.s.value) &&
      (!endpoint.s.value || x.endpoint === endpoint.s.value) &&
      (reads.checked || action.s.value || !READ_ONLY.has(x.action));
    return want(r) || kids.some(want);
  }

  function row(r, child) {
    const who = clientParts(r);
    const view = el(
      'button',
      { type: 'button', class: 'small', 'aria-label': 'View run ' + r.id + ' (' + r.action + ')' },
      'View',
    );
    view.addEventListener('click', () => {
      if (isWide()) panel.open(r.id, r.action, null, null);
      else go('runs/' + r.id);
    });
    const save = el(
      'button',
      {
        type: 'button',
        class: 'small',
        disabled: !r.output_kept,
        'aria-label': 'Download the output of run ' + r.id + ' (' + r.action + ')',
      },
      'Download',
    );
    save.addEventListener('click', async () => {
      try {
        saveBlob(await api.outputBlob(r.id), 'run-' + r.id + '.txt');
      } catch (e) {
        if (!api.signal.aborted) status.textContent = e.message;
      }
    });
    const words = (r.words || []).join(' ');
    return el(
      'tr',
      {
        'data-run': r.id,
        'data-state': r.state,
        'data-kind': r.kind,
        class: child ? 'child' : null,
      },
      el(
        'td',
        { 'data-label': 'Action' },
        child ? el('span', { class: 'child-mark', 'aria-hidden': 'true' }, '↳ ') : '',
        el('span', { class: 'action-name' }, child ? words || r.action : r.action),
        child ? el('span', { class: 'sr' }, ' (part of the run above)') : '',
        r.endpoint === '/firstinstaller' ? el('span', { class: 'tag' }, 'first installation') : '',
      ),
      el('td', { 'data-label': 'Words', class: 'mono' }, child ? r.kind + ' run' : words),
      el(
        'td',
        { 'data-label': 'Client' },
        who.host,
        who.port ? el('span', { class: 'details' }, 'port ' + who.port) : '',
      ),
      el('td', { 'data-label': 'Started' }, timeEl(r.started_at)),
      el(
        'td',
        { 'data-label': 'Took' },
        r.duration_ms === null ? 'running' : seconds(r.duration_ms),
      ),
      el('td', { 'data-label': 'Result', class: 'result-' + r.state }, resultWords(r)),
      el('td', { class: 'buttons' }, view, ' ', save),
    );
  }

  function draw() {
    const { top, children } = groups();
    const rows = [];
    for (const r of top) {
      const kids = children.get(r.id) || [];
      if (!shown(r, kids)) continue;
      rows.push(row(r, false));
      for (const k of kids.slice().reverse()) rows.push(row(k, true));
    }
    const actions = [...new Set([...runs.values()].map((r) => r.action))].sort();
    const chosen = action.s.value;
    clear(
      action.s,
      el('option', { value: '' }, 'Any action'),
      actions.map((x) => el('option', { value: x, selected: x === chosen }, x)),
    );
    action.s.value = chosen;
    if (!rows.length) {
      clear(
        body,
        el('p', { class: 'help' }, runs.size ? 'No run matches these filters.' : 'No runs yet.'),
      );
    } else {
      clear(
        body,
        el(
          'table',
          {},
          el(
            'thead',
            {},
            el(
              'tr',
              {},
              ['Action', 'Words', 'Client', 'Started', 'Took', 'Result', ''].map((h) =>
                el('th', { scope: 'col' }, h),
              ),
            ),
          ),
          el('tbody', {}, rows),
        ),
      );
    }
    more.hidden = exhausted;
  }

  function add(list) {
    for (const r of list) {
      runs.set(r.id, r);
      if (!oldest || r.id < oldest) oldest = r.id;
    }
  }

  async function load() {
    try {
      const list = await api.page({ limit: PAGE });
      add(list);
      exhausted = list.length < PAGE;
      draw();
    } catch (e) {
      if (!api.signal.aborted) clear(body, el('p', { class: 'verdict fail' }, e.message));
    }
  }
  more.addEventListener('click', async () => {
    more.disabled = true;
    try {
      const list = await api.page({ limit: PAGE, before: oldest });
      add(list);
      exhausted = list.length < PAGE;
      status.textContent = list.length + ' older runs shown.';
      draw();
    } catch (e) {
      if (!api.signal.aborted) status.textContent = e.message;
    } finally {
      more.disabled = false;
    }
  });
  for (const c of [action.s, result.s, endpoint.s, reads]) c.addEventListener('change', draw);
  // Relative times age.
  every(30000, draw, api.signal);

  const section = el(
    'section',
    { class: 'card activity', 'aria-labelledby': 'runs-title' },
    el('div', { class: 'row between' }, el('h2', { id: 'runs-title' }, 'Activity'), liveNote),
    el(
      'div',
      { class: 'filters row' },
      action.box,
      result.box,
      endpoint.box,
      el('label', { class: 'check' }, reads, ' Show checks and reads'),
    ),
    status,
    body,
    el('div', { class: 'row' }, more),
  );
  return {
    section,
    load,
    upsert: (r) => {
      runs.set(r.id, r);
      draw();
    },
    note: (t) => {
      liveNote.textContent = t;
    },
  };
}
