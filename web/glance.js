// The header's glance, fed by the same records as the activity list.
import { clear, el, every } from './dom.js';
import { PAGE } from './activity.js';
import { resultWords, timeEl } from './runs.js';

// The header's status at a glance, from the records: what runs in the background, and when the
// last status and health check ran and how they ended.
export function glanceBar(api) {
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
