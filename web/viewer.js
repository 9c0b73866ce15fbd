// One asset at a time: the original (or its thumbnail until the original
// arrives), a video that plays and seeks, its details, and what can be done
// with it. Arrow keys and swipes move through the grid's order.

import { h, clear, ask, toast, formatBytes } from './dom.js';
import { call, fileURL, accessToken } from './api.js';
import { t, lang } from './i18n.js';

// What browsers show in an <img>; other photos (HEIC above all) are shown
// by their thumbnail.
const SHOWABLE = /\.(jpe?g|png|gif|webp|avif|bmp|svg)$/i;

function iconBtn(label, text, onclick, extra = {}) {
  return h('button', { class: 'btn', type: 'button', 'aria-label': label, title: label, onclick, ...extra },
    h('span', { 'aria-hidden': 'true', text }), h('span', { class: 'label', 'aria-hidden': 'true', text: label }));
}

// "2024-05-01T08:30:00+08:00" as the clock read where it was taken.
export function localTime(rfc) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d)/.exec(rfc || '');
  if (!m) return rfc || '';
  if (lang === 'en') {
    const d = new Date(Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5]));
    return d.toLocaleString('en', { dateStyle: 'medium', timeStyle: 'short', timeZone: 'UTC' });
  }
  return `${m[1]}年${+m[2]}月${+m[3]}日 ${m[4]}:${m[5]}`;
}

