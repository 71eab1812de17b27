// The console's actions, in groups: a button that runs an action at once, or opens its small
// form when it takes values. What an action starts opens in the run panel.
import { clear, el, field, saveBlob } from './dom.js';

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

export function actionsSection(authed, panel) {
  return el(
    'section',
    { class: 'actions', 'aria-labelledby': 'actions-title' },
    el('h2', { id: 'actions-title', class: 'sr' }, 'Actions'),
    GROUPS.map((g) => actionGroup(g, authed, panel)),
  );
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
