// The first-installation wizard: /web/setUrl, /web/init, /web/done. It has no token, but while
// the installation is open the daemon lets it list and read the runs it started: a page opened
// anew (a reload, another browser) takes up where those runs stand, and the start is followed by
// its run id to its end, so a failed start shows its exit code and is offered again. Only a
// daemon that will not show the runs (an older one) leaves the wizard to judge the start's end
// from its output standing still, and its result from the health check that follows. The tab
// keeps only what the daemon cannot know: the address being chosen and the setup code.
import { base, CODE, first, isOk, runsApi, saveSetupCode } from './api.js';
import { clear, el, every, field, mark, sleep } from './dom.js';
import { ending, followRun, seconds, stateLine } from './runs.js';
import {
  closedNotice,
  firstPendingNotice,
  focusHeading,
  go,
  page,
  render,
  showReply,
} from './view.js';

// A step that went well: its mark and its words.
function okVerdict(...words) {
  return el('p', { class: 'verdict ok' }, mark(true), ' ', ...words);
}

const ADDR_KEY = 'installer-server.addr';
const POLL_MS = 1000;
// Output is taken as finished once it stood still this many polls after changing, or this
// many when it never changed (a run that prints nothing).
const QUIET_AFTER_CHANGE = 5;
const QUIET_WITHOUT_CHANGE = 15;
const MAX_POLLS = 3600;

function stepsBar(current) {
  const names = ['Address', 'Install and start', 'Done'];
  return el(
    'ol',
    { class: 'steps', 'aria-label': 'First installation' },
    names.map((n, i) =>
      el(
        'li',
        {
          class: i < current ? 'past' : i === current ? 'now' : '',
          'aria-current': i === current ? 'step' : null,
        },
        n,
      ),
    ),
  );
}

// Asks for the setup code that the daemon wants of a page opened from another host, and says
// where it is. onSaved runs once a code is kept for this tab.
function setupCodeCard(needed, onSaved) {
  const form = el(
    'form',
    { class: 'card setup-code', 'aria-labelledby': 'wiz-code' },
    el('h2', { id: 'wiz-code' }, 'Setup code'),
    el(
      'p',
      { role: needed.wrong ? 'alert' : null },
      needed.wrong ? 'The daemon did not accept that setup code. ' : '',
      'This page is not open on the server itself, so the daemon asks for the one-time setup ' +
        'code of the first installation. It is in the file ',
      el('code', {}, needed.file),
      ' on the server: read it there as root, for example with ',
      el('code', {}, 'cat ' + needed.file),
      '.',
    ),
    field('setupcode', 'Setup code', {
      required: true,
      help: 'Four groups of letters and digits. This tab keeps it and sends it with each step.',
    }),
    el(
      'div',
      { class: 'row' },
      el('button', { type: 'submit', class: 'primary' }, 'Use this code'),
    ),
  );
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const input = form.elements.setupcode;
    const code = input.value.trim();
    // Only what a header can carry; anything else cannot be the code.
    if (!/^[A-Za-z0-9 -]+$/.test(code)) {
      input.setCustomValidity('Letters, digits and dashes only.');
      input.reportValidity();
      return;
    }
    saveSetupCode(code);
    onSaved();
  });
  form.elements.setupcode.addEventListener('input', (ev) => ev.target.setCustomValidity(''));
  return form;
}

// Resolves to the reply when the endpoint is closed (the installation is finished), else null.
async function whenClosed(signal) {
  const reply = await first('asyncOutput', {}, signal);
  return reply.code === CODE.FIRST_CLOSED ? reply : null;
}

// Polls asyncOutput into pre until it has stood still for a while. Resolves true when it
// settled, false when a call failed; throws when the view is left.
async function watchQuiet(signal, pre, setStatus, baseline) {
  let last = baseline;
  let changed = false;
  let quiet = 0;
  for (let i = 0; i < MAX_POLLS; i++) {
    const reply = await first('asyncOutput', {}, signal);
    if (signal.aborted) throw signal.reason;
    if (!isOk(reply)) {
      setStatus('Reading the output failed: ' + (reply.error || 'reply code ' + reply.code));
      return false;
    }
    const text = reply.message.join('\n');
    if (text !== last) {
      last = text;
      changed = true;
      quiet = 0;
      pre.textContent = text;
      pre.scrollTop = pre.scrollHeight;
      setStatus('Output changed at ' + new Date().toLocaleTimeString());
    } else {
      quiet += 1;
    }
    if (quiet >= (changed ? QUIET_AFTER_CHANGE : QUIET_WITHOUT_CHANGE)) {
      setStatus(
        'No new output for ' +
          quiet +
          ' seconds: the start has probably ended. ' +
          "This daemon does not show the start's exit code to the first installation, so the " +
          'health check below confirms the result.',
      );
      return true;
    }
    await sleep(POLL_MS, signal);
  }
  return true;
}

