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

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };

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
    daemon = spawn(path.join(dir, 'installer-server'), ['-port', String(port)], {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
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
const stepState = (name) => page.locator('.step', { hasText: name }).locator('.state');

async function shot(name, p = page) {
  await p.screenshot({ path: path.join(artifacts, name + '.png'), fullPage: true });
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

  // A fresh profile in the temporary folder; the flags keep Chromium off the network.
  context = await chromium.launchPersistentContext(path.join(dir, 'chromium-profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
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
  // As a daemon from before first-installation runs could be read without the token.
  await page.route('**/runs/**', (route) =>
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
    await page.unroute('**/runs/**');
  }
});

test('a failed start in the wizard shows its exit code and is offered again, not the health check', async () => {
  fs.writeFileSync(path.join(dir, 'demo-state', 'start-fails'), '');
  try {
    await page.goto(base + '/web/init');
    const seen = requests.length;
    await page.getByRole('button', { name: 'Install and start' }).click();
    const retry = page.getByRole('button', { name: 'Try again from “Start the services”' });
    await retry.waitFor({ timeout: 60000 });
    const start = page.locator('.step', { hasText: 'Start the services' });
    assert.equal(await stepState('Start the services').textContent(), 'Failed');
    assert.equal(await stepState('Check their health').textContent(), 'Waiting');
    assert.match(
      await start.locator('.runstate[data-state="failed"]').textContent(),
      /^✕ Failed: exit code 3, took \d/,
    );
    // The script's exit code and the daemon's reply code are told apart.
    assert.match(await start.locator('.verdict').textContent(), /daemon reply code 100000$/);
    assert.deepEqual(
      [...(await start.textContent()).matchAll(/reply code (\d+)/g)].map((m) => m[1]),
      ['100000'],
    );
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
    await shot('wizard-failed-start');
    await page.setViewportSize(PHONE);
    await shot('wizard-failed-start-phone');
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

    await page.getByRole('button', { name: 'Install and start' }).click();
    // Live: part of startall's output is on the page while the start step still runs.
    await page.waitForFunction(
      () => {
        const text = document.querySelector('pre.output').textContent;
        return text.includes('starting web') && !text.includes('all services started');
      },
      null,
      { timeout: 30000 },
    );
    assert.equal(await page.locator('.step.running .name').textContent(), 'Start the services');
    await shot('wizard-live');

    await page.setViewportSize(PHONE);
    await shot('wizard-live-phone');
    await page.setViewportSize(DESKTOP);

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
  const { body } = await post('/firstinstaller', { action: 'status' });
  assert.equal(body.code, 999998);
  await page.goto(base + '/web/init');
  await page.getByText('The first installation is finished').waitFor();
  assert.ok(await page.getByRole('button', { name: 'Install and start' }).isDisabled());
});

test('the console refuses a wrong token, then signs in by keyboard and answers status', async () => {
  await page.goto(base + '/web/');
  await page.getByLabel('Access token').fill('not-the-token');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('Wrong token').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('installer-server.token')), null);

  // Keyboard alone: Tab to the token field, type, Enter.
  const token = fs.readFileSync(path.join(dir, 'installer.token'), 'utf8').replace(/\n/g, '');
  await page.goto(base + '/web/');
  let focused = '';
  for (let i = 0; i < 10 && focused !== 'token'; i++) {
    await page.keyboard.press('Tab');
    focused = await page.evaluate(() => document.activeElement.name || '');
  }
  assert.equal(focused, 'token');
  await page.keyboard.type(token);
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Background output' }).waitFor();

  const status = page.locator('form[data-action="status"]');
  await status.getByRole('button', { name: 'Status' }).click();
  await status.locator('pre.lines').getByText('web 1.0.0 running').waitFor();
  assert.match(await status.locator('.verdict').textContent(), /Done\..*code 100000/);
});

test('a background pull shows its output live in the console', async () => {
  const pull = page.locator('form[data-action="downloadImage"]');
  await pull.getByRole('button', { name: 'Pull images' }).click();
  await pull.locator('.verdict.ok').waitFor();
  await page.waitForFunction(
    () => {
      const text = document.querySelector('pre.output').textContent;
      return text.includes('pulling web') && !text.includes('pulled db');
    },
    null,
    { timeout: 30000 },
  );
  await shot('console');
  await page.setViewportSize(PHONE);
  await shot('console-phone');
  await page.setViewportSize(DESKTOP);
  await page.waitForFunction(
    () => document.querySelector('pre.output').textContent.includes('pulled db'),
    null,
    { timeout: 30000 },
  );
  const state = page.locator('.background .runstate');
  await page.locator('.background .runstate[data-state="succeeded"]').waitFor({ timeout: 30000 });
  assert.match(await state.textContent(), /Succeeded: exit code 0, took/);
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
    await startAccepted(
      page.locator('form[data-action="downloadLatestImage"]'),
      'Pull latest images',
    );
    await page.locator('.background .runtitle', { hasText: 'Pull latest images' }).waitFor();
    await page.locator('.background .runstate[data-state="succeeded"]').waitFor({ timeout: 30000 });
    assert.ok(cut);
    assert.deepEqual(resumedAfter, ['0']);
    assert.equal(
      await page.locator('pre.output').textContent(),
      ['web', 'api', 'db'].map((s) => `pulling ${s} latest\npulled ${s}`).join('\n'),
    );
  } finally {
    await page.unroute('**/runs/*/output');
  }
});

// Clicks a background action's button until the daemon accepts it: the run before may still
// count as running for about a second after its record has ended.
async function startAccepted(form, name) {
  for (let i = 0; i < 20; i++) {
    await form.getByRole('button', { name }).click();
    await form.locator('.verdict').waitFor();
    const text = await form.locator('.verdict').textContent();
    if (!text.startsWith('✕ Refused')) return;
    await new Promise((r) => setTimeout(r, 500));
  }
  throw new Error(name + ' stayed refused');
}

async function failedRunId() {
  await page.locator('.background .runstate[data-state="failed"]').waitFor({ timeout: 30000 });
  assert.match(
    await page.locator('.background .runstate').textContent(),
    /^✕ Failed: exit code 3, took/,
  );
  return /run ([0-9a-f]{16})$/.exec(await page.locator('.background .runtitle').textContent())[1];
}

test('a failed start shows its exit code, and the same output twice is two runs', async () => {
  fs.writeFileSync(path.join(dir, 'demo-state', 'start-fails'), '');
  try {
    const start = page.locator('form[data-action="start"]');
    await startAccepted(start, 'Start all');
    const firstId = await failedRunId();
    assert.match(await start.locator('.runstate').textContent(), /Failed: exit code 3/);
    assert.match(await start.locator('.verdict').textContent(), /daemon reply code 100000/);
    assert.match(await page.locator('pre.output').textContent(), /db did not come up/);
    await page.locator('.background').scrollIntoViewIfNeeded();
    await shot('console-failed-start');
    await page.setViewportSize(PHONE);
    await shot('console-failed-start-phone');
    await page.setViewportSize(DESKTOP);

    await page.locator('.background .runstate[data-state="failed"]').waitFor();
    await start.locator('.result').evaluate((n) => n.replaceChildren());
    await startAccepted(start, 'Start all');
    await page.waitForFunction(
      (id) => !document.querySelector('.background .runtitle').textContent.endsWith(id),
      firstId,
      { timeout: 30000 },
    );
    const secondId = await failedRunId();
    assert.notEqual(secondId, firstId);

    // Both runs are in the history, failed with their exit code; read-only checks only on ask.
    const history = page.locator('section.history');
    await history.getByRole('button', { name: 'Refresh' }).click();
    for (const id of [firstId, secondId]) {
      const row = history.locator(`tr[data-run="${id}"]`);
      await row.waitFor();
      assert.match(await row.textContent(), /failed, exit code 3/);
    }
    assert.equal(await history.locator('tr', { hasText: 'status' }).count(), 0);
    await history.getByLabel('Show read-only checks').check();
    assert.ok((await history.locator('tr', { hasText: 'status' }).count()) > 0);
    await history.scrollIntoViewIfNeeded();
    await shot('history');
    await page.setViewportSize(PHONE);
    await shot('history-phone');
    await page.setViewportSize(DESKTOP);
  } finally {
    fs.rmSync(path.join(dir, 'demo-state', 'start-fails'), { force: true });
  }
});

test('a run in the history can be viewed again and its output downloaded', async () => {
  const history = page.locator('section.history');
  await history.getByRole('button', { name: 'Refresh' }).click();
  const row = history.locator('tr', { hasText: 'downloadImage' }).first();
  const id = await row.getAttribute('data-run');
  await row.getByRole('button', { name: 'View' }).click();
  await page.locator('.background .runtitle', { hasText: id }).waitFor();
  await page.locator('.background .runstate[data-state="succeeded"]').waitFor();
  const shown = await page.locator('pre.output').textContent();
  assert.match(shown, /^pulling web latest\n/);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    row.getByRole('button', { name: 'Download' }).click(),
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
    await startAccepted(page.locator('form[data-action="downloadImage"]'), 'Pull images');
    await page.getByText('Live output unavailable: polling').waitFor({ timeout: 10000 });
    await page.locator('.background .runstate[data-state="succeeded"]').waitFor({ timeout: 30000 });
    await page.waitForFunction(
      () => document.querySelector('pre.output').textContent.includes('pulled db'),
      null,
      { timeout: 10000 },
    );
  } finally {
    await page.unroute('**/runs/*/output');
  }
});

