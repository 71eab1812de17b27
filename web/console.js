// The maintenance console (the page's folder itself), a run's own page (runs/ID) and the
// sign-in. Actions go to /installer with the token in the POST body; runs are read with the
// token in the Authorization header. A read-only token sees runs and output, and no action.
import { call, CODE, describe, isOk, runsApi } from './api.js';
import { clear, el, every, field, saveBlob } from './dom.js';
import { runView } from './run_view.js';
import { clientParts, followList, resultWords, seconds, timeEl } from './runs.js';
import { firstPendingNotice, focusHeading, go, page, render } from './view.js';

const TOKEN_KEY = 'installer-server.token';
const ACCESS_KEY = 'installer-server.access';
let refused = false; // the last token was refused: say so on the sign-in form
const WIDE = '(min-width: 960px)';
const PAGE = 50;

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

// params: [name, label, required, value]; needs: a value that only means something after
// another one (the script's words are positional, so an empty first value would shift the
// second into its place).
const GROUPS = [
  {
    title: 'Services',
    id: 'services',
    actions: [
      { action: 'status', label: 'Status', help: 'The state of every service.' },
      {
        action: 'start',
        label: 'Start all',
        background: true,
        help: 'Starts every service in the background. With versions, changes them first.',
        params: [
          ['community', 'Community version (optional)'],
          ['doc', 'Doc version (optional)'],
        ],
      },
      { action: 'stop', label: 'Stop all', help: 'Stops every service.' },
      { action: 'checkHealth', label: 'Health check', help: 'Whether every service is healthy.' },
      { action: 'serverInfo', label: 'Server information', help: 'Facts about this host.' },
      { action: 'check', label: 'Check the host', help: 'Whether the host suits the product.' },
    ],
  },
  {
    title: 'Images',
    id: 'images',
    actions: [
      {
        action: 'checkStartImage',
        label: 'Check start images',
        help: 'Whether every image needed to start is present.',
      },
      {
        action: 'listImage',
        label: 'List images',
        help: 'The images present, of one service ' + 'or of all.',
        params: [['service', 'Service (optional)']],
      },
      {
        action: 'checkImage',
        label: 'Check an image',
        help: 'Whether one image version is ' + 'present.',
        params: [
          ['service', 'Service', true],
          ['version', 'Version', true],
        ],
      },
      {
        action: 'checkServerLatest',
        label: 'Latest version',
        help: 'The latest version available.',
        params: [['service', 'Service (optional)']],
      },
      {
        action: 'downloadImage',
        label: 'Pull images',
        background: true,
        help: 'Pulls images in the background.',
        params: [
          ['service', 'Service (optional)'],
          ['version', 'Version (needs a service)'],
        ],
        needs: { version: 'service' },
      },
      {
        action: 'downloadLatestImage',
        label: 'Pull latest images',
        background: true,
        help: 'Pulls the latest images in the background.',
        params: [
          ['service', 'Service (optional)'],
          ['version', 'Version (needs a service)'],
        ],
        needs: { version: 'service' },
      },
      {
        action: 'update',
        label: 'Change version',
        help:
          'Switches a service to an image ' +
          'version that is present; takes effect at the next start.',
        params: [
          ['service', 'Service', true],
          ['version', 'Version', true],
        ],
      },
    ],
  },
  {
    title: 'Installation',
    id: 'installation',
    actions: [
      {
        action: 'install',
        label: 'Install',
        help: 'Runs the installation again for an address.',
        params: [['addr', 'Access address', true]],
      },
    ],
  },
  {
    title: 'Logs',
    id: 'logs',
    actions: [
      {
        action: 'log',
        label: 'Show log',
        help: "The last lines of a service's log.",
        params: [
          ['logservice', 'Service (optional)'],
          ['logcount', 'Lines (needs a service)'],
        ],
        needs: { logcount: 'logservice' },
      },
      {
        action: 'consoleLog',
        label: 'Download console log',
        help: 'Saves the console log as a JSON file.',
      },
    ],
  },
];

// The token of this tab and what it may do, or null.
function session() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return token ? { token, readOnly: sessionStorage.getItem(ACCESS_KEY) === 'read-only' } : null;
}

function signOut() {
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(ACCESS_KEY);
}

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
      signOut();
      refused = true;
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
      readOnly
        ? null
        : el(
            'section',
            { class: 'actions', 'aria-labelledby': 'actions-title' },
            el('h2', { id: 'actions-title', class: 'sr' }, 'Actions'),
            GROUPS.map((g) => actionGroup(g, authed, panel)),
          ),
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