export function renderSetUrl({ moved, signal }) {
  const form = el(
    'form',
    { class: 'card' },
    field('addr', 'Access address of the product', {
      value: sessionStorage.getItem(ADDR_KEY) || location.hostname,
      required: true,
      help:
        'The host name or IP address that people will use to reach the product. ' +
        'The installation hands it to the control script.',
    }),
    el('div', { class: 'row' }, el('button', { type: 'submit', class: 'primary' }, 'Continue')),
  );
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
  const { h1 } = page(
    'First installation',
    stepsBar(0),
    el('p', { class: 'lead' }, 'Choose the address of the product, then install and start it.'),
    probe,
    form,
  );
  focusHeading(h1, moved);
  let asked = false;
  const check = async (focus) => {
    const reply = await first('asyncOutput', {}, signal);
    if (signal.aborted) return;
    if (reply.setupCode) {
      asked = true;
      clear(
        probe,
        setupCodeCard(reply.setupCode, () => check(true)),
      );
      if (focus) probe.querySelector('input').focus();
      return;
    }
    // Once installed, an address chosen here would go nowhere: the console is what is left.
    if (reply.code === CODE.FIRST_CLOSED) {
      form.remove();
      clear(probe, closedNotice());
      return;
    }
    clear(probe, asked ? el('p', { class: 'help' }, 'Setup code accepted.') : null);
    if (asked && focus) form.elements.addr.focus();
    if (sessionStorage.getItem(ADDR_KEY)) return;
    // Nothing chosen in this tab: an installation the daemon has under way is where a page
    // opened anew belongs; come here from the steps, its address is the one to change.
    const runs = await firstRuns(signal);
    const reached = !signal.aborted && runs && reachedSteps(runs, null);
    if (!reached) return;
    if (!moved) {
      history.replaceState(null, '', base + 'init');
      render(false);
    } else if (!typed) {
      form.elements.addr.value = reached[1].words[1];
    }
  };
  let typed = false;
  form.elements.addr.addEventListener('input', () => {
    typed = true;
  });
  check(false);
}

// The first installation's runs, newest first, as the daemon lists them without a token while
// the installation is open; null when it lists none (an older daemon, or no setup code yet).
async function firstRuns(signal) {
  try {
    return await runsApi(null, signal).page({ limit: 50 });
  } catch {
    return null;
  }
}

// The newest install in runs, when it was for addr (another address chosen in this tab starts
// afresh), and what followed it: the runs that the wizard's steps 1 to 3 made, by step.
function reachedSteps(runs, addr) {
  const install = runs.find((r) => r.action === 'install');
  if (!install || (addr !== null && install.words[1] !== addr)) return null;
  const reached = { 1: install };
  const start = runs.find((r) => r.action === 'start' && r.kind === 'background');
  if (!start || start.id < install.id) return reached;
  reached[2] = start;
  const health = runs.find((r) => r.action === 'checkHealth');
  if (health && health.id > start.id) reached[3] = health;
  return reached;
}

export function renderInit({ moved, signal }) {
  const addr = sessionStorage.getItem(ADDR_KEY);
  if (addr) {
    drawInit({ moved, signal }, addr, null);
    return;
  }
  // Another browser, or a tab that chose nothing: the address is the one the daemon installed.
  const { h1 } = page(
    'First installation',
    el('p', { class: 'help' }, 'Checking the installation…'),
  );
  focusHeading(h1, moved);
  firstRuns(signal).then((runs) => {
    if (signal.aborted) return;
    const reached = runs && reachedSteps(runs, null);
    if (reached) drawInit({ moved, signal }, reached[1].words[1], runs);
    else chooseAddressFirst(moved);
  });
}

