// The sample front end in headless Chromium against the built daemon and the demo control
// script, in a fresh temporary folder: the first-installation wizard to its end, then the
// maintenance console. Screenshots land in INSTALLER_ARTIFACTS.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const serverBin = process.env.INSTALLER_SERVER_BIN || path.join(repo, 'build/installer-server');
const distDir = process.env.INSTALLER_DIST || path.join(path.dirname(serverBin), 'dist');
const demoScript = process.env.INSTALLER_DEMO_SCRIPT || path.join(repo, 'examples/service.sh');
const artifacts = process.env.INSTALLER_ARTIFACTS || path.join(repo, 'build/browser-artifacts');
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const SETUP_CODE_FILE = 'installer.setup-code';
// They keep Chromium off the network.
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

let dir;
let daemon;
let daemonLog = '';
let base;
let context;
let page;
const requests = []; // every request the pages made: url, method, headers, body

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Whether process pid holds every socket listening on the TCP port, and there is one: whatever
// else answers there is another process's.
function ownsPort(pid, port) {
  const suffix = ':' + port.toString(16).toUpperCase().padStart(4, '0');
  const listening = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && f[1].endsWith(suffix)) listening.push(f[9]);
    }
  }
  if (listening.length === 0) return false;
  const mine = new Set();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) mine.add(m[1]);
    } catch {
      /* closed meanwhile */
    }
  }
  return listening.every((inode) => mine.has(inode));
}

// Whether the daemon came to listen on the port itself; false once it has ended.
async function waitOwnListening(port, closed) {
  for (let i = 0; i < 200; i++) {
    if (ownsPort(daemon.pid, port)) return true;
    if (daemon.exitCode !== null || daemon.signalCode !== null) {
      await closed;
      return false;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  daemon.kill('SIGKILL');
  await closed;
  return false;
}

// Starts the daemon on a port of its own, trying another when one was taken between picking
// and listening.
async function startDaemon() {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    daemonLog = '';
    // The setup code is asked only of clients from elsewhere: the page on loopback is not
    // asked, unless a test makes its requests look forwarded through the trusted proxy.
    const args = ['-port', String(port), '-first-install-code', SETUP_CODE_FILE];
    daemon = spawn(
      path.join(dir, 'installer-server'),
      args.concat(['-trusted-proxy', '127.0.0.1']),
      {
        cwd: dir,
        stdio: ['ignore', 'pipe', 'pipe'],
      },
    );
    const closed = new Promise((r) => daemon.once('close', r));
    daemon.stdout.on('data', (d) => {
      daemonLog += d;
    });
    daemon.stderr.on('data', (d) => {
      daemonLog += d;
    });
    if (await waitOwnListening(port, closed)) return;
    if (attempt === 5 || !daemonLog.includes('address already in use')) {
      throw new Error('the daemon did not listen:\n' + daemonLog);
    }
  }
}

// Ends the keepers of the daemon's runs: processes running this test's own copy of the
// executable (a path no other test has), with the groups they lead, where their scripts run.
async function endKeepers() {
  const exe = fs.realpathSync(path.join(dir, 'installer-server'));
  for (let round = 0; round < 100; round++) {
    let left = false;
    for (const name of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      let target;
      try {
        target = fs.readlinkSync(`/proc/${name}/exe`);
      } catch {
        continue;
      }
      if (target !== exe) continue;
      left = true;
      const pid = Number(name);
      try {
        process.kill(-pid, 'SIGKILL');
      } catch {
        /* leads no group */
      }
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    }
    if (!left) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('keepers of ' + exe + ' still run');
}

// A control request from outside the browser, for checks the page cannot make.
async function post(endpoint, values) {
  const res = await fetch(base + endpoint, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(values),
  });
  return { status: res.status, body: await res.json() };
}

// The path of the page that made a request.
function pageOf(r) {
  try {
    return new URL(r.frame().url()).pathname;
  } catch {
    return '';
  }
}

const actionOf = (r) => new URLSearchParams(r.body).get('action');
const stepState = (name, p = page) => p.locator('.step', { hasText: name }).locator('.state');
// The wizard's one button under its steps, whatever it offers to do.
const stepsButton = (p = page) => p.locator('.wizard .row button.primary');
const runsRoutes = /\/runs([/?]|$)/;
// Resolves once the wizard's button can be used again: the steps it ran have stopped.
const settled = (p = page) =>
  p.waitForFunction(
    () => {
      const b = document.querySelector('.wizard .row button.primary');
      return b && !b.disabled;
    },
    null,
    { timeout: 60000 },
  );

// A screenshot of the whole page, or of what a person sees first (the viewport) when fullPage
// is false.
async function shot(name, p = page, fullPage = true) {
  await p.screenshot({ path: path.join(artifacts, name + '.png'), fullPage });
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'installer-browser-'));
  // A copy, not a link: the daemon keeps its files beside its executable's real path.
  fs.copyFileSync(serverBin, path.join(dir, 'installer-server'));
  fs.chmodSync(path.join(dir, 'installer-server'), 0o755);
  fs.cpSync(distDir, path.join(dir, 'dist'), { recursive: true });
  fs.copyFileSync(demoScript, path.join(dir, 'service.sh'));
  fs.chmodSync(path.join(dir, 'service.sh'), 0o755);

  await startDaemon();

  // A fresh profile in the temporary folder.
  context = await chromium.launchPersistentContext(path.join(dir, 'chromium-profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: DESKTOP,
    acceptDownloads: true,
  });
  context.on('request', (r) =>
    requests.push({
      url: r.url(),
      method: r.method(),
      headers: r.headers(),
      body: r.postData() || '',
      from: pageOf(r),
    }),
  );
  page = await context.newPage();
});