// A run's own page.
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

// The run panel: the run an action started, or one picked in the activity list. On a wide
// screen it sits beside the actions; on a narrow one it moves under the control that opened it.
function runPanel(api, readOnly, authed) {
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
  const home = { parent: null };
  let current = null;
  // Widened (a rotated tablet, a resized window): the panel goes back beside the actions.
  const wide = window.matchMedia(WIDE);
  const widened = (e) => {
    if (e.matches && home.parent) place(null);
  };
  wide.addEventListener('change', widened);
  api.signal.addEventListener('abort', () => wide.removeEventListener('change', widened), {
    once: true,
  });

  // On a narrow screen the panel goes into a list item right after the action's own.
  const slot = el('li', { class: 'panel-slot' });
  function place(near) {
    if (!home.parent) home.parent = host.parentNode;
    const wide = window.matchMedia(WIDE).matches;
    if (wide || !near) {
      if (host.parentNode !== home.parent) home.parent.append(host);
      slot.remove();
    } else {
      if (slot.previousSibling !== near) near.after(slot);
      if (host.parentNode !== slot) slot.append(host);
    }
  }

  // Opens run id (its reply to the action, when one) next to near.
  function open(id, label, reply, near) {
    if (current) current.abort(new DOMException('Another run was opened.', 'AbortError'));
    current = new AbortController();
    api.signal.addEventListener('abort', () => current.abort(api.signal.reason), { once: true });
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

  // On a phone what one sees after pressing is the run; on a wide screen it is beside already.
  function reveal() {
    const box = host.getBoundingClientRect();
    if (!window.matchMedia(WIDE).matches || box.top < 0 || box.top > window.innerHeight - 120) {
      host.scrollIntoView({ block: 'start' });
    }
  }

  return { host, open, answer, showAnswer, clearAnswer: () => clear(verdict) };
}

function actionGroup(g, authed, panel) {
  return el(
    'section',
    { class: 'group', 'aria-labelledby': 'g-' + g.id },
    el('h3', { id: 'g-' + g.id }, g.title),
    el(
      'ul',
      { class: 'actionlist' },
      g.actions.map((a) => actionItem(a, authed, panel)),
    ),
  );
}

// One action: a button that runs it at once, or that opens its small form when it takes values.
function actionItem(a, authed, panel) {
  const li = el('li', { class: 'action', 'data-action': a.action });
  const params = a.params || [];
  const button = el(
    'button',
    {
      type: 'button',
      class: 'action-button',
      'aria-describedby': 'help-' + a.action,
      'aria-expanded': params.length ? 'false' : null,
      'aria-controls': params.length ? 'form-' + a.action : null,
    },
    a.label,
    params.length ? el('span', { class: 'more', 'aria-hidden': 'true' }, '…') : '',
  );
  const help = el('span', { class: 'help', id: 'help-' + a.action }, a.help);
  const problem = el('div', { 'aria-live': 'polite' });
  const submit = el('button', { type: 'submit', class: 'primary small' }, 'Run ' + a.label);
  const form = params.length
    ? el(
        'form',
        { class: 'inline-form', id: 'form-' + a.action, hidden: true },
        el(
          'div',
          { class: 'fields' },
          params.map(([name, label, required, value]) =>
            field(name, label, {
              prefix: a.action + '-',
              required,
              value,
              type: name === 'logcount' ? 'number' : 'text',
              min: name === 'logcount' ? '1' : undefined,
            }),
          ),
        ),
        problem,
        el('div', { class: 'row' }, submit),
      )
    : null;
  li.append(el('div', { class: 'action-row' }, button, help));
  if (form) li.append(form);

  async function run(values) {
    const busy = form ? submit : button;
    busy.disabled = true;
    li.setAttribute('aria-busy', 'true');
    try {
      const reply = await authed(a.action, values);
      if (reply.aborted) return;
      if (reply.download) saveBlob(reply.download, reply.filename);
      panel.showAnswer(a.label, reply, a.background);
      if (reply.runId) {
        panel.open(reply.runId, a.label, reply, li);
      } else if (!reply.download) {
        panel.answer(a.label, reply, li);
      }
    } catch (e) {
      panel.answer(a.label, { error: 'Unexpected error: ' + e.message }, li);
    } finally {
      busy.disabled = false;
      li.removeAttribute('aria-busy');
    }
  }

  button.addEventListener('click', () => {
    if (!form) {
      run({});
      return;
    }
    const open = form.hidden;
    form.hidden = !open;
    li.classList.toggle('open', open);
    button.setAttribute('aria-expanded', String(open));
    if (open) form.elements[params[0][0]].focus();
  });
  if (form) {
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const values = {};
      for (const [name] of params) values[name] = form.elements[name].value.trim();
      const wrong = shapeError(a, values);
      if (wrong) {
        clear(problem, el('p', { class: 'verdict fail', role: 'alert' }, wrong.text));
        form.elements[wrong.name].focus();
        return;
      }
      clear(problem);
      // The run opens beside; the form closes so the actions keep to their place, its values
      // kept for the next time.
      form.hidden = true;
      li.classList.remove('open');
      button.setAttribute('aria-expanded', 'false');
      button.focus();
      run(values);
    });
  }
  return li;
}