function chooseAddressFirst(moved) {
  const { h1 } = page(
    'First installation',
    stepsBar(0),
    el(
      'div',
      { class: 'notice' },
      el('p', {}, "Choose the product's access address first."),
      el('p', {}, el('a', { href: 'setUrl', class: 'button' }, 'Choose the address')),
    ),
  );
  focusHeading(h1, moved);
}

// The steps for addr. runs, when given, are the daemon's, read just before.
function drawInit({ moved, signal }, addr, runs) {
  // Not a live region: a line-by-line announcement drowns everything; its status says the end.
  const output = el(
    'pre',
    { class: 'output', tabindex: '0', 'aria-label': 'Start output' },
    'No output yet.',
  );
  const outStatus = el('p', { class: 'help', role: 'status' });
  const setStatus = (t) => {
    outStatus.textContent = t;
  };

  // run(step) resolves true, false, or 'closed'; `retry` names the step to go back to when
  // this one fails (a failed health check is fixed by starting again, not by checking again).
  const steps = [
    { name: 'Check the status', run: (s) => simple(s, 'status') },
    { name: 'Install for ' + addr, run: (s) => simple(s, 'install', { addr }) },
    { name: 'Start the services', run: stepStart },
    { name: 'Check their health', run: (s) => simple(s, 'checkHealth'), retry: 2 },
  ];
  const items = steps.map((s) => {
    s.state = el('span', { class: 'state' }, 'Waiting');
    s.detail = el('div', { class: 'detail' });
    s.li = el(
      'li',
      { class: 'step' },
      el('div', { class: 'step-head' }, el('span', { class: 'name' }, s.name), s.state),
      s.detail,
    );
    return s.li;
  });
  const outCard = el(
    'section',
    { class: 'card outcard', 'aria-labelledby': 'wiz-out' },
    el('h2', { id: 'wiz-out' }, 'Live output'),
    outStatus,
    output,
  );
  // On a phone the output goes under the start, where the eyes are; beside the steps otherwise.
  const narrow = window.matchMedia('(max-width: 720px)');
  let startStep = null;
  const placeOutput = () => {
    if (narrow.matches && startStep) startStep.li.append(outCard);
    else if (outCard.parentNode !== grid) grid.append(outCard);
  };
  narrow.addEventListener('change', placeOutput);
  signal.addEventListener('abort', () => narrow.removeEventListener('change', placeOutput), {
    once: true,
  });
  const button = el('button', { type: 'button', class: 'primary' }, 'Install and start');
  const message = el('div', { 'aria-live': 'polite' });

  const grid = el('div', { class: 'wizard' });
  const { h1 } = page(
    'First installation',
    stepsBar(1),
    el(
      'p',
      { class: 'lead' },
      'Address: ',
      el('strong', {}, addr),
      ' · ',
      el('a', { href: 'setUrl' }, 'change'),
    ),
    grid,
  );
  focusHeading(h1, moved);
  grid.append(
    el(
      'section',
      { class: 'card', 'aria-labelledby': 'wiz-steps' },
      el('h2', { id: 'wiz-steps' }, 'Steps'),
      el('ol', { class: 'steplist' }, items),
      message,
      el('div', { class: 'row' }, button),
    ),
    outCard,
  );

  // The code asked for before the steps, or when a step was refused for want of it.
  const askCode = (needed, then) => {
    clear(message, setupCodeCard(needed, then));
  };
  // Nothing runs from here until the page knows where the installation stands.
  button.disabled = true;
  first('asyncOutput', {}, signal).then((reply) => {
    if (signal.aborted) return;
    if (reply.setupCode) {
      askCode(reply.setupCode, () => {
        clear(message);
        resume(null);
      });
      return;
    }
    if (reply.code === CODE.FIRST_CLOSED) {
      clear(message, closedNotice());
      return;
    }
    resume(runs);
  });

  // What a step that went well says, in the past: the daemon's words were said as it began.
  const doneWords = {
    status: 'Status read.',
    install: 'Installed for ' + addr + '.',
    checkHealth: 'Every service is healthy.',
  };
  async function simple(s, action, extra) {
    const reply = await first(action, extra, signal);
    if (reply.setupCode) return reply;
    if (isOk(reply)) {
      clear(
        s.detail,
        okVerdict(doneWords[action]),
        reply.message.length
          ? el(
              'details',
              { class: 'help' },
              el('summary', {}, "The daemon's reply"),
              el('pre', { class: 'lines' }, reply.message.join('\n')),
            )
          : null,
      );
    } else {
      showReply(s.detail, reply);
    }
    if (reply.code === CODE.FIRST_CLOSED) return 'closed';
    return isOk(reply);
  }
  async function stepStart(s) {
    s.passed = 'Succeeded';
    const before = await first('asyncOutput', {}, signal);
    const reply = await first('start', {}, signal);
    if (reply.setupCode) return reply;
    showReply(s.detail, reply, true);
    if (!isOk(reply)) return false;
    const record = reply.runId ? await watchStart(s, reply.runId) : null;
    if (record) return startEnded(s, record);
    s.passed = 'Output ended';
    return watchQuiet(signal, output, setStatus, isOk(before) ? before.message.join('\n') : null);
  }
  // Shows the start's run under its step, the output beside, and follows it to its end.
  async function watchStart(s, id) {
    startStep = s;
    placeOutput();
    if (outCard.parentNode === s.li) outCard.scrollIntoView({ block: 'start' });
    output.textContent = '';
    setStatus('Running…');
    return followStart(s, id);
  }
  function startEnded(s, record) {
    if (record.state === 'succeeded') return true;
    // What was said as it began would read as success beside the failure.
    for (const said of s.detail.querySelectorAll('.started, pre.lines')) said.remove();
    s.failure =
      'The start failed: ' +
      ending(record) +
      (record.duration_ms === null ? '' : ', after ' + seconds(record.duration_ms)) +
      '. See its output, and start again once the cause is fixed.';
    return false;
  }

  // Follows the start's run to its end, its state under the step. Resolves to the final record,
  // or null when the run cannot be read or its end not learnt (the caller then watches the
  // output instead).
  async function followStart(s, id) {
    const api = runsApi(null, signal);
    const box = el('div', { class: 'runbox' });
    let record;
    try {
      record = await api.record(id);
    } catch (e) {
      if (signal.aborted) throw e;
      return null;
    }
    const show = (r) => {
      record = r;
      clear(box, el('p', { class: 'help' }, 'The start script (run ' + id + '):'), stateLine(r));
    };
    show(record);
    s.detail.append(box);
    setStatus('Following the start live…');
    const stopTicker = every(1000, () => show(record), signal);
    try {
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
            output.scrollTop = output.scrollHeight;
          },
          onRecord: show,
          onNote: setStatus,
        },
        () => first('asyncOutput', {}, signal),
      );
      if (!last) {
        setStatus(
          'The end of the start could not be learnt: the health check below confirms ' +
            'the result.',
        );
        return null;
      }
      show(last);
      if (output.textContent === '') output.textContent = '(no output)';
      setStatus(
        last.state === 'succeeded'
          ? 'The start has ended.'
          : 'The start has ended and failed: see how under “Start the services”.',
      );
      return last;
    } finally {
      stopTicker();
    }
  }

  // Picks up where the daemon's runs say the installation stands: a run still going is
  // followed, an ended one shown as if this page had run it, and the page stops where the
  // operator has to act, whichever browser started it.
  async function resume(known) {
    const runs = known || (await firstRuns(signal));
    if (signal.aborted) return;
    const reached = runs && reachedSteps(runs, addr);
    if (!reached) {
      button.disabled = false;
      return;
    }
    setState(steps[0], 'Done', 'done');
    next = 1;
    const replay = {};
    for (const [i, record] of Object.entries(reached)) {
      replay[i] = i === '2' ? (s) => replayStart(s, record) : (s) => replayRun(s, record);
    }
    proceed(replay);
  }
  async function replayStart(s, record) {
    s.passed = 'Succeeded';
    const last = await watchStart(s, record.id);
    return last ? startEnded(s, last) : false;
  }
  // A synchronous step's run: waited for while it goes on, then its verdict, and its output
  // when it failed.
  async function replayRun(s, record) {
    const api = runsApi(null, signal);
    let r = record;
    for (let i = 0; r.state === 'running' && i < MAX_POLLS; i++) {
      clear(
        s.detail,
        el(
          'div',
          { class: 'runbox' },
          el('p', { class: 'help' }, 'Run ' + r.id + ':'),
          stateLine(r),
        ),
      );
      await sleep(POLL_MS, signal);
      r = await api.record(r.id);
    }
    if (r.state === 'succeeded') {
      clear(s.detail, okVerdict(doneWords[r.action]));
      return true;
    }
    let text = '';
    try {
      text = await api.output(r.id);
    } catch (e) {
      if (signal.aborted) throw e;
    }
    clear(
      s.detail,
      el('div', { class: 'runbox' }, el('p', { class: 'help' }, 'Run ' + r.id + ':'), stateLine(r)),
      text.trim() ? el('pre', { class: 'lines' }, text.trimEnd()) : null,
    );
    return false;
  }

  const setState = (s, word, cls) => {
    s.state.textContent = word;
    s.li.className = 'step ' + (cls || '');
  };
  let next = 0;
  // Runs the steps from `next` to the end, or to the first that fails. With replay (by step)
  // the steps show the runs the daemon has instead, up to the first it has none of, which
  // waits for the operator.
  async function proceed(replay) {
    button.disabled = true;
    clear(message);
    try {
      while (next < steps.length) {
        const s = steps[next];
        const run = replay ? replay[next] : s.run;
        if (!run) {
          button.textContent = 'Continue from “' + s.name + '”';
          button.disabled = false;
          return;
        }
        setState(s, 'Running…', 'running');
        const result = await run(s);
        if (result && result.setupCode) {
          // Nothing ran: the step waits for the code, and goes on once it is given.
          setState(s, 'Needs the setup code', '');
          button.textContent = 'Continue from “' + s.name + '”';
          button.disabled = false;
          askCode(result.setupCode, () => {
            clear(message);
            button.click();
          });
          message.querySelector('input').focus();
          return;
        }
        if (result === 'closed') {
          setState(s, 'Closed', 'failed');
          clear(message, closedNotice());
          return;
        }
        if (result !== true) {
          setState(s, 'Failed', 'failed');
          const again = steps[s.retry === undefined ? next : s.retry];
          if (again !== s) {
            for (let i = s.retry; i < next; i++) setState(steps[i], 'To run again', '');
            clear(
              message,
              el(
                'p',
                { class: 'help' },
                'The services are not healthy: the ' +
                  'start most likely failed (see its output). Start them again once it is fixed.',
              ),
            );
            next = s.retry;
          } else if (s.failure) {
            clear(message, el('p', { class: 'verdict fail', role: 'alert' }, s.failure));
            s.failure = null;
          }
          button.textContent = 'Try again from “' + again.name + '”';
          button.disabled = false;
          button.focus();
          return;
        }
        setState(s, s.passed || 'Done', 'done');
        next += 1;
      }
      go('done');
    } catch (e) {
      if (signal.aborted) return;
      // Whatever went wrong, the page says so and can be used again.
      const s = steps[next];
      if (s) setState(s, 'Failed', 'failed');
      clear(
        message,
        el(
          'p',
          { class: 'verdict fail', role: 'alert' },
          'Something unexpected went wrong: ' + (e && e.message ? e.message : String(e)) + '.',
        ),
      );
      button.textContent = 'Try again';
      button.disabled = false;
      button.focus();
    }
  }
  button.addEventListener('click', () => proceed(null));
}