after(async () => {
  if (context) await context.close();
  if (daemon && daemon.exitCode === null) {
    daemon.kill('SIGTERM');
    await new Promise((r) => daemon.once('exit', r));
  }
  if (dir) await endKeepers();
  if (daemonLog) fs.writeFileSync(path.join(artifacts, 'daemon.log'), daemonLog);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("a daemon that will not show the start's run leaves the wizard to the health check", async () => {
  // As a daemon from before first-installation runs could be listed or read without the token.
  await page.route(runsRoutes, (route) =>
    route.fulfill({
      status: 403,
      contentType: 'application/json',
      body: '{"error":"wrong or missing token"}\n',
    }),
  );
  fs.mkdirSync(path.join(dir, 'demo-state'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'demo-state', 'start-fails'), '');
  try {
    // Opened before the installation, the done page marks no step as passed.
    await page.goto(base + '/web/done');
    await page.getByText('The first installation has not finished yet').waitFor();
    assert.equal(await page.locator('.steps li.past').count(), 0);

    await page.goto(base + '/web/setUrl');
    await page.getByLabel('Access address of the product').fill('product.test');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForURL(base + '/web/init');
    await page.getByRole('button', { name: 'Install and start' }).click();
    await page
      .getByRole('button', { name: 'Try again from “Start the services”' })
      .waitFor({ timeout: 60000 });
    assert.equal(await stepState('Check their health').textContent(), 'Failed');
    assert.equal(await stepState('Start the services').textContent(), 'To run again');
    assert.match(await page.locator('pre.output').textContent(), /db did not come up/);
    // Without the run the page cannot know the exit code, and says so.
    assert.match(
      await page.getByText('the health check below confirms').textContent(),
      /does not show the start's exit code/,
    );
  } finally {
    fs.rmSync(path.join(dir, 'demo-state', 'start-fails'), { force: true });
    await page.unroute(runsRoutes);
  }
});

test('a failed start in the wizard shows its exit code and is offered again, not the health check', async () => {
  fs.writeFileSync(path.join(dir, 'demo-state', 'start-fails'), '');
  try {
    await page.goto(base + '/web/init');
    const retry = page.getByRole('button', { name: 'Try again from “Start the services”' });
    // The start before failed too, and the page begins there.
    await retry.waitFor({ timeout: 60000 });
    const seen = requests.length;
    await retry.click();
    await settled();
    const start = page.locator('.step', { hasText: 'Start the services' });
    assert.equal(await stepState('Start the services').textContent(), 'Failed');
    assert.equal(await stepState('Check their health').textContent(), 'Waiting');
    assert.match(
      await start.locator('.runstate[data-state="failed"]').textContent(),
      /^✕ Failed: exit code 3, took \d/,
    );
    // The failed step says nothing of a success: no green line, no tick, no reply code noise.
    assert.equal(await start.locator('.verdict.ok, .started').count(), 0);
    assert.doesNotMatch(await start.textContent(), /✓|Started in the background|reply code/);
    assert.match(
      await page.getByRole('alert').textContent(),
      /^The start failed: exit code 3, after \d.*start again/,
    );
    assert.match(
      await page.locator('pre.output').textContent(),
      /starting web 1\.0\.0\n(.*\n)*db did not come up$/,
    );
    const made = requests.slice(seen);
    assert.equal(made.filter((r) => actionOf(r) === 'checkHealth').length, 0);
    // The run was followed by its event stream, without a token.
    const streamed = made.filter((r) =>
      /^\/runs\/[0-9a-f]{16}\/output$/.test(new URL(r.url).pathname),
    );
    assert.ok(streamed.length > 0, "the start's run was not followed");
    assert.ok(
      streamed.every(
        (r) => r.headers.accept === 'text/event-stream' && r.headers.authorization === undefined,
      ),
    );
    await shot('wizard-failed-start', page, false);
    await page.setViewportSize(PHONE);
    await shot('wizard-failed-start-phone', page, false);
    await page.setViewportSize(DESKTOP);

    // Trying again starts again: a new run, and still no health check.
    const firstRun = /run ([0-9a-f]{16})/.exec(await start.locator('.runbox').textContent())[1];
    const again = requests.length;
    await retry.click();
    await page.waitForFunction(
      (id) => {
        const box = [...document.querySelectorAll('.step')]
          .find((li) => li.textContent.includes('Start the services'))
          .querySelector('.runbox');
        return (
          box &&
          !box.textContent.includes(id) &&
          box.querySelector('.runstate[data-state="failed"]')
        );
      },
      firstRun,
      { timeout: 60000 },
    );
    assert.deepEqual(requests.slice(again).map(actionOf).filter(Boolean), ['asyncOutput', 'start']);
  } finally {
    fs.rmSync(path.join(dir, 'demo-state', 'start-fails'), { force: true });
  }
});

test('a reload after a failed start, and another browser, land on the retry showing the failure', async () => {
  const atFailedStart = async (p) => {
    await p
      .getByRole('button', { name: 'Try again from “Start the services”' })
      .waitFor({ timeout: 60000 });
    await settled(p);
    assert.equal(await p.locator('.lead strong').textContent(), 'product.test');
    assert.equal(await stepState('Check the status', p).textContent(), 'Done');
    assert.equal(await stepState('Install for product.test', p).textContent(), 'Done');
    assert.equal(await stepState('Start the services', p).textContent(), 'Failed');
    assert.equal(await stepState('Check their health', p).textContent(), 'Waiting');
    assert.match(
      await p
        .locator('.step', { hasText: 'Start the services' })
        .locator('.runstate[data-state="failed"]')
        .textContent(),
      /^✕ Failed: exit code 3, took \d/,
    );
    assert.match(
      await p.getByRole('alert').textContent(),
      /^The start failed: exit code 3, after \d.*start again/,
    );
    assert.match(
      await p.locator('pre.output').textContent(),
      /starting web 1\.0\.0\n(.*\n)*db did not come up$/,
    );
  };
  // What the pages read: without a token, the first installation's runs alone, and only by a
  // client the setup code admits.
  assert.equal((await post('/installer', { token: token(), action: 'status' })).status, 200);
  const listed = async (headers) => {
    const res = await fetch(base + '/runs?limit=1000', { headers });
    return { status: res.status, runs: (await res.json()).runs };
  };
  const open = await listed({});
  assert.equal(open.status, 200);
  assert.ok(open.runs.some((r) => r.action === 'start' && r.state === 'failed'));
  assert.ok(open.runs.every((r) => r.endpoint === '/firstinstaller'));
  const all = await listed({ Authorization: 'Bearer ' + token() });
  assert.ok(all.runs.some((r) => r.endpoint === '/installer'));
  assert.equal((await listed({ Authorization: 'Bearer not-the-token' })).status, 403);
  const elsewhere = { 'X-Forwarded-For': '203.0.113.9' };
  assert.equal((await listed(elsewhere)).status, 403);
  const code = fs.readFileSync(path.join(dir, SETUP_CODE_FILE), 'utf8').trim();
  assert.equal((await listed({ ...elsewhere, 'X-Setup-Code': code })).status, 200);

  const seen = requests.length;
  await page.reload();
  await atFailedStart(page);
  // The page only read: nothing ran again.
  const ran = requests
    .slice(seen)
    .map(actionOf)
    .filter((a) => a && a !== 'asyncOutput');
  assert.deepEqual(ran, []);

  // Another browser, nothing stored, opened at the wizard's first page.
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  try {
    const other = await (await browser.newContext({ viewport: DESKTOP })).newPage();
    await other.goto(base + '/web/setUrl');
    await other.waitForURL(base + '/web/init');
    await atFailedStart(other);
    assert.equal(await other.evaluate('sessionStorage.length + localStorage.length'), 0);
    await shot('wizard-resumed-failed-start', other);
    await other.setViewportSize(PHONE);
    await shot('wizard-resumed-failed-start-phone', other);
  } finally {
    await browser.close();
  }
});

test('an unexpected error in the wizard says so and gives its button back', async () => {
  fs.writeFileSync(path.join(dir, 'demo-state', 'start-fails'), '');
  // A record that is no record makes the page fail where it never expected to.
  const record = /\/runs\/[0-9a-f]{16}$/;
  await page.goto(base + '/web/init');
  await settled();
  await page.route(record, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }),
  );
  try {
    await stepsButton().click();
    await page
      .getByRole('alert')
      .getByText('Something unexpected went wrong')
      .waitFor({ timeout: 60000 });
    assert.ok(await page.getByRole('button', { name: 'Try again', exact: true }).isEnabled());
    assert.equal(await stepState('Start the services').textContent(), 'Failed');
  } finally {
    await page.unroute(record);
    // The start's run ends before the next test starts one.
    for (let i = 0; i < 200; i++) {
      const res = await fetch(base + '/runs?limit=5', {
        headers: { Authorization: 'Bearer ' + token() },
      });
      if (!(await res.json()).runs.some((r) => r.state === 'running')) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    fs.rmSync(path.join(dir, 'demo-state', 'start-fails'), { force: true });
  }
});

test('opened from another host, the wizard asks for the setup code and sends it only in a header', async () => {
  const file = path.join(dir, SETUP_CODE_FILE);
  const code = fs.readFileSync(file, 'utf8').trim();
  // As if through a proxy on the daemon's host, for a client elsewhere.
  await page.route('**/firstinstaller', (route) =>
    route.continue({
      headers: Object.assign({}, route.request().headers(), {
        'x-forwarded-for': '203.0.113.9',
      }),
    }),
  );
  const seen = requests.length;
  try {
    await page.goto(base + '/web/setUrl');
    const card = page.locator('form.setup-code');
    await card.getByText(file).first().waitFor();
    await shot('setup-code');
    await page.setViewportSize(PHONE);
    await shot('setup-code-phone');
    await page.setViewportSize(DESKTOP);

    await page.getByRole('textbox', { name: 'Setup code' }).fill('22222-22222-22222-22222');
    await page.getByRole('button', { name: 'Use this code' }).click();
    await card.getByText('The daemon did not accept that setup code').waitFor();

    await page.getByRole('textbox', { name: 'Setup code' }).fill(code.toUpperCase());
    await page.getByRole('button', { name: 'Use this code' }).click();
    await page.getByText('Setup code accepted.').waitFor();

    await page.getByLabel('Access address of the product').fill('product.test');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForURL(base + '/web/init');
    assert.equal(await page.locator('form.setup-code').count(), 0);
    await settled();
    // A tab without the code is asked on the steps page too, before anything runs.
    await page.evaluate(() => sessionStorage.removeItem('installer-server.setup-code'));
    await page.reload();
    await card.getByText(file).first().waitFor();
    await shot('setup-code-init');
    await page.setViewportSize(PHONE);
    await shot('setup-code-init-phone');
    await page.setViewportSize(DESKTOP);
    await page.getByRole('textbox', { name: 'Setup code' }).fill(code);
    await page.getByRole('button', { name: 'Use this code' }).click();
    await card.waitFor({ state: 'detached' });

    const made = requests.slice(seen);
    const calls = made.filter((r) => r.url.endsWith('/firstinstaller'));
    assert.ok(calls.some((r) => r.headers['x-setup-code'] === code.toUpperCase()));
    assert.ok(made.every((r) => !r.url.toLowerCase().includes(code.replace(/-/g, ''))));
    assert.ok(made.every((r) => !r.url.toLowerCase().includes(code)));
    assert.ok(made.every((r) => !r.body.toLowerCase().includes(code)));
  } finally {
    await page.unroute('**/firstinstaller');
    await page.evaluate(() => sessionStorage.removeItem('installer-server.setup-code'));
  }
});

test('the wizard takes the folder from the address to done, showing the start live', async () => {
  // The health check waits until the start's result has been looked at.
  let healthAsked;
  const asked = new Promise((r) => {
    healthAsked = r;
  });
  let releaseHealth;
  const released = new Promise((r) => {
    releaseHealth = r;
  });
  await page.route('**/firstinstaller', async (route) => {
    if (actionOf({ body: route.request().postData() || '' }) === 'checkHealth') {
      healthAsked();
      await released;
    }
    await route.continue();
  });
  try {
    await page.goto(base + '/web/setUrl');
    await page.getByLabel('Access address of the product').fill('product.test');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForURL(base + '/web/init');

    // The starts before failed: the page offers to start again.
    await settled();
    await stepsButton().click();
    // Live: part of startall's output is on the page while the start step still runs.
    const live = () =>
      page.waitForFunction(
        () => {
          const text = document.querySelector('pre.output').textContent;
          return text.includes('starting web') && !text.includes('all services started');
        },
        null,
        { timeout: 30000 },
      );
    await live();
    assert.equal(await page.locator('.step.running .name').textContent(), 'Start the services');
    await shot('wizard-live');

    await page.setViewportSize(PHONE);
    await shot('wizard-live-phone');
    await page.setViewportSize(DESKTOP);

    // Reloaded while it runs, the page follows the same start, and starts nothing.
    const startId = () =>
      page
        .locator('.step', { hasText: 'Start the services' })
        .locator('.runbox')
        .textContent()
        .then((t) => /run ([0-9a-f]{16})/.exec(t)[1]);
    const followed = await startId();
    const seen = requests.length;
    await page.reload();
    await live();
    assert.equal(await page.locator('.step.running .name').textContent(), 'Start the services');
    assert.equal(await startId(), followed);
    await shot('wizard-live-resumed');
    await page.setViewportSize(PHONE);
    await shot('wizard-live-resumed-phone', page, false);
    await page.setViewportSize(DESKTOP);
    await page.getByRole('button', { name: 'Continue from “Check their health”' }).waitFor({
      timeout: 60000,
    });
    await settled();
    assert.match(await page.locator('pre.output').textContent(), /all services started$/);
    const ran = requests
      .slice(seen)
      .map(actionOf)
      .filter((a) => a && a !== 'asyncOutput');
    assert.deepEqual(ran, []);
    await stepsButton().click();

    await asked;
    assert.equal(await stepState('Start the services').textContent(), 'Succeeded');
    assert.match(
      await page
        .locator('.step', { hasText: 'Start the services' })
        .locator('.runstate')
        .textContent(),
      /^✓ Succeeded: exit code 0, took/,
    );
    assert.equal(await stepState('Check their health').textContent(), 'Running…');
    releaseHealth();
    await page.waitForURL(base + '/web/done', { timeout: 60000 });
    await page.getByRole('heading', { name: 'Installation complete' }).waitFor();
    await shot('done');
  } finally {
    releaseHealth();
    await page.unroute('**/firstinstaller');
  }
});

test('the first-installation endpoint is closed once the wizard has finished', async () => {
  assert.equal(fs.readFileSync(path.join(dir, 'installer.stage'), 'utf8'), 'StageStart');
  assert.ok(!fs.existsSync(path.join(dir, SETUP_CODE_FILE)));
  const { body } = await post('/firstinstaller', { action: 'status' });
  assert.equal(body.code, 999998);
  // Its runs are the token's again.
  assert.equal((await fetch(base + '/runs')).status, 403);
  await page.goto(base + '/web/init');
  await page.getByText('The first installation is finished').waitFor();
  assert.ok(await page.getByRole('button', { name: 'Install and start' }).isDisabled());
});

test('setUrl after the installation offers the console, and no address form', async () => {
  await page.goto(base + '/web/setUrl');
  await page.getByText('The first installation is finished').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Continue' }).count(), 0);
  assert.equal(await page.getByLabel('Access address of the product').count(), 0);
  await page.getByRole('link', { name: 'Open the console' }).click();
  await page.waitForURL(base + '/web/');
});

const actionItem = (name) => page.locator(`li.action[data-action="${name}"]`);
const panel = () => page.locator('#runpanel');
const activity = () => page.locator('section.activity');
const token = () => fs.readFileSync(path.join(dir, 'installer.token'), 'utf8').trim();

// Runs an action from the console: its button, then its form's, filled with values by label,
// when it takes values. Resolves once the daemon has answered.
async function runAction(name, label, values = {}) {
  const li = actionItem(name);
  const form = li.locator('form');
  if ((await form.count()) && (await form.isHidden())) await li.locator('.action-button').click();
  for (const [l, v] of Object.entries(values)) await form.getByLabel(l).fill(v);
  const button = (await form.count())
    ? form.getByRole('button', { name: 'Run ' + label })
    : li.getByRole('button', { name: label, exact: true });
  await button.click();
  await page.waitForFunction(
    (n) => !document.querySelector(`li.action[data-action="${n}"]`).hasAttribute('aria-busy'),
    name,
  );
}

// Starts a background action until the daemon accepts it (the run before may still count as
// running for about a second after its record has ended); the id of its run.
async function startAccepted(name, label, values) {
  for (let i = 0; i < 20; i++) {
    await runAction(name, label, values);
    const refused = await panel().locator('.verdict.fail', { hasText: 'Refused' }).count();
    if (!refused) return panel().locator('.runview').getAttribute('data-run');
    await new Promise((r) => setTimeout(r, 500));
  }
  throw new Error(label + ' stayed refused');
}

const runState = (state) => panel().locator(`.runview .runstate[data-state="${state}"]`);

test('the console refuses a wrong token, then signs in by keyboard and answers status', async () => {
  await page.goto(base + '/web/');
  await page.getByLabel('Access token').fill('not-the-token');
  await page.getByRole('button', { name: 'Sign in' }).click();
  const wrong = await page.getByText('Wrong token').textContent();
  // Where the token is, whatever folder the daemon keeps its state in.
  assert.match(wrong, /installer\.token in the daemon's state folder/);
  assert.doesNotMatch(await page.locator('main').textContent(), /same directory/);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('installer-server.token')), null);

  // Keyboard alone: Tab to the token field, type, Enter.
  await page.goto(base + '/web/');
  let focused = '';
  for (let i = 0; i < 10 && focused !== 'token'; i++) {
    await page.keyboard.press('Tab');
    focused = await page.evaluate(() => document.activeElement.name || '');
  }
  assert.equal(focused, 'token');
  await page.keyboard.type(token());
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Activity' }).waitFor();

  await runAction('status', 'Status');
  await panel().locator('pre.output').getByText('web 1.0.0 running').waitFor();
  assert.equal(await panel().locator('.verdict.ok').textContent(), '✓ Status: Done.');
  // The daemon's reply code only in the details line.
  assert.match(
    await panel().locator('.runview .details').textContent(),
    /daemon reply code 100000/,
  );
  assert.doesNotMatch(
    await panel()
      .locator('.runview')
      .evaluate((n) => {
        const c = n.cloneNode(true);
        c.querySelector('.details').remove();
        return c.textContent;
      }),
    /reply code/,
  );
  // The header tells the last status.
  await page.locator('[data-glance="Status"] .result-succeeded').waitFor();
});

