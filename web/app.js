// The sample front end: the first-installation wizard (setUrl, init, done) and the maintenance
// console (the page's folder itself). Every text from the daemon or the user goes into the page
// through text nodes only, never as markup.
(function () {
  'use strict';

  const TOKEN_KEY = 'installer-server.token';
  const ADDR_KEY = 'installer-server.addr';
  const POLL_MS = 1000;
  // Background output is taken as finished once it has stood still this many polls after
  // changing, or this many polls when it never changed (a run that prints nothing).
  const QUIET_AFTER_CHANGE = 5;
  const QUIET_WITHOUT_CHANGE = 15;
  const MAX_POLLS = 3600;

  const CODE_TEXT = {
    100000: 'Done.',
    100001: 'Refused: a background run is still going. Wait until it ends, or watch its output.',
    100002: 'The installation failed.',
    100003: 'The host check failed.',
    100004: 'Service images are missing, so the services cannot start.',
    100005: 'The health check failed: not every service is healthy yet.',
    100006: 'The version change failed: that image is missing.',
    100007: 'Listing the images failed.',
    100008: 'Asking for the latest version failed.',
    100009: 'That image version is missing.',
    100010: 'Reading the status failed.',
    100011: 'Stopping the services failed.',
    100012: 'Reading the log failed.',
    100013: 'Downloading the console log failed.',
    100014: 'Reading the server information failed.',
    999997: 'The installation stage file holds an unknown value: fix or delete installer.stage ' +
      'in the daemon\'s state folder.',
    999998: 'The first installation is finished: day-to-day operation goes through the console.',
    999999: 'Wrong token: copy it from the file installer.token in the daemon\'s state folder.',
  };

  // The page's folder (/web/ unless a proxy mounts it elsewhere) and the daemon's root.
  const base = location.pathname.replace(/[^/]*$/, '');
  const endpoint = (name) => new URL('../' + name, location.origin + base).pathname;

  let viewId = 0;  // bumped on every render, so loops of a page left behind stop

  // ---- DOM helpers -------------------------------------------------------------------------

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (k in node && typeof v !== 'string') node[k] = v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    for (const c of children.flat(Infinity)) {
      if (c === undefined || c === null || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function clear(node, ...children) {
    node.replaceChildren();
    return append(node, children);
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function field(name, label, opts) {
    const o = opts || {};
    const id = 'f-' + (o.prefix || '') + name;
    return el('div', { class: 'field' },
      el('label', { for: id }, label),
      el('input', {
        id, name, type: o.type || 'text', value: o.value || '', required: !!o.required,
        autocomplete: o.autocomplete || 'off', spellcheck: 'false', min: o.min,
        placeholder: o.placeholder, inputmode: o.inputmode,
      }),
      o.help ? el('p', { class: 'help' }, o.help) : null);
  }

  // ---- Daemon calls ------------------------------------------------------------------------

  // Every call is a form-encoded POST, so the token never appears in a URL.
  async function call(name, values) {
    let res;
    try {
      res = await fetch(endpoint(name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams(values),
        cache: 'no-store',
      });
    } catch (e) {
      return { error: 'The daemon did not answer: is it running?' };
    }
    const type = res.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) {
      const disposition = res.headers.get('Content-Disposition') || '';
      const m = /filename=([^;]+)/.exec(disposition);
      return { download: await res.blob(), filename: m ? m[1].trim() : 'console-log.json' };
    }
    const text = await res.text();
    if (text === '') {
      return { error: 'The daemon gave no reply to this action (HTTP ' + res.status + ').' };
    }
    try {
      const reply = JSON.parse(text);
      if (typeof reply.code !== 'number' || !Array.isArray(reply.message)) throw new Error();
      return reply;
    } catch (e) {
      return { error: 'Unexpected reply (HTTP ' + res.status + ').' };
    }
  }

  const first = (action, extra) => call('firstinstaller', Object.assign({ action }, extra));

  function describe(reply) {
    if (reply.error) return reply.error;
    return CODE_TEXT[reply.code] || 'Unknown reply code ' + reply.code + '.';
  }

  // One reply: a readable line, the code, and the lines the daemon sent.
  // A started background run is not done yet: say so instead of "Done.".
  function showReply(box, reply, background) {
    const ok = reply.code === 100000;
    clear(box,
      el('p', { class: ok ? 'verdict ok' : 'verdict fail' },
        el('span', { class: 'mark', 'aria-hidden': 'true' }, ok ? '✓' : '✕'),
        ' ', ok && background ? 'Started in the background; its output follows.' : describe(reply),
        reply.code ? el('span', { class: 'code' }, ' code ' + reply.code) : null),
      reply.message && reply.message.length
        ? el('pre', { class: 'lines' }, reply.message.join('\n')) : null);
  }

  // Polls asyncOutput about once a second into pre until the output has stood still for a
  // while; resolves true when it settled, false when the page moved on or a call failed.
  async function watchOutput(poll, pre, status, baseline) {
    const myView = viewId;
    let last = baseline === undefined ? null : baseline;
    let changed = false;
    let quiet = 0;
    for (let i = 0; i < MAX_POLLS; i++) {
      if (myView !== viewId || (status && status.stopped)) return false;
      const reply = await poll();
      if (myView !== viewId) return false;
      if (reply.code !== 100000) {
        if (status) status.set(describe(reply));
        return false;
      }
      const text = reply.message.join('\n');
      if (text !== last) {
        last = text;
        changed = true;
        quiet = 0;
        pre.textContent = text;
        pre.scrollTop = pre.scrollHeight;
        if (status) status.set('Watching: output changed at ' + new Date().toLocaleTimeString());
      } else {
        quiet += 1;
      }
      if (quiet >= (changed ? QUIET_AFTER_CHANGE : QUIET_WITHOUT_CHANGE)) {
        if (status) status.set('Stopped watching: no new output for ' + quiet + ' seconds.');
        return true;
      }
      await sleep(POLL_MS);
    }
    return true;
  }

  // ---- Navigation --------------------------------------------------------------------------

  function go(page) {
    history.pushState(null, '', base + page);
    render();
  }

  document.addEventListener('click', (ev) => {
    const a = ev.target.closest('a[href]');
    if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey ||
        ev.shiftKey || a.target || a.hasAttribute('download')) {
      return;
    }
    const url = new URL(a.href);
    if (url.origin !== location.origin || !url.pathname.startsWith(base)) return;
    const page = url.pathname.slice(base.length);
    if (!(page in PAGES)) return;
    ev.preventDefault();
    go(page);
  });
  window.addEventListener('popstate', () => render());

  function page(title, ...children) {
    const main = document.getElementById('main');
    const h1 = el('h1', { tabindex: '-1' }, title);
    clear(main, h1, children);
    document.title = title + ' · Installer';
    for (const a of document.querySelectorAll('header nav a')) {
      const here = new URL(a.href).pathname === location.pathname ||
        (a.getAttribute('href') === 'setUrl' && /\/(init|done)$/.test(location.pathname));
      if (here) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    return { main, h1 };
  }

  function focusHeading(h1, moved) {
    if (moved) h1.focus({ preventScroll: false });
  }

  function stepsBar(current) {
    const names = ['Address', 'Install and start', 'Done'];
    return el('ol', { class: 'steps', 'aria-label': 'First installation' },
      names.map((n, i) => el('li', {
        class: i < current ? 'past' : i === current ? 'now' : '',
        'aria-current': i === current ? 'step' : null,
      }, n)));
  }

  function closedNotice() {
    return el('div', { class: 'notice', role: 'status' },
      el('p', {}, CODE_TEXT[999998]),
      el('p', {}, el('a', { href: './', class: 'button' }, 'Open the console')));
  }

  // ---- /web/setUrl -------------------------------------------------------------------------

  function renderSetUrl(moved) {
    const form = el('form', { class: 'card', novalidate: false },
      field('addr', 'Access address of the product', {
        value: sessionStorage.getItem(ADDR_KEY) || location.hostname,
        required: true,
        help: 'The host name or IP address that people will use to reach the product. ' +
          'The installation hands it to the control script.',
      }),
      el('div', { class: 'row' }, el('button', { type: 'submit', class: 'primary' }, 'Continue')));
    const probe = el('div', { 'aria-live': 'polite' });
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const addr = form.elements.addr.value.trim();
      if (!addr) {
        form.elements.addr.focus();
        return;
      }
      sessionStorage.setItem(ADDR_KEY, addr);
      go('init');
    });
    const { h1 } = page('First installation', stepsBar(0),
      el('p', { class: 'lead' }, 'Choose the address of the product, then install and start it.'),
      probe, form);
    focusHeading(h1, moved);
    const myView = viewId;
    first('asyncOutput').then((reply) => {
      if (myView === viewId && reply.code === 999998) clear(probe, closedNotice());
    });
  }

  // ---- /web/init ---------------------------------------------------------------------------

  function renderInit(moved) {
    const addr = sessionStorage.getItem(ADDR_KEY);
    if (!addr) {
      const { h1 } = page('First installation', stepsBar(0),
        el('div', { class: 'notice' },
          el('p', {}, 'Choose the product\'s access address first.'),
          el('p', {}, el('a', { href: 'setUrl', class: 'button' }, 'Choose the address'))));
      focusHeading(h1, moved);
      return;
    }

    const steps = [
      { name: 'Check the status', run: stepStatus },
      { name: 'Install for ' + addr, run: stepInstall },
      { name: 'Start the services', run: stepStart },
      { name: 'Check their health', run: stepHealth },
    ];
    const items = steps.map((s) => {
      s.state = el('span', { class: 'state' }, 'Waiting');
      s.detail = el('div', { class: 'detail' });
      s.li = el('li', { class: 'step' },
        el('div', { class: 'step-head' }, el('span', { class: 'name' }, s.name), s.state),
        s.detail);
      return s.li;
    });
    const output = el('pre', { class: 'output', role: 'log', 'aria-label': 'Start output' },
      'No output yet.');
    const outStatus = el('p', { class: 'help', 'aria-live': 'polite' });
    const button = el('button', { type: 'button', class: 'primary' }, 'Install and start');
    const message = el('div', { 'aria-live': 'polite' });

    const { h1 } = page('First installation', stepsBar(1),
      el('p', { class: 'lead' }, 'Address: ', el('strong', {}, addr), ' · ',
        el('a', { href: 'setUrl' }, 'change')),
      el('div', { class: 'wizard' },
        el('section', { class: 'card', 'aria-labelledby': 'wiz-steps' },
          el('h2', { id: 'wiz-steps' }, 'Steps'),
          el('ol', { class: 'steplist' }, items),
          message,
          el('div', { class: 'row' }, button)),
        el('section', { class: 'card', 'aria-labelledby': 'wiz-out' },
          el('h2', { id: 'wiz-out' }, 'Live output'),
          outStatus, output)));
    focusHeading(h1, moved);

    const myView = viewId;
    first('asyncOutput').then((reply) => {
      if (myView === viewId && reply.code === 999998) {
        button.disabled = true;
        clear(message, closedNotice());
      }
    });
    let next = 0;
    const setState = (s, word, cls) => {
      s.state.textContent = word;
      s.li.className = 'step ' + (cls || '');
    };
    const status = { set: (t) => { outStatus.textContent = t; } };

    async function stepStatus(s) {
      const reply = await first('status');
      showReply(s.detail, reply);
      if (reply.code === 999998) return 'closed';
      return reply.code === 100000;
    }
    async function stepInstall(s) {
      const reply = await first('install', { addr });
      showReply(s.detail, reply);
      return reply.code === 100000;
    }
    async function stepStart(s) {
      const before = await first('asyncOutput');
      const reply = await first('start');
      showReply(s.detail, reply, true);
      if (reply.code !== 100000) return false;
      output.textContent = '';
      status.set('Running…');
      return watchOutput(() => first('asyncOutput'), output, status,
        before.code === 100000 ? before.message.join('\n') : undefined);
    }
    async function stepHealth(s) {
      const reply = await first('checkHealth');
      showReply(s.detail, reply);
      return reply.code === 100000;
    }

    button.addEventListener('click', async () => {
      button.disabled = true;
      clear(message);
      while (next < steps.length) {
        const s = steps[next];
        setState(s, 'Running…', 'running');
        const result = await s.run(s);
        if (myView !== viewId) return;
        if (result === 'closed') {
          setState(s, 'Closed', 'failed');
          clear(message, closedNotice());
          return;
        }
        if (result !== true) {
          setState(s, 'Failed', 'failed');
          button.textContent = 'Try again from “' + s.name + '”';
          button.disabled = false;
          button.focus();
          return;
        }
        setState(s, 'Done', 'done');
        next += 1;
      }
      go('done');
    });
  }

  // ---- /web/done ---------------------------------------------------------------------------

  function renderDone(moved) {
    const addr = sessionStorage.getItem(ADDR_KEY);
    const body = el('div', { 'aria-live': 'polite' },
      el('p', { class: 'help' }, 'Checking the installation…'));
    const { h1 } = page('Installation complete', stepsBar(2), body);
    focusHeading(h1, moved);
    // The page can be opened directly: only a closed first-installation endpoint means done.
    const myView = viewId;
    first('asyncOutput').then((reply) => {
      if (myView !== viewId) return;
      if (reply.code !== 999998) {
        h1.textContent = 'First installation';
        document.title = 'First installation · Installer';
        clear(body, firstPendingNotice());
        return;
      }
      clear(body, el('div', { class: 'card' },
        el('p', { class: 'verdict ok' },
          el('span', { class: 'mark', 'aria-hidden': 'true' }, '✓'),
          ' The product is installed and running', addr ? [' for ', el('strong', {}, addr)] : '',
          '.'),
        el('p', {}, 'The first-installation pages are now closed. Day-to-day operation (start, ' +
          'stop, updates, images, logs) goes through the maintenance console, which asks for the ' +
          'access token kept in the file installer.token in the daemon\'s state folder.'),
        el('p', {}, el('a', { href: './', class: 'button primary' }, 'Open the console'))));
    });
  }

  function firstPendingNotice() {
    return el('div', { class: 'notice' },
      el('p', {}, 'The first installation has not finished yet. ',
        el('a', { href: 'setUrl' }, 'Go to the first installation'), '.'));
  }

  // Points to the wizard while the first-installation endpoint is still open.
  function noticeIfFirstPending(box) {
    const myView = viewId;
    first('asyncOutput').then((reply) => {
      if (myView === viewId && reply.code === 100000) clear(box, firstPendingNotice());
    });
  }

  // ---- /web/ : the maintenance console -----------------------------------------------------

  const GROUPS = [
    {
      title: 'Services',
      actions: [
        { action: 'status', label: 'Status', help: 'The state of every service.' },
        { action: 'start', label: 'Start all', background: true,
          help: 'Starts every service in the background. With versions, changes them first.',
          params: [['community', 'Community version (optional)'],
            ['doc', 'Doc version (optional)']] },
        { action: 'stop', label: 'Stop all', help: 'Stops every service.' },
        { action: 'checkHealth', label: 'Health check', help: 'Whether every service is healthy.' },
        { action: 'serverInfo', label: 'Server information', help: 'Facts about this host.' },
        { action: 'check', label: 'Check the host', help: 'Whether the host suits the product.' },
      ],
    },
    {
      title: 'Images',
      actions: [
        { action: 'checkStartImage', label: 'Check start images',
          help: 'Whether every image needed to start is present.' },
        { action: 'listImage', label: 'List images', help: 'The images present, of one service ' +
          'or of all.', params: [['service', 'Service (optional)']] },
        { action: 'checkImage', label: 'Check an image', help: 'Whether one image version is ' +
          'present.', params: [['service', 'Service', true], ['version', 'Version', true]] },
        { action: 'checkServerLatest', label: 'Latest version',
          help: 'The latest version available.', params: [['service', 'Service (optional)']] },
        { action: 'downloadImage', label: 'Pull images', background: true,
          help: 'Pulls images in the background.',
          params: [['service', 'Service (optional)'], ['version', 'Version (with a service)']] },
        { action: 'downloadLatestImage', label: 'Pull latest images', background: true,
          help: 'Pulls the latest images in the background.',
          params: [['service', 'Service (optional)'], ['version', 'Version (with a service)']] },
        { action: 'update', label: 'Change version', help: 'Switches a service to an image ' +
          'version that is present; takes effect at the next start.',
          params: [['service', 'Service', true], ['version', 'Version', true]] },
      ],
    },
    {
      title: 'Installation',
      actions: [
        { action: 'install', label: 'Install', help: 'Runs the installation again for an address.',
          params: [['addr', 'Access address', true]] },
      ],
    },
    {
      title: 'Logs',
      actions: [
        { action: 'log', label: 'Show log', help: 'The last lines of a service\'s log.',
          params: [['logservice', 'Service (optional)'], ['logcount', 'Lines', false, '50']] },
        { action: 'consoleLog', label: 'Download console log',
          help: 'Saves the console log as a JSON file.' },
      ],
    },
  ];

  function renderConsole(moved) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (!token) {
      renderSignIn(moved);
      return;
    }
    const myView = viewId;
    const authed = (action, values) =>
      call('installer', Object.assign({ token: sessionStorage.getItem(TOKEN_KEY) || '', action },
        values)).then((reply) => {
        if (reply.code === 999999 && myView === viewId) {
          sessionStorage.removeItem(TOKEN_KEY);
          viewId += 1;
          renderSignIn(true, true);
        }
        return reply;
      });

    // The background output panel.
    const output = el('pre', { class: 'output', role: 'log', 'aria-label': 'Background output' },
      'Nothing watched yet.');
    const outStatus = el('p', { class: 'help', 'aria-live': 'polite' }, 'Idle.');
    const watchButton = el('button', { type: 'button' }, 'Watch');
    const stopButton = el('button', { type: 'button', disabled: true }, 'Stop watching');
    let watcher = null;
    async function watch(baseline) {
      if (watcher) watcher.stopped = true;
      const mine = { stopped: false, set: (t) => { if (!mine.stopped) outStatus.textContent = t; } };
      watcher = mine;
      stopButton.disabled = false;
      mine.set('Watching…');
      await watchOutput(() => authed('asyncOutput'), output, mine, baseline);
      if (watcher === mine) {
        stopButton.disabled = true;
        watcher = null;
      }
    }
    watchButton.addEventListener('click', () => watch());
    stopButton.addEventListener('click', () => {
      if (!watcher) return;
      watcher.set('Stopped watching.');
      watcher.stopped = true;
      watcher = null;
      stopButton.disabled = true;
    });

    const signOut = el('button', { type: 'button', class: 'quiet' }, 'Sign out');
    signOut.addEventListener('click', () => {
      sessionStorage.removeItem(TOKEN_KEY);
      render(true);
    });

    const firstNotice = el('div', { 'aria-live': 'polite' });
    const { h1 } = page('Maintenance console',
      el('div', { class: 'row between' },
        el('p', { class: 'lead' }, 'Signed in with the access token for this tab.'), signOut),
      firstNotice,
      el('section', { class: 'card background', 'aria-labelledby': 'bg-title' },
        el('div', { class: 'row between' },
          el('h2', { id: 'bg-title' }, 'Background output'),
          el('div', { class: 'row' }, watchButton, stopButton)),
        outStatus, output),
      GROUPS.map((g, gi) => el('section', { class: 'group', 'aria-labelledby': 'g' + gi },
        el('h2', { id: 'g' + gi }, g.title),
        el('div', { class: 'grid' }, g.actions.map((a) => actionCard(a, authed, watch))))));
    focusHeading(h1, moved);

    noticeIfFirstPending(firstNotice);
  }

  function actionCard(a, authed, watch) {
    const result = el('div', { class: 'result', 'aria-live': 'polite' });
    const button = el('button', { type: 'submit' }, a.label);
    const form = el('form', { class: 'card action', 'data-action': a.action },
      el('h3', {}, a.label),
      el('p', { class: 'help' }, a.help),
      (a.params || []).map(([name, label, required, value]) => field(name, label, {
        prefix: a.action + '-', required, value,
        type: name === 'logcount' ? 'number' : 'text', min: name === 'logcount' ? '1' : undefined,
      })),
      el('div', { class: 'row' }, button),
      result);
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const values = {};
      for (const [name] of a.params || []) values[name] = form.elements[name].value.trim();
      button.disabled = true;
      form.setAttribute('aria-busy', 'true');
      clear(result, el('p', { class: 'help' }, 'Running…'));
      const before = a.background ? await authed('asyncOutput') : null;
      const reply = await authed(a.action, values);
      button.disabled = false;
      form.removeAttribute('aria-busy');
      if (reply.download) {
        saveBlob(reply.download, reply.filename);
        clear(result, el('p', { class: 'verdict ok' },
          el('span', { class: 'mark', 'aria-hidden': 'true' }, '✓'), ' Saved ', reply.filename,
          '.'));
        return;
      }
      showReply(result, reply, a.background);
      if (a.background && reply.code === 100000) {
        watch(before && before.code === 100000 ? before.message.join('\n') : undefined);
      }
    });
    return form;
  }

  function saveBlob(blob, filename) {
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: filename, hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  function renderSignIn(moved, error) {
    const message = el('div', { 'aria-live': 'assertive' });
    const form = el('form', { class: 'card narrow' },
      field('token', 'Access token', {
        type: 'password', required: true, autocomplete: 'current-password',
        help: 'The token is the content of the file installer.token in the daemon\'s state ' +
          'folder (/var/lib/installer-server when installed as a package, otherwise beside the ' +
          'daemon\'s executable). It is kept for this browser tab only.',
      }),
      message,
      el('div', { class: 'row' }, el('button', { type: 'submit', class: 'primary' }, 'Sign in')));
    if (error) showReply(message, { code: 999999, message: [] });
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
      const reply = await call('installer', { token, action: 'asyncOutput' });
      button.disabled = false;
      if (reply.code === 100000) {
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
    noticeIfFirstPending(firstNotice);
  }

  // ---- Routing -----------------------------------------------------------------------------

  const PAGES = { '': renderConsole, setUrl: renderSetUrl, init: renderInit, done: renderDone };

  function render(moved) {
    viewId += 1;
    const name = location.pathname.slice(base.length);
    (PAGES[name] || renderConsole)(moved !== false);
  }

  render(false);
})();
