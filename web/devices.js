// The user's devices, with the number of assets each holds, and deleting a
// device with everything it sent.

import { h, clear, ask, toast } from './dom.js';
import { call } from './api.js';
import { t, count } from './i18n.js';
import { browserDeviceId, forgetBrowserDevice } from './upload_state.js';

export function devicesView() {
  const list = h('div', { class: 'cards' });
  const root = h('section', { class: 'view scroll' }, h('h1', { class: 'view-title', text: t('deviceList') }), h('p'), list);

  async function load() {
    const [devices, live, trashed] = await Promise.all([
      call('GET', '/api/v1/devices'),
      call('GET', '/api/v1/media/meta'),
      call('GET', '/api/v1/media/meta?trashed=true'),
    ]);
    const counts = new Map();
    for (const m of [live, trashed]) for (const d of m.device_counts || []) counts.set(d.device_id, (counts.get(d.device_id) || 0) + d.count);
    clear(list);
    if (!devices.length) list.append(h('p', { class: 'meta', text: t('noDevices') }));
    const mine = browserDeviceId();
    for (const d of devices) {
      const n = counts.get(d.id) || 0;
      const name = d.name || d.id;
      list.append(h('article', { class: 'card' },
        h('h2', { text: name + (d.id === mine ? ` (${t('thisBrowser')})` : '') }),
        h('span', { class: 'meta', text: `${d.platform} · ${t('items', count(n))}` }),
        h('span', { class: 'meta', text: t('added', new Date(d.created_at).toLocaleDateString()) }),
        h('button', { class: 'btn danger', type: 'button', text: t('deleteDevice'), 'aria-label': `${t('deleteDevice')} ${name}`, onclick: () => remove(d, name, n) })));
    }
  }

  async function remove(d, name, n) {
    if (!(await ask({ title: t('deleteDeviceQ', name), message: t('deleteDeviceMsg', count(n)), ok: t('confirmDelete'), cancel: t('cancel'), danger: true }))) return;
    let password = null;
    for (;;) {
      try {
        await call('DELETE', '/api/v1/devices/' + encodeURIComponent(d.id), undefined, password === null ? {} : { 'X-Delete-Password': password });
        break;
      } catch (e) {
        if (e.status !== 403) { toast(e.message || t('network'), 'error'); return; }
        // The server wants the deletion password (or another one).
        const got = await ask({ title: t('deleteDeviceQ', name), message: password === null ? t('passwordNeeded') : e.message, ok: t('confirmDelete'), cancel: t('cancel'), danger: true,
          fields: [{ name: 'password', type: 'password', label: t('deletePassword') }] });
        if (!got) return;
        password = got.password;
      }
    }
    if (d.id === browserDeviceId()) forgetBrowserDevice();
    toast(t('deviceDeleted'));
    load();
  }

  load().catch((e) => toast(e.message || t('network'), 'error'));
  return { el: root };
}