test('an action opens its run beside it with live output; on a phone, under it', async () => {
  const id = await startAccepted('downloadImage', 'Pull images');
  await page.waitForFunction(
    () => {
      const text = document.querySelector('#runpanel pre.output').textContent;
      return text.includes('pulling web') && !text.includes('pulled db');
    },
    null,
    { timeout: 30000 },
  );
  // The output is announced once, at its end, not line by line.
  assert.equal(await page.locator('[role="log"], pre.output[aria-live]').count(), 0);
  // Beside the actions, and with them within the first screen.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.locator('[data-glance="background"]', { hasText: 'downloadImage running' }).waitFor();
  await shot('console-run-going', page, false);
  const actions = await page.locator('section.actions').boundingBox();
  const beside = await panel().boundingBox();
  assert.ok(beside.x >= actions.x + actions.width, 'the run is not beside the actions');
  assert.ok(actions.y + actions.height <= DESKTOP.height, 'the actions need scrolling');
  assert.ok(beside.y + beside.height <= DESKTOP.height, 'the run needs scrolling');
  await runState('succeeded').waitFor({ timeout: 30000 });
  assert.match(await panel().locator('.runview-title').textContent(), new RegExp(id));

  // On a phone the run opens right under the control, and is what one sees.
  await page.setViewportSize(PHONE);
  try {
    await startAccepted('downloadImage', 'Pull images');
    const slot = actionItem('downloadImage').locator('xpath=following-sibling::li[1]');
    assert.equal(await slot.locator('#runpanel').count(), 1);
    await page.waitForFunction(
      () => document.querySelector('#runpanel pre.output').textContent.includes('pulling web'),
      null,
      { timeout: 30000 },
    );
    const box = await panel().boundingBox();
    assert.ok(box.y >= -1 && box.y < PHONE.height / 3, 'the run is not in view: ' + box.y);
    await shot('console-run-going-phone', page, false);
    await runState('succeeded').waitFor({ timeout: 30000 });
  } finally {
    await page.setViewportSize(DESKTOP);
  }
  await page.locator('section.actions + #runpanel').waitFor();
  // The lines came by the run's event stream, not by polling the output list.
  const streamed = requests.filter(
    (r) => r.from === '/web/' && /^\/runs\/[0-9a-f]+\/output$/.test(new URL(r.url).pathname),
  );
  assert.ok(streamed.length > 0, "no request for a run's output");
  assert.ok(
    streamed.every(
      (r) =>
        r.headers.accept === 'text/event-stream' && /^Bearer /.test(r.headers.authorization || ''),
    ),
  );
});

