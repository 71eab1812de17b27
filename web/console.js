// The maintenance console (the page's folder itself) and its sign-in. Actions go to
// /installer with the token in the POST body; runs are read with the token in the
// Authorization header.
import { call, CODE, isOk, runsApi } from './api.js';
import { clear, el, every, field, saveBlob } from './dom.js';
import { clock, followRun, seconds, stateLine } from './runs.js';
import { firstPendingNotice, focusHeading, page, render, showReply } from './view.js';

const TOKEN_KEY = 'installer-server.token';
let refused = false; // the last token was refused: say so on the sign-in form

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

export function renderConsole({ moved, signal }) {
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (!token) {
    renderSignIn({ moved, signal });
    return;
  }
  const api = runsApi(token, signal);
  const authed = async (action, values) => {
    const reply = await call('installer', Object.assign({ token, action }, values), signal);
    if (reply.code === CODE.WRONG_TOKEN && !signal.aborted) {
      sessionStorage.removeItem(TOKEN_KEY);
      refused = true;
      render(true);
    }
    return reply;
  };

  const current = currentRunPanel(token, signal, authed, () => recent.refresh());
  const recent = historyPanel(api, current.follow);

  const signOut = el('button', { type: 'button', class: 'quiet' }, 'Sign out');
  signOut.addEventListener('click', () => {
    sessionStorage.removeItem(TOKEN_KEY);
    render(true);
  });

  const firstNotice = el('div', { 'aria-live': 'polite' });
  const { h1 } = page(
    'Maintenance console',
    el(
      'div',
      { class: 'row between' },
      el('p', { class: 'lead' }, 'Signed in with the access token for this tab.'),
      signOut,
    ),
    firstNotice,
    current.section,
    GROUPS.map((g, gi) =>
      el(
        'section',
        { class: 'group', 'aria-labelledby': 'g' + gi },
        el('h2', { id: 'g' + gi }, g.title),
        el(
          'div',
          { class: 'grid' },
          g.actions.map((a) => actionCard(a, api, authed, current, recent.refresh)),
        ),
      ),
    ),
    recent.section,
  );
  focusHeading(h1, moved);
  noticeIfFirstPending(firstNotice, signal);
  recent.refresh();
}

// The output panel: it follows one run by its id, so two runs printing the same text are
// still two runs.
function currentRunPanel(token, viewSignal, authed, onEnd) {
  const title = el('p', { class: 'runtitle' }, 'No run followed yet.');
  const state = el('div', {});
  const note = el('p', { class: 'help', 'aria-live': 'polite' }, 'Idle.');
  const output = el(
    'pre',
    { class: 'output', role: 'log', 'aria-label': 'Background output' },
    'Nothing watched yet.',
  );
  const latest = el('button', { type: 'button' }, 'Follow the latest background run');
  const stop = el('button', { type: 'button', disabled: true }, 'Stop following');
  let follower = null;

  function end() {
    if (follower) follower.abort(new DOMException('Stopped.', 'AbortError'));
    follower = null;
    stop.disabled = true;
  }
  viewSignal.addEventListener('abort', end, { once: true });

  // Follows run id; resolves to its final record (null when its end is unknown or it was
  // left before it ended).
  async function follow(id, label) {
    end();
    const mine = new AbortController();
    follower = mine;
    stop.disabled = false;
    const api = runsApi(token, mine.signal);
    let record = null;
    const stopTicker = every(
      1000,
      () => {
        if (record) clear(state, stateLine(record));
      },
      mine.signal,
    );
    const show = (r) => {
      record = r;
      clear(state, stateLine(r));
    };
    title.textContent = (label || 'Run') + ' · run ' + id;
    clear(state);
    output.textContent = '';
    note.textContent = 'Following live…';
    try {
      show(await api.record(id));
      const last = await followRun(
        api,
        id,
        {
          onLine: (i, text) => {
            output.append((output.textContent === '' ? '' : '\n') + text);
            output.scrollTop = output.scrollHeight;
          },
          onText: (text) => {
            output.textContent = text;
          },
          onRecord: show,
          onNote: (t) => {
            note.textContent = t;
          },
        },
        () => authed('asyncOutput'),
      );
      if (last) show(last);
      note.textContent = last ? 'The run has ended.' : 'Its end could not be learnt.';
      if (output.textContent === '') output.textContent = '(no output)';
      onEnd();
      return last;
    } catch (e) {
      if (mine.signal.aborted) {
        if (!viewSignal.aborted) note.textContent = 'Stopped following.';
        return null;
      }
      note.textContent = e.message;
      return null;
    } finally {
      stopTicker();
      if (follower === mine) {
        follower = null;
        stop.disabled = true;
      }
    }
  }

  latest.addEventListener('click', async () => {
    try {
      const runs = await runsApi(token, viewSignal).list(50);
      const run = runs.find((r) => r.kind === 'background');
      if (!run) note.textContent = 'No background run yet.';
      else follow(run.id, run.action);
    } catch (e) {
      if (!viewSignal.aborted) note.textContent = e.message;
    }
  });
  stop.addEventListener('click', end);

  const section = el(
    'section',
    { class: 'card background', 'aria-labelledby': 'bg-title' },
    el(
      'div',
      { class: 'row between' },
      el('h2', { id: 'bg-title' }, 'Background output'),
      el('div', { class: 'row' }, latest, stop),
    ),
    title,
    state,
    note,
    output,
  );
  return { section, follow };
}

