// The daemon's API: the action endpoints (form-encoded POSTs, so the token stays in the body)
// and the runs API (the token in the Authorization header). Never a token in a URL.

export const CODE = {
  OK: 100000,
  BUSY: 100001,
  FIRST_CLOSED: 999998,
  WRONG_TOKEN: 999999,
};

export const CODE_TEXT = {
  [CODE.OK]: 'Done.',
  [CODE.BUSY]: 'Refused: a background run is still going. Wait until it ends, or watch its output.',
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
  999997:
    'The installation stage file holds an unknown value: fix or delete installer.stage ' +
    "in the daemon's state folder.",
  [CODE.FIRST_CLOSED]:
    'The first installation is finished: day-to-day operation goes through ' + 'the console.',
  [CODE.WRONG_TOKEN]:
    "Wrong token: copy it from the file installer.token in the daemon's " + 'state folder.',
};

export function describe(reply) {
  if (reply.error) return reply.error;
  return CODE_TEXT[reply.code] || 'Unknown reply code ' + reply.code + '.';
}

export const isOk = (reply) => reply.code === CODE.OK;

// The page's folder (/web/ unless a proxy mounts it elsewhere) and the daemon's root.
// A run's page (runs/ID) sets its base to the page's folder, so the document's base is used.
export const base = new URL('.', document.baseURI).pathname;
// With its query: the runs API takes limit, before and action there.
export const endpoint = (name) => {
  const url = new URL('../' + name, location.origin + base);
  return url.pathname + url.search;
};

const aborted = (signal) => ({ error: 'Cancelled.', aborted: true, signal });

// The first installation's setup code, which a daemon may ask of a page opened from another
// host: kept for this tab only, and sent in a header, never in a URL.
const SETUP_CODE_KEY = 'installer-server.setup-code';
export const setupCode = () => sessionStorage.getItem(SETUP_CODE_KEY) || '';
export const saveSetupCode = (code) => sessionStorage.setItem(SETUP_CODE_KEY, code);

// One action call. The reply carries runId when the daemon started a run for it. A refusal for
// want of the setup code carries setupCode: the file that holds it, and whether one was sent.
export async function call(name, values, signal, headers) {
  let res;
  try {
    res = await fetch(endpoint(name), {
      method: 'POST',
      headers: Object.assign({ 'Content-Type': 'application/x-www-form-urlencoded' }, headers),
      body: new URLSearchParams(values),
      cache: 'no-store',
      signal,
    });
  } catch {
    if (signal && signal.aborted) return aborted(signal);
    return { error: 'The daemon did not answer: is it running?' };
  }
  const runId = res.headers.get('X-Run-Id');
  try {
    const type = res.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) {
      const disposition = res.headers.get('Content-Disposition') || '';
      const m = /filename=([^;]+)/.exec(disposition);
      return {
        download: await res.blob(),
        filename: m ? m[1].trim() : 'console-log.json',
        runId,
      };
    }
    const text = await res.text();
    if (text === '') {
      return { error: 'The daemon gave no reply to this action (HTTP ' + res.status + ').', runId };
    }
    const reply = JSON.parse(text);
    if (res.status === 403 && typeof reply.setup_code_file === 'string') {
      const sent = Boolean(headers && headers['X-Setup-Code']);
      return { error: reply.error, setupCode: { file: reply.setup_code_file, wrong: sent } };
    }
    if (typeof reply.code !== 'number' || !Array.isArray(reply.message)) throw new Error();
    reply.runId = runId;
    return reply;
  } catch {
    if (signal && signal.aborted) return aborted(signal);
    return { error: 'Unexpected reply (HTTP ' + res.status + ').', runId };
  }
}

export const first = (action, extra, signal) =>
  call(
    'firstinstaller',
    Object.assign({ action }, extra),
    signal,
    setupCode() ? { 'X-Setup-Code': setupCode() } : {},
  );

// The runs API with one token, or none: the daemon lets the first installation's own runs be
// read without one while that installation is open. Each method resolves to a value or throws
// an Error whose message is fit for the page.
export function runsApi(token, signal) {
  // Without a token, the first installation's setup code opens its own runs, when the daemon
  // asks for one.
  const headers = (more) =>
    Object.assign(
      token
        ? { Authorization: 'Bearer ' + token }
        : setupCode()
          ? { 'X-Setup-Code': setupCode() }
          : {},
      more,
    );
  // An event stream, resuming after event `after` when given; the caller reads the response.
  const eventStream = (path, after) =>
    fetch(endpoint(path), {
      headers: headers(
        Object.assign(
          { Accept: 'text/event-stream' },
          after === undefined || after === null ? {} : { 'Last-Event-ID': String(after) },
        ),
      ),
      cache: 'no-store',
      signal,
    });
  async function get(path, accept) {
    let res;
    try {
      res = await fetch(endpoint(path), {
        headers: headers(accept ? { Accept: accept } : {}),
        cache: 'no-store',
        signal,
      });
    } catch (e) {
      if (signal && signal.aborted) throw e;
      throw new Error('The daemon did not answer: is it running?');
    }
    if (!res.ok) {
      let why = 'HTTP ' + res.status;
      try {
        why = (await res.json()).error || why;
      } catch {
        /* not JSON */
      }
      const err = new Error('The daemon refused: ' + why + '.');
      err.status = res.status;
      throw err;
    }
    return res;
  }
  return {
    signal,
    token,
    record: async (id) => (await get('runs/' + encodeURIComponent(id))).json(),
    list: async (limit) => (await (await get('runs?limit=' + (limit || 50))).json()).runs,
    // A page of the list: query holds limit, before, action.
    page: async (query) => (await (await get('runs?' + new URLSearchParams(query))).json()).runs,
    // What the token may do: 'operator' or 'read-only' (an older daemon says nothing: operator).
    access: async () => (await get('runs?limit=1')).headers.get('X-Token-Access') || 'operator',
    // Asks the daemon to end a running run; resolves to { status, record | error }.
    cancel: async (id) => {
      let res;
      try {
        res = await fetch(endpoint('runs/' + encodeURIComponent(id) + '/cancel'), {
          method: 'POST',
          headers: headers({}),
          cache: 'no-store',
          signal,
        });
      } catch (e) {
        if (signal && signal.aborted) throw e;
        throw new Error('The daemon did not answer: is it running?');
      }
      let body = {};
      try {
        body = await res.json();
      } catch {
        /* not JSON */
      }
      return { status: res.status, body };
    },
    // The runs-list event stream, resuming after event `after` when given.
    listStream: (after) => eventStream('runs', after),
    output: async (id) => (await get('runs/' + encodeURIComponent(id) + '/output')).text(),
    outputBlob: async (id) => (await get('runs/' + encodeURIComponent(id) + '/output')).blob(),
    // The event stream of a run's output, resuming after line `after` (an index) when given.
    stream: (id, after) => eventStream('runs/' + encodeURIComponent(id) + '/output', after),
  };
}