test('a cut event stream resumes after the last line it had, showing each line once', async () => {
  // The first stream of a run ends after its first line, as a dropped connection would.
  const resumedAfter = [];
  let cut = false;
  await page.route('**/runs/*/output', async (route) => {
    const h = route.request().headers();
    if (h.accept === 'text/event-stream' && !cut && h['last-event-id'] === undefined) {
      cut = true;
      await route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/event-stream' },
        body: 'id: 0\ndata: pulling web latest\n\n',
      });
      return;
    }
    if (h['last-event-id'] !== undefined) resumedAfter.push(h['last-event-id']);
    await route.continue();
  });
  try {
    await startAccepted('downloadLatestImage', 'Pull latest images');
    await panel().locator('.runview-title', { hasText: 'Pull latest images' }).waitFor();
    await runState('succeeded').waitFor({ timeout: 30000 });
    assert.ok(cut);
    assert.deepEqual(resumedAfter, ['0']);
    assert.equal(
      await panel().locator('pre.output').textContent(),
      ['web', 'api', 'db'].map((s) => `pulling ${s} latest\npulled ${s}`).join('\n'),
    );
  } finally {
    await page.unroute('**/runs/*/output');
  }
});

test('the activity list shows a run another client started, without a reload', async () => {
  await page.evaluate(() => {
    window.notReloaded = true;
  });
  const res = await fetch(base + '/installer', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ token: token(), action: 'serverInfo' }),
  });
  const id = res.headers.get('X-Run-Id');
  assert.match(id, /^[0-9a-f]{16}$/);
  await activity().getByLabel('Show checks and reads').check();
  const row = activity().locator(`tr[data-run="${id}"]`);
  await row.waitFor({ timeout: 10000 });
  await activity().locator(`tr[data-run="${id}"][data-state="succeeded"]`).waitFor();
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  // Date on hover and focus, the client without its port (the port in a details line).
  const when = row.locator('time');
  assert.ok(Date.parse(await when.getAttribute('datetime')) > 0);
  assert.match(await when.getAttribute('data-abs'), /\d{4}/);
  assert.match(
    await row.locator('td[data-label="Client"]').textContent(),
    /^127\.0\.0\.1port \d+$/,
  );
  // It came by the runs-list stream.
  assert.ok(
    requests.some(
      (r) =>
        r.from === '/web/' &&
        new URL(r.url).pathname === '/runs' &&
        r.headers.accept === 'text/event-stream',
    ),
  );
  await activity().getByLabel('Show checks and reads').uncheck();
});