test('leaving the console cancels its live following: no request after the page is left', async () => {
  await startAccepted(page.locator('form[data-action="downloadImage"]'), 'Pull images');
  await page.locator('.background .runstate[data-state="running"]').waitFor();
  await page.getByRole('link', { name: 'First installation' }).click();
  await page.waitForURL(base + '/web/setUrl');
  const seen = requests.length;
  // Long enough for the pull to end, which a follower still running would act on by asking
  // for the history.
  await new Promise((r) => setTimeout(r, 5000));
  const later = requests
    .slice(seen)
    .map((r) => new URL(r.url).pathname)
    .filter((p) => p.startsWith('/runs') || p === '/installer');
  assert.deepEqual(later, []);
  await page.goto(base + '/web/');
  await page.getByRole('heading', { name: 'Background output' }).waitFor();
});

test('the log form refuses a line count without a service, which would shift into its place', async () => {
  const log = page.locator('form[data-action="log"]');
  const sent = () => requests.filter((r) => new URLSearchParams(r.body).get('action') === 'log');
  const before = sent().length;
  await log.getByLabel('Lines').fill('5');
  await log.getByRole('button', { name: 'Show log' }).click();
  await log.getByRole('alert').getByText('needs').waitFor();
  assert.equal(sent().length, before);

  await log.getByLabel('Service (optional)').fill('web');
  await log.getByRole('button', { name: 'Show log' }).click();
  await log.locator('pre.lines').getByText('web log line 5').waitFor();
  assert.equal(new URLSearchParams(sent().at(-1).body).get('logcount'), '5');
});

