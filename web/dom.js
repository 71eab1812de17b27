// DOM helpers. Every text goes in as a text node, never as markup.

export function el(tag, attrs, ...children) {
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

export function append(node, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export function clear(node, ...children) {
  node.replaceChildren();
  return append(node, children);
}

// Resolves after ms, or rejects at once when the view's signal aborts.
export function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(signal.reason);
      return;
    }
    const t = setTimeout(() => {
      if (signal) signal.removeEventListener('abort', stop);
      resolve();
    }, ms);
    const stop = () => {
      clearTimeout(t);
      reject(signal.reason);
    };
    if (signal) signal.addEventListener('abort', stop, { once: true });
  });
}

// Calls fn every ms until the signal aborts; returns a function that stops it sooner.
export function every(ms, fn, signal) {
  const t = setInterval(fn, ms);
  const stop = () => clearInterval(t);
  if (signal) signal.addEventListener('abort', stop, { once: true });
  return stop;
}

export function field(name, label, opts) {
  const o = opts || {};
  const id = 'f-' + (o.prefix || '') + name;
  return el(
    'div',
    { class: 'field' },
    el('label', { for: id }, label),
    el('input', {
      id,
      name,
      type: o.type || 'text',
      value: o.value || '',
      required: !!o.required,
      autocomplete: o.autocomplete || 'off',
      spellcheck: 'false',
      min: o.min,
      placeholder: o.placeholder,
      inputmode: o.inputmode,
    }),
    o.help ? el('p', { class: 'help' }, o.help) : null,
  );
}

export function saveBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: filename, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export function mark(ok) {
  return el('span', { class: 'mark', 'aria-hidden': 'true' }, ok ? '✓' : '✕');
}