test("a failed start: its run view, its side runs under it, and the activity's filters", async () => {
  fs.writeFileSync(path.join(dir, 'demo-state', 'start-fails'), '');
  let id;
  try {
    id = await startAccepted('start', 'Start all');
    await runState('failed').waitFor({ timeout: 30000 });
  } finally {
    fs.rmSync(path.join(dir, 'demo-state', 'start-fails'), { force: true });
  }
  const view = panel().locator('.runview');
  assert.match(await view.locator('.runstate').textContent(), /^✕ Failed: exit code 3, took/);
  assert.equal(await panel().locator('.verdict.ok').count(), 0);
  assert.match(await view.locator('.details').textContent(), /daemon reply code 100000/);
  assert.match(await view.locator('pre.output').textContent(), /db did not come up/);

  // Its side run is grouped under it, not a row of its own labelled the same.
  await activity().locator(`tr[data-run="${id}"][data-state="failed"]`).waitFor();
  const side = activity().locator(`tr[data-run="${id}"] + tr.child[data-kind="side"]`);
  await side.waitFor();
  assert.match(await side.textContent(), /startServerIdExec/);

  // Filters: by result, by action, by endpoint.
  const heads = activity().locator('tbody tr:not(.child)');
  await activity().getByLabel('Result').selectOption('failed');
  for (const state of await heads.evaluateAll((trs) => trs.map((t) => t.dataset.state))) {
    assert.equal(state, 'failed');
  }
  await activity().getByLabel('Action').selectOption('start');
  for (const text of await heads.locator('td[data-label="Action"]').allTextContents()) {
    assert.match(text, /^start/);
  }
  await activity().scrollIntoViewIfNeeded();
  await shot('activity-filtered', page, false);
  await page.setViewportSize(PHONE);
  await activity().scrollIntoViewIfNeeded();
  await shot('activity-filtered-phone', page, false);
  await page.setViewportSize(DESKTOP);
  await activity().getByLabel('Endpoint').selectOption('/firstinstaller');
  const wizardRows = await heads.count();
  assert.ok(wizardRows > 0, "no run of the wizard's");
  assert.equal(
    await activity().locator('tr:not(.child)', { hasNotText: 'first installation' }).count(),
    1, // the head row
  );
  for (const f of ['Result', 'Action', 'Endpoint']) {
    await activity().getByLabel(f).selectOption('');
  }

  // Its own page, at both widths.
  await page.goto(base + '/web/runs/' + id);
  await page.locator('.runview .runstate[data-state="failed"]').waitFor();
  await page.locator('.runview pre.output').getByText('db did not come up').waitFor();
  await shot('run-failed', page, false);
  await page.setViewportSize(PHONE);
  await shot('run-failed-phone', page, false);
  await page.setViewportSize(DESKTOP);
  await page.getByRole('link', { name: 'Back to the console' }).click();
  await page.getByRole('heading', { name: 'Activity' }).waitFor();
});