test('text from the daemon is shown as text, never as markup', async () => {
  const install = page.locator('form[data-action="install"]');
  const addr = '<img src=x onerror="window.injected=1">host.test';
  await install.getByLabel('Access address').fill(addr);
  await install.getByRole('button', { name: 'Install' }).click();
  await install.locator('.verdict').waitFor();
  assert.equal(
    await install.locator('pre.lines').textContent(),
    'Installation in progress, address: ' + addr,
  );
  assert.equal(await install.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
});

test('the console log downloads as a file', async () => {
  const form = page.locator('form[data-action="consoleLog"]');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    form.getByRole('button', { name: 'Download console log' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^file_\d{14}\.json$/);
  const body = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.equal(body.code, 100000);
});

test('the token travels only in POST bodies, never in a URL', () => {
  const token = fs.readFileSync(path.join(dir, 'installer.token'), 'utf8').trim();
  const toInstaller = requests.filter((r) => new URL(r.url).pathname === '/installer');
  assert.ok(toInstaller.length > 0);
  for (const r of requests) {
    assert.ok(!r.url.includes(token), 'token in ' + r.url);
    assert.ok(!/[?&]token=/.test(r.url), 'token field in ' + r.url);
  }
  for (const r of toInstaller) {
    assert.equal(r.method, 'POST');
    assert.ok(new URLSearchParams(r.body).has('token'), 'no token in the body of ' + r.url);
  }
  // The console sends the token in a header; the first installation has none to send.
  const toRuns = requests.filter((r) => new URL(r.url).pathname.startsWith('/runs'));
  for (const from of ['/web/', '/web/init']) {
    assert.ok(
      toRuns.some((r) => r.from === from),
      'no runs read from ' + from,
    );
  }
  for (const r of toRuns) {
    assert.equal(
      r.headers.authorization,
      r.from === '/web/init' ? undefined : 'Bearer ' + token,
      'the token header on ' + r.url + ' from ' + r.from,
    );
  }
});
