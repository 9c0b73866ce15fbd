// Small helpers for building elements without inline markup or styles.

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k in el && !k.startsWith('aria') && k !== 'role') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
}

// A short message at the bottom of the screen, read out by screen readers.
let toastTimer = 0;
export function toast(text, kind = 'info') {
  let box = document.getElementById('toast');
  if (!box) {
    box = h('div', { id: 'toast', class: 'toast', role: 'status', 'aria-live': 'polite' });
    document.body.append(box);
  }
  box.textContent = text;
  box.className = 'toast show ' + kind;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.className = 'toast'; }, 4000);
}

// A modal question. Resolves to the form's values (an object, possibly
// empty) on confirm and to null on cancel.
export function ask({ title, message, ok, danger = false, fields = [], cancel }) {
  return new Promise((resolve) => {
    const inputs = fields.map((f) => h('input', { type: f.type || 'text', name: f.name, autocomplete: 'off', 'aria-label': f.label, placeholder: f.label }));
    const err = h('p', { class: 'dialog-error', role: 'alert' });
    const dlg = h('dialog', { class: 'dialog', 'aria-label': title },
      h('form', { method: 'dialog' },
        h('h2', { text: title }),
        message ? h('p', { text: message }) : null,
        ...inputs.map((i) => h('label', { class: 'field' }, i)),
        err,
        h('div', { class: 'dialog-actions' },
          h('button', { type: 'button', class: 'btn', value: 'cancel', text: cancel, onclick: () => dlg.close('cancel') }),
          h('button', { type: 'submit', class: danger ? 'btn danger' : 'btn primary', value: 'ok', text: ok }))));
    dlg.addEventListener('close', () => {
      const values = {};
      for (const i of inputs) values[i.name] = i.value;
      dlg.remove();
      resolve(dlg.returnValue === 'ok' ? values : null);
    });
    document.body.append(dlg);
    dlg.showModal();
    (inputs[0] || dlg.querySelector('button[type=submit]')).focus();
  });
}

export function formatBytes(n) {
  if (!(n > 0)) return '0 B';
  const u = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n : n.toFixed(n < 10 ? 1 : 0)) + ' ' + u[i];
}