test('a run in the activity list can be viewed again and its output downloaded', async () => {
  const row = activity().locator('tr', { hasText: 'downloadImage' }).first();
  await row.waitFor();
  const id = await row.getAttribute('data-run');
  // Each row's buttons say which run they act on.
  await activity()
    .getByRole('button', { name: `View run ${id} (downloadImage)` })
    .click();
  await panel().locator('.runview-title', { hasText: id }).waitFor();
  await runState('succeeded').waitFor();
  const shown = await panel().locator('pre.output').textContent();
  assert.match(shown, /^pulling web latest\n/);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    activity()
      .getByRole('button', { name: `Download the output of run ${id} (downloadImage)` })
      .click(),
  ]);
  assert.equal(download.suggestedFilename(), `run-${id}.txt`);
  assert.equal(fs.readFileSync(await download.path(), 'utf8').trimEnd(), shown);
});

test('without an event stream the console polls the output and still learns the end', async () => {
  await page.route('**/runs/*/output', (route) =>
    route.request().headers().accept === 'text/event-stream'
      ? route.fulfill({ status: 200, contentType: 'text/plain', body: 'no streams here' })
      : route.continue(),
  );
  try {
    await startAccepted('downloadImage', 'Pull images');
    await page.getByText('Live output unavailable: polling').waitFor({ timeout: 10000 });
    await runState('succeeded').waitFor({ timeout: 30000 });
    await page.waitForFunction(
      () => document.querySelector('#runpanel pre.output').textContent.includes('pulled db'),
      null,
      { timeout: 10000 },
    );
  } finally {
    await page.unroute('**/runs/*/output');
  }
});