// The header's status at a glance, from the records: what runs in the background, and when the
// last status and health check ran and how they ended.
function glanceBar(api) {
  const box = document.getElementById('glance');
  const latest = { status: null, checkHealth: null };
  const running = new Map();
  function draw() {
    if (!box) return;
    const bg = [...running.values()].sort((x, y) => (x.id < y.id ? 1 : -1))[0];
    const item = (name, r) =>
      el(
        'span',
        { class: 'glance-item', 'data-glance': name },
        el('span', { class: 'glance-name' }, name + ': '),
        r
          ? [
              el('span', { class: 'result-' + r.state }, resultWords(r)),
              ' ',
              timeEl(r.ended_at || r.started_at),
            ]
          : 'no run yet',
      );
    clear(
      box,
      el(
        'span',
        { class: 'glance-item', 'data-glance': 'background' },
        el('span', { class: 'glance-name' }, 'Background: '),
        bg
          ? el('a', { href: 'runs/' + bg.id, class: 'result-running' }, bg.action + ' running')
          : 'idle',
      ),
      item('Status', latest.status),
      item('Health', latest.checkHealth),
    );
    box.hidden = false;
  }
  function upsert(r) {
    if (r.kind === 'background') {
      if (r.state === 'running') running.set(r.id, r);
      else running.delete(r.id);
    }
    if (r.action in latest && r.kind === 'sync') {
      const had = latest[r.action];
      if (!had || had.id <= r.id) latest[r.action] = r;
    }
    draw();
  }
  async function load() {
    try {
      const [status, health, recent] = await Promise.all([
        api.page({ action: 'status', limit: 1 }),
        api.page({ action: 'checkHealth', limit: 1 }),
        api.list(PAGE),
      ]);
      for (const r of [...status, ...health, ...recent]) upsert(r);
      draw();
    } catch {
      /* the activity list says what went wrong */
    }
  }
  const stop = every(30000, draw, api.signal);
  api.signal.addEventListener(
    'abort',
    () => {
      stop();
      if (box) {
        box.hidden = true;
        clear(box);
      }
    },
    { once: true },
  );
  return { load, upsert };
}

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
function activityPanel(api, panel) {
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
      if (window.matchMedia(WIDE).matches) panel.open(r.id, r.action, null, null);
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

// The first value a form gives that would be sent without the one it needs, or null.
function shapeError(a, values) {
  for (const [name, needed] of Object.entries(a.needs || {})) {
    if (values[name] !== '' && values[needed] === '') {
      const label = (n) => a.params.find((p) => p[0] === n)[1].replace(/ \(.*\)$/, '');
      return {
        name,
        text:
          label(name) +
          ' needs ' +
          label(needed).toLowerCase() +
          ': without ' +
          'one the ' +
          label(name).toLowerCase() +
          ' would be taken as the ' +
          label(needed).toLowerCase() +
          "'s name. Fill in " +
          label(needed).toLowerCase() +
          ', or empty ' +
          label(name).toLowerCase() +
          '.',
      };
    }
  }
  return null;
}

// Points to the wizard while the first-installation endpoint is still open.
function noticeIfFirstPending(box, signal) {
  call('firstinstaller', { action: 'asyncOutput' }, signal).then((reply) => {
    if (!signal.aborted && isOk(reply)) clear(box, firstPendingNotice());
  });
}

const WRONG_TOKEN_TEXT =
  "Wrong token: copy it from the file installer.token in the daemon's state folder " +
  '(installer.readonly.token beside it for a console that only reads).';

function renderSignIn({ moved, signal }) {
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