function historyPanel(api, follow) {
  const toggle = el('input', { type: 'checkbox', id: 'runs-all' });
  const body = el(
    'div',
    { class: 'runs', 'aria-live': 'polite' },
    el('p', { class: 'help' }, 'Loading…'),
  );
  const reload = el('button', { type: 'button' }, 'Refresh');
  let runs = [];

  function row(r) {
    const view = el('button', { type: 'button', disabled: !r.output_kept }, 'View');
    view.addEventListener('click', () => {
      follow(r.id, r.action);
      document.getElementById('bg-title').scrollIntoView();
    });
    const save = el('button', { type: 'button', disabled: !r.output_kept }, 'Download');
    save.addEventListener('click', async () => {
      try {
        saveBlob(await api.outputBlob(r.id), 'run-' + r.id + '.txt');
      } catch (e) {
        if (!api.signal.aborted) save.replaceWith(el('span', { class: 'help' }, e.message));
      }
    });
    return el(
      'tr',
      { 'data-run': r.id, 'data-state': r.state },
      el('td', { 'data-label': 'Action' }, r.action),
      el('td', { 'data-label': 'Words', class: 'mono' }, (r.words || []).join(' ')),
      el('td', { 'data-label': 'Client' }, r.forwarded_for || r.client || ''),
      el('td', { 'data-label': 'Started' }, clock(r.started_at)),
      el('td', { 'data-label': 'Took' }, r.duration_ms === null ? '…' : seconds(r.duration_ms)),
      el('td', { 'data-label': 'Result', class: 'result-' + r.state }, result(r)),
      el('td', { class: 'buttons' }, view, ' ', save),
    );
  }

  function draw() {
    const shown = toggle.checked ? runs : runs.filter((r) => !READ_ONLY.has(r.action));
    if (!shown.length) {
      clear(
        body,
        el(
          'p',
          { class: 'help' },
          runs.length ? 'Only read-only checks so far: tick the box to see them.' : 'No runs yet.',
        ),
      );
      return;
    }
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
        el('tbody', {}, shown.map(row)),
      ),
    );
  }

  async function refresh() {
    try {
      runs = await api.list(50);
      draw();
    } catch (e) {
      if (!api.signal.aborted) clear(body, el('p', { class: 'verdict fail' }, e.message));
    }
  }
  toggle.addEventListener('change', draw);
  reload.addEventListener('click', refresh);

  const section = el(
    'section',
    { class: 'card history', 'aria-labelledby': 'runs-title' },
    el(
      'div',
      { class: 'row between' },
      el('h2', { id: 'runs-title' }, 'Recent runs'),
      el(
        'div',
        { class: 'row' },
        el('label', { class: 'check' }, toggle, ' Show read-only checks'),
        reload,
      ),
    ),
    body,
  );
  return { section, refresh };
}