test('leaving the console cancels its live following: no request after the page is left', async () => {
  await startAccepted('downloadImage', 'Pull images');
  await runState('running').waitFor();
  await page.getByRole('link', { name: 'First installation' }).click();
  await page.waitForURL(base + '/web/setUrl');
  const seen = requests.length;
  // Long enough for the pull to end, which a follower still running would act on.
  await new Promise((r) => setTimeout(r, 5000));
  const later = requests
    .slice(seen)
    .map((r) => new URL(r.url).pathname)
    .filter((p) => p.startsWith('/runs') || p === '/installer');
  assert.deepEqual(later, []);
  await page.goto(base + '/web/');
  await page.getByRole('heading', { name: 'Activity' }).waitFor();
});

test('the log form refuses a line count without a service, which would shift into its place', async () => {
  const log = actionItem('log');
  const sent = () => requests.filter((r) => new URLSearchParams(r.body).get('action') === 'log');
  const before = sent().length;
  await log.locator('.action-button').click();
  await log.getByLabel('Lines').fill('5');
  await log.getByRole('button', { name: 'Run Show log' }).click();
  await log.getByRole('alert').getByText('needs').waitFor();
  assert.equal(sent().length, before);

  await runAction('log', 'Show log', { 'Service (optional)': 'web' });
  await panel().locator('pre.output').getByText('web log line 5').waitFor();
  assert.equal(new URLSearchParams(sent().at(-1).body).get('logcount'), '5');
});

test('text from the daemon is shown as text, never as markup', async () => {
  const addr = '<img src=x onerror="window.injected=1">host.test';
  await runAction('install', 'Install', { 'Access address': addr });
  await panel().locator('.runview .facts').getByText(addr).waitFor();
  assert.equal(await panel().locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
});

test('the console log downloads as a file', async () => {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    actionItem('consoleLog').getByRole('button', { name: 'Download console log' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^file_\d{14}\.json$/);
  const body = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.equal(body.code, 100000);
});

test('a running run is cancelled from the console after a confirmation', async (t) => {
  // A daemon without the cancel route answers 404 for an ended run's cancel too.
  const ended = await (
    await fetch(base + '/runs?limit=1', { headers: { Authorization: 'Bearer ' + token() } })
  ).json();
  const probe = await fetch(base + '/runs/' + ended.runs[0].id + '/cancel', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token() },
  });
  if (probe.status === 404) {
    t.skip('this daemon has no POST /runs/ID/cancel (404)');
    return;
  }
  await page.goto(base + '/web/');
  const id = await startAccepted('downloadImage', 'Pull images');
  await runState('running').waitFor();
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    d.accept();
  });
  await panel()
    .getByRole('button', { name: 'Cancel run ' + id })
    .click();
  await runState('cancelled').waitFor({ timeout: 30000 });
  assert.match(asked, new RegExp('Cancel run ' + id));
  assert.equal(
    await panel()
      .getByRole('button', { name: 'Cancel run ' + id })
      .count(),
    0,
  );
  await activity().locator(`tr[data-run="${id}"][data-state="cancelled"]`).waitFor();
  assert.equal(
    await activity().locator(`tr[data-run="${id}"] td[data-label="Result"]`).textContent(),
    'cancelled',
  );
});

test('the token travels only in POST bodies, never in a URL', () => {
  const toInstaller = requests.filter((r) => new URL(r.url).pathname === '/installer');
  assert.ok(toInstaller.length > 0);
  for (const r of requests) {
    assert.ok(!r.url.includes(token()), 'token in ' + r.url);
    assert.ok(!/[?&]token=/.test(r.url), 'token field in ' + r.url);
  }
  for (const r of toInstaller) {
    assert.equal(r.method, 'POST');
    assert.ok(new URLSearchParams(r.body).has('token'), 'no token in the body of ' + r.url);
  }
  // The console sends the token in a header; the first installation has none to send.
  const wizard = new Set(['/web/setUrl', '/web/init']);
  const toRuns = requests.filter((r) => new URL(r.url).pathname.startsWith('/runs'));
  for (const from of ['/web/', '/web/init']) {
    assert.ok(
      toRuns.some((r) => r.from === from),
      'no runs read from ' + from,
    );
  }
  for (const r of toRuns) {
    // The sign-in tried the wrong token once, by reading the list.
    if (r.headers.authorization === 'Bearer not-the-token' && r.url.endsWith('/runs?limit=1')) {
      continue;
    }
    assert.equal(
      r.headers.authorization,
      wizard.has(r.from) ? undefined : 'Bearer ' + token(),
      'the token header on ' + r.url + ' from ' + r.from,
    );
  }
});