export function renderDone({ moved, signal }) {
  const addr = sessionStorage.getItem(ADDR_KEY);
  const bar = el('div', {});
  const body = el(
    'div',
    { 'aria-live': 'polite' },
    el('p', { class: 'help' }, 'Checking the installation…'),
  );
  const { h1 } = page('Installation complete', bar, body);
  focusHeading(h1, moved);
  // The page can be opened directly: only a closed first-installation endpoint means done,
  // so the steps are drawn only once that is known.
  whenClosed(signal).then((closed) => {
    if (signal.aborted) return;
    if (!closed) {
      h1.textContent = 'First installation';
      document.title = 'First installation · Installer';
      clear(bar, stepsBar(0));
      clear(body, firstPendingNotice());
      return;
    }
    clear(bar, stepsBar(2));
    clear(
      body,
      el(
        'div',
        { class: 'card' },
        okVerdict(
          'The product is installed and running',
          addr ? [' for ', el('strong', {}, addr)] : '',
          '.',
        ),
        el(
          'p',
          {},
          'The first-installation pages are now closed. Day-to-day operation (start, ' +
            'stop, updates, images, logs) goes through the maintenance console, which asks for the ' +
            "access token kept in the file installer.token in the daemon's state folder.",
        ),
        el('p', {}, el('a', { href: './', class: 'button primary' }, 'Open the console')),
      ),
    );
  });
}