export function openViewer({ grid, index, trash }) {
  const opener = document.activeElement;
  let g = index;
  let item = null;
  let showInfo = window.innerWidth > 900;

  const title = h('strong');
  const when = h('small');
  const likeBtn = iconBtn(t('like'), '♥', like, { 'aria-pressed': 'false' });
  const closeBtn = iconBtn(t('close'), '✕', close);
  const infoBtn = iconBtn(t('info'), 'i', () => { showInfo = !showInfo; info.hidden = !showInfo; infoBtn.setAttribute('aria-pressed', String(showInfo)); }, { 'aria-pressed': String(showInfo) });
  const actions = trash
    ? [iconBtn(t('restore'), '↺', restore), iconBtn(t('deleteForever'), '✖', deleteForever, { class: 'btn danger' })]
    : [likeBtn, iconBtn(t('moveToTrash'), '♺', moveToTrash)];
  const download = iconBtn(t('download'), '⤓', downloadOriginal);
  const bar = h('div', { class: 'viewer-bar' }, closeBtn, h('div', { class: 'viewer-title grow' }, title, when), ...actions, download, infoBtn);
  const stage = h('div', { class: 'viewer-stage' });
  const prev = h('button', { class: 'nav-btn prev', type: 'button', 'aria-label': t('previous'), text: '‹', onclick: () => go(-1) });
  const next = h('button', { class: 'nav-btn next', type: 'button', 'aria-label': t('next'), text: '›', onclick: () => go(1) });
  const info = h('aside', { class: 'info', 'aria-label': t('info'), hidden: !showInfo });
  const root = h('div', { class: 'viewer', role: 'dialog', 'aria-modal': 'true', 'aria-label': t('timeline') },
    bar, h('div', { class: 'viewer-main' }, stage, info));
  stage.append(prev, next);

  root.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); close(); return; }
    if (e.target.tagName === 'VIDEO' || e.target.tagName === 'INPUT') return;
    if (e.key === 'ArrowLeft') { e.preventDefault(); go(-1); }
    else if (e.key === 'ArrowRight') { e.preventDefault(); go(1); }
    else if (e.key === 'Tab') trap(e);
  });
  // Swipe left or right on touch screens.
  let x0 = null, y0 = 0;
  stage.addEventListener('pointerdown', (e) => { if (e.pointerType !== 'mouse') { x0 = e.clientX; y0 = e.clientY; } });
  stage.addEventListener('pointerup', (e) => {
    if (x0 === null) return;
    const dx = e.clientX - x0, dy = e.clientY - y0;
    x0 = null;
    if (Math.abs(dx) > 50 && Math.abs(dx) > 1.5 * Math.abs(dy)) go(dx < 0 ? 1 : -1);
  });

  function trap(e) {
    const f = [...root.querySelectorAll('button:not([disabled]), video[controls]')].filter((el) => el.offsetParent !== null);
    if (!f.length) return;
    if (e.shiftKey && document.activeElement === f[0]) { e.preventDefault(); f[f.length - 1].focus(); }
    else if (!e.shiftKey && document.activeElement === f[f.length - 1]) { e.preventDefault(); f[0].focus(); }
  }

  async function show(at) {
    g = at;
    const mine = g;
    item = await grid.itemAt(g).catch(() => null);
    if (mine !== g) return;
    for (const el of [...stage.children]) if (el !== prev && el !== next) el.remove();
    prev.disabled = g <= 0;
    next.disabled = g >= grid.total - 1;
    if (!item) { title.textContent = t('loading'); return; }
    root.setAttribute('aria-label', item.filename);
    title.textContent = item.filename;
    when.textContent = localTime(item.captured_at);
    likeBtn.setAttribute('aria-pressed', String(!!item.is_liked));
    download.disabled = !item.has_original;
    const thumb = item.thumbnail_url ? fileURL(item.thumbnail_url) : '';
    if (item.media_type === 'video' && item.has_original) {
      const v = h('video', { controls: true, playsInline: true, preload: 'metadata', poster: thumb, src: fileURL(item.original_url) });
      // Seeking asks for byte ranges with the token in the link; once the
      // token has been refreshed, the link is signed anew where it stopped.
      const shown = item;
      v.addEventListener('error', () => {
        if (shown !== item || v.src.endsWith(encodeURIComponent(accessToken()))) return;
        const at = v.currentTime, playing = !v.paused;
        v.src = fileURL(shown.original_url);
        v.currentTime = at;
        if (playing) v.play().catch(() => {});
      });
      stage.prepend(v);
    } else if (item.has_original && SHOWABLE.test(item.filename)) {
      const low = h('img', { src: thumb, alt: '', class: 'under' });
      const full = h('img', { alt: item.filename, src: fileURL(item.original_url) });
      full.addEventListener('load', () => low.remove());
      stage.prepend(low, full);
    } else {
      stage.prepend(h('img', { src: thumb, alt: item.filename }));
      if (!item.has_original) stage.append(h('p', { class: 'viewer-note', text: t('noOriginal') }));
    }
    fillInfo();
    grid.reveal(g);
  }

  function fillInfo() {
    clear(info);
    const place = [item.address, item.city, item.province, item.country].filter(Boolean).join(', ');
    const rows = [
      [t('file'), item.filename],
      [t('captured'), localTime(item.captured_at) + ' (' + (item.captured_at || '').slice(19) + ')'],
      [t('place'), place || (item.latitude != null ? `${item.latitude.toFixed(5)}, ${(item.longitude ?? 0).toFixed(5)}` : '—')],
      [t('size'), formatBytes(item.file_size)],
      [t('dimensions'), item.width && item.height ? `${item.width} × ${item.height}` : '—'],
      item.media_type === 'video' ? [t('duration'), (item.duration || 0).toFixed(1) + ' s'] : null,
      [t('device'), item.device_name || item.device_id],
    ].filter(Boolean);
    info.append(h('dl', {}, ...rows.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })])));
  }

  function go(d) {
    const to = g + d;
    if (to >= 0 && to < grid.total) show(to);
  }

  async function like() {
    if (!item) return;
    const want = !item.is_liked;
    try {
      await call('PUT', `/api/v1/media/${encodeURIComponent(item.id)}/like`, { liked: want });
      item.is_liked = want;
      likeBtn.setAttribute('aria-pressed', String(want));
      grid.refreshItem(item);
    } catch (e) { toast(e.message || t('network'), 'error'); }
  }

  // After a change that takes the asset out of this view: the grid is
  // counted again and the viewer shows what now sits at the same place.
  async function removed(message) {
    toast(message);
    await grid.reload();
    if (grid.total === 0) return close();
    show(Math.min(g, grid.total - 1));
  }

  async function setTrashed(on, message) {
    if (!item) return;
    try {
      await call('PUT', `/api/v1/media/${encodeURIComponent(item.id)}/trash`, { trashed: on });
      await removed(message);
    } catch (e) { toast(e.message || t('network'), 'error'); }
  }
  function moveToTrash() { return setTrashed(true, t('trashed')); }
  function restore() { return setTrashed(false, t('restored')); }

  async function deleteForever() {
    if (!item) return;
    if (!(await ask({ title: t('deleteForeverQ', item.filename), message: t('deleteForeverMsg'), ok: t('confirmDelete'), cancel: t('cancel'), danger: true }))) return;
    try {
      await call('DELETE', `/api/v1/media/${encodeURIComponent(item.id)}`);
      await removed(t('deleted'));
    } catch (e) { toast(e.message || t('network'), 'error'); }
  }

  function downloadOriginal() {
    if (!item || !item.has_original) return;
    const a = h('a', { href: fileURL(item.original_url), download: item.filename });
    document.body.append(a);
    a.click();
    a.remove();
  }

  function close() {
    for (const v of root.querySelectorAll('video')) v.pause();
    root.remove();
    document.removeEventListener('focusin', keepFocus);
    grid.focusIndex(Math.min(g, grid.total - 1));
    if (!root.isConnected && opener && opener.isConnected && document.activeElement === document.body) opener.focus();
  }
  function keepFocus(e) { if (!root.contains(e.target) && !document.querySelector('dialog[open]')) closeBtn.focus(); }

  document.body.append(root);
  document.addEventListener('focusin', keepFocus);
  closeBtn.focus();
  show(g);
}