test('the read-only token signs in to a console that shows runs and offers no action', async () => {
  const file = path.join(dir, 'installer.readonly.token');
  const readOnly = fs.readFileSync(file, 'utf8').trim();
  const tab = await context.newPage();
  try {
    await tab.goto(base + '/web/');
    await tab.getByLabel('Access token').fill(readOnly);
    await tab.getByRole('button', { name: 'Sign in' }).click();
    await tab.getByRole('heading', { name: 'Activity' }).waitFor();
    await tab.getByText('Signed in with the read-only token').waitFor();
    assert.equal(await tab.locator('section.actions, li.action').count(), 0);
    const row = tab.locator('section.activity tbody tr').first();
    await row.waitFor();
    const id = await row.getAttribute('data-run');
    await tab.getByRole('button', { name: new RegExp(`^View run ${id}`) }).click();
    await tab.locator('#runpanel .runview .runstate').waitFor();
    assert.equal(await tab.getByRole('button', { name: /^Cancel run/ }).count(), 0);
    await shot('console-read-only', tab, false);
    await tab.setViewportSize(PHONE);
    await shot('console-read-only-phone', tab, false);
  } finally {
    await tab.close();
  }
});

test('the list keeps its query: older runs page in with before', async () => {
  // More runs than one page holds.
  for (let i = 0; i < 55; i++) {
    await fetch(base + '/installer', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ token: token(), action: 'status' }),
    });
  }
  await page.goto(base + '/web/');
  await activity().getByLabel('Show checks and reads').check();
  const rows = activity().locator('tbody tr');
  await rows.first().waitFor();
  const ids = async () => rows.evaluateAll((trs) => trs.map((t) => t.dataset.run));
  const first = await ids();
  const seen = requests.length;
  await activity().getByRole('button', { name: 'Older runs' }).click();
  await activity().getByText('older runs shown').waitFor();
  const paged = requests
    .slice(seen)
    .map((r) => new URL(r.url))
    .filter((u) => u.pathname === '/runs');
  assert.equal(paged.length, 1);
  assert.equal(paged[0].searchParams.get('before'), first.slice().sort()[0]);
  const after = await ids();
  assert.ok(after.length > first.length, 'no older run came');
  assert.ok(after.some((id) => id < first.slice().sort()[0]));
});

test('opening fifty runs in a row, then leaving the console, throws nothing and leaves no listener', async () => {
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(e.message));
  // Counts the abort listeners of every signal not yet aborted (an aborted signal drops its
  // own). Reached through window: the names are the page's, not the test's.
  await tab.addInitScript(() => {
    const listeners = new Map();
    const { addEventListener: add, removeEventListener: remove } = window.EventTarget.prototype;
    window.AbortSignal.prototype.addEventListener = function (type, fn, opts) {
      if (type === 'abort') {
        if (!listeners.has(this)) listeners.set(this, new Set());
        listeners.get(this).add(fn);
      }
      return add.call(this, type, fn, opts);
    };
    window.AbortSignal.prototype.removeEventListener = function (type, fn, opts) {
      if (type === 'abort' && listeners.has(this)) listeners.get(this).delete(fn);
      return remove.call(this, type, fn, opts);
    };
    window.abortListeners = () =>
      [...listeners].reduce((n, [signal, fns]) => n + (signal.aborted ? 0 : fns.size), 0);
  });
  try {
    await tab.goto(base + '/web/');
    await tab.getByLabel('Access token').fill(token());
    await tab.getByRole('button', { name: 'Sign in' }).click();
    const list = tab.locator('section.activity');
    await list.getByLabel('Show checks and reads').check();
    const rows = list.locator('tbody tr');
    await rows.first().waitFor();
    const ids = (await rows.evaluateAll((trs) => trs.map((t) => t.dataset.run))).slice(0, 50);
    assert.equal(ids.length, 50);
    const counts = [];
    for (const id of ids) {
      await list.getByRole('button', { name: new RegExp(`^View run ${id} `) }).click();
      await tab
        .locator(`#runpanel .runview[data-run="${id}"] p[role="status"]`, {
          hasText: 'The run has ended',
        })
        .waitFor();
      counts.push(await tab.evaluate(() => window.abortListeners()));
    }
    assert.equal(counts.at(-1), counts[0], 'abort listeners after each run: ' + counts.join(' '));

    // A reply without a run (a busy daemon's refusal) empties the panel before the page is left.
    await tab.route('**/installer', (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ code: 100001, message: ['a background run is going'] }),
      }),
    );
    await tab.locator('li.action[data-action="downloadLatestImage"] .action-button').click();
    await tab.getByRole('button', { name: 'Run Pull latest images' }).click();
    await tab.locator('#runpanel .verdict.fail', { hasText: 'Refused' }).waitFor();
    await tab.unroute('**/installer');

    await tab.getByRole('link', { name: 'First installation' }).click();
    await tab.waitForURL(base + '/web/setUrl');
    await tab.getByRole('heading', { level: 1 }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await tab.close();
  }
});

test("every page, a run's own included, loads the page's files from the page's folder", async () => {
  const listed = await fetch(base + '/runs?limit=1', {
    headers: { Authorization: 'Bearer ' + token() },
  });
  const id = (await listed.json()).runs[0].id;
  const tab = await context.newPage();
  const pending = new Set();
  const missing = [];
  // A fetch the browser makes ahead of the page's script may end with its answer alone.
  tab.on('request', (r) => pending.add(r));
  tab.on('requestfailed', (r) => pending.delete(r));
  tab.on('response', (res) => {
    if (res.status() === 404) missing.push(res.url());
    pending.delete(res.request());
  });
  try {
    for (const where of ['/web/runs/' + id, '/web/', '/web/setUrl']) {
      await tab.goto(base + where);
      await tab.locator('h1').waitFor();
      // What the browser fetched ahead of the page's script has its answer too.
      for (let i = 0; i < 100 && pending.size; i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(pending.size, 0, 'requests unanswered on ' + where);
      assert.deepEqual(missing, [], 'not found, from ' + where);
      assert.deepEqual(await tab.evaluate(() => [...document.styleSheets].map((s) => s.href)), [
        base + '/web/app.css',
      ]);
    }
  } finally {
    await tab.close();
  }
});
