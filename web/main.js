// The shell: sign-in, the navigation and the views behind it.

import { h, clear, toast } from './dom.js';
import { currentUser, login, signOut, onSession } from './api.js';
import { t, lang } from './i18n.js';
import { timelineView } from './timeline.js';

document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
const app = document.getElementById('app');
let view = null;

const routes = {
  '': () => timelineView({ trash: false }),
  trash: () => timelineView({ trash: true }),
  devices: async () => (await import('./devices.js')).devicesView(),
  upload: async () => (await import('./upload.js')).uploadView(),
};

function loginView() {
  const user = h('input', { id: 'login-user', name: 'username', autocomplete: 'username', required: true, autocapitalize: 'off', spellcheck: false });
  const pass = h('input', { id: 'login-pass', name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const err = h('p', { class: 'form-error', role: 'alert' });
  const btn = h('button', { class: 'btn primary wide', type: 'submit', text: t('signIn') });
  if (sessionStorage.getItem('kestrum.expired') === '1') err.textContent = t('sessionEnded');
  const form = h('form', { class: 'login-card', onsubmit: async (e) => {
    e.preventDefault();
    err.textContent = '';
    btn.disabled = true;
    btn.textContent = t('signingIn');
    try {
      await login(user.value, pass.value);
      sessionStorage.removeItem('kestrum.expired');
    } catch (ex) {
      err.textContent = ex.status ? ex.message : t('network');
      btn.disabled = false;
      btn.textContent = t('signIn');
      pass.select();
    }
  } },
  h('div', { class: 'brand big' }, h('img', { src: '/app/icon.svg', alt: '' }), h('span', { text: 'Kestrum' })),
  h('label', { class: 'field', for: 'login-user' }, h('span', { text: t('username') })), user,
  h('label', { class: 'field', for: 'login-pass' }, h('span', { text: t('password') })), pass,
  err, btn);
  return h('main', { class: 'login' }, form);
}

function shell() {
  const links = [['', 'timeline', '▦'], ['upload', 'upload', '⇪'], ['trash', 'trash', '♺'], ['devices', 'devices', '▭']];
  const nav = h('nav', { class: 'nav', 'aria-label': t('mainNav') },
    ...links.map(([r, k, icon]) => h('a', { href: '#/' + r, 'data-route': r }, h('span', { class: 'icon', 'aria-hidden': 'true', text: icon }), h('span', { class: 'label', text: t(k) }))));
  const who = h('span', { class: 'who', text: currentUser() ? currentUser().username : '' });
  const out = h('button', { class: 'btn ghost', type: 'button', text: t('signOut'), onclick: () => signOut() });
  const header = h('header', { class: 'topbar' }, h('a', { class: 'brand', href: '#/' }, h('img', { src: '/app/icon.svg', alt: '' }), h('span', { text: 'Kestrum' })), nav, h('span', { class: 'grow' }), who, out);
  const main = h('main', { class: 'content', id: 'content' });
  return { el: h('div', { class: 'shell' }, header, main), nav, main };
}

let frame = null;
async function route() {
  if (!currentUser()) {
    if (view && view.destroy) view.destroy();
    view = null;
    frame = null;
    clear(app);
    app.append(loginView());
    document.getElementById('login-user').focus();
    return;
  }
  if (!frame) {
    frame = shell();
    clear(app);
    app.append(frame.el);
  }
  const name = location.hash.replace(/^#\/?/, '').split('/')[0];
  const make = routes[name] || routes[''];
  for (const a of frame.nav.querySelectorAll('a')) {
    if (a.dataset.route === (routes[name] ? name : '')) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  if (view && view.destroy) view.destroy();
  view = null;
  try {
    const v = await make();
    view = v;
    clear(frame.main);
    frame.main.append(v.el);
    document.title = 'Kestrum · ' + t(name && routes[name] ? name : 'timeline');
  } catch (e) {
    toast(e.message || t('network'), 'error');
  }
}

window.addEventListener('hashchange', route);
let signedIn = !!currentUser();
onSession((s) => {
  // A refreshed token changes nothing on screen; signing in or out does.
  if (!!s !== signedIn) { signedIn = !!s; route(); }
});
route();