function result(r) {
  if (r.state === 'running') return 'running';
  if (r.state === 'succeeded') return 'succeeded';
  if (r.state === 'lost') return 'lost';
  if (r.exit_code !== null && r.exit_code !== undefined) return 'failed, exit code ' + r.exit_code;
  if (r.signal) return 'failed, signal ' + r.signal;
  return 'failed';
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

function actionCard(a, api, authed, current, refreshHistory) {
  const result = el('div', { class: 'result', 'aria-live': 'polite' });
  const button = el('button', { type: 'submit' }, a.label);
  const form = el(
    'form',
    { class: 'card action', 'data-action': a.action },
    el('h3', {}, a.label),
    el('p', { class: 'help' }, a.help),
    (a.params || []).map(([name, label, required, value]) =>
      field(name, label, {
        prefix: a.action + '-',
        required,
        value,
        type: name === 'logcount' ? 'number' : 'text',
        min: name === 'logcount' ? '1' : undefined,
      }),
    ),
    el('div', { class: 'row' }, button),
    result,
  );
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = {};
    for (const [name] of a.params || []) values[name] = form.elements[name].value.trim();
    const wrong = shapeError(a, values);
    if (wrong) {
      clear(result, el('p', { class: 'verdict fail', role: 'alert' }, wrong.text));
      form.elements[wrong.name].focus();
      return;
    }
    button.disabled = true;
    form.setAttribute('aria-busy', 'true');
    clear(result, el('p', { class: 'help' }, 'Running…'));
    const reply = await authed(a.action, values);
    button.disabled = false;
    form.removeAttribute('aria-busy');
    if (reply.aborted) return;
    if (reply.download) {
      saveBlob(reply.download, reply.filename);
      clear(
        result,
        el(
          'p',
          { class: 'verdict ok' },
          el('span', { class: 'mark', 'aria-hidden': 'true' }, '✓'),
          ' Saved ',
          reply.filename,
          '.',
        ),
      );
    } else {
      showReply(result, reply, a.background);
    }
    if (!reply.runId) return;
    const runBox = el('div', { class: 'runbox' });
    result.append(runBox);
    if (a.background && isOk(reply)) {
      clear(runBox, el('p', { class: 'help' }, 'Its output follows in “Background output”.'));
      const last = await current.follow(reply.runId, a.label);
      if (last) clear(runBox, el('p', { class: 'help' }, 'The script:'), stateLine(last));
      return;
    }
    try {
      clear(
        runBox,
        el('p', { class: 'help' }, 'The script:'),
        stateLine(await api.record(reply.runId)),
      );
      refreshHistory();
    } catch (e) {
      if (!api.signal.aborted) clear(runBox, el('p', { class: 'help' }, e.message));
    }
  });
  return form;
}

// Points to the wizard while the first-installation endpoint is still open.
function noticeIfFirstPending(box, signal) {
  call('firstinstaller', { action: 'asyncOutput' }, signal).then((reply) => {
    if (!signal.aborted && isOk(reply)) clear(box, firstPendingNotice());
  });
}

function renderSignIn({ moved, signal }) {
  const message = el('div', { 'aria-live': 'assertive' });
  const form = el(
    'form',
    { class: 'card narrow' },
    field('token', 'Access token', {
      type: 'password',
      required: true,
      autocomplete: 'current-password',
      help:
        "The token is the content of the file installer.token in the daemon's state " +
        'folder (/var/lib/installer-server when installed as a package, otherwise beside the ' +
        "daemon's executable). It is kept for this browser tab only.",
    }),
    message,
    el('div', { class: 'row' }, el('button', { type: 'submit', class: 'primary' }, 'Sign in')),
  );
  if (refused) showReply(message, { code: CODE.WRONG_TOKEN, message: [] });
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
    // asyncOutput runs no script: the cheapest way to learn whether the token is right.
    const reply = await call('installer', { token, action: 'asyncOutput' }, signal);
    button.disabled = false;
    if (reply.aborted) return;
    if (isOk(reply)) {
      sessionStorage.setItem(TOKEN_KEY, token);
      render(true);
      return;
    }
    showReply(message, reply);
    form.elements.token.select();
    form.elements.token.focus();
  });
  const firstNotice = el('div', { 'aria-live': 'polite' });
  const { h1 } = page('Maintenance console', firstNotice, form);
  focusHeading(h1, moved);
  noticeIfFirstPending(firstNotice, signal);
}
