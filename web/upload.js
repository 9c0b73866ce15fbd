// Uploads from the browser, which registers as a device of its own: the
// sync check by an external id made from the file's name, size and
// modification time; a thumbnail drawn here; the record; the original in
// chunks, several at once, each with its digest; a finalize that states
// the file's digest. An interrupted upload resumes from the server's chunk
// inventory when the same file is chosen again.

import { h, formatBytes } from './dom.js';
import { call, ApiError, accessToken, refresh } from './api.js';
import { t, count } from './i18n.js';
import { Sha256, hex, base64 } from './sha256.js';
import { readExif, rfc3339Local, rfc3339 } from './exif.js';
import { browserDeviceId, setBrowserDevice, forgetBrowserDevice, openUpload, rememberUpload } from './upload_state.js';

const CHUNK = 4 << 20; // well under the server's default chunk limit (10 MiB)
const FILES_AT_ONCE = 2;
const CHUNKS_AT_ONCE = 3;
const SLICE = 256 << 10; // hashed between yields, so no task holds the page long
const VIDEO = /\.(mp4|mov|m4v|avi|mkv|webm|3gp|mts)$/i;
const PHOTO = /\.(jpe?g|png|gif|webp|heic|heif|avif|bmp|tiff?|dng)$/i;

// The queue outlives the view: uploads go on while the person browses.
const queue = [];
let running = 0;
let ui = null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const yieldNow = () => new Promise((r) => setTimeout(r, 0));

function kindOf(file) {
  if (file.type.startsWith('video/') || VIDEO.test(file.name)) return 'video';
  if (file.type.startsWith('image/') || PHOTO.test(file.name)) return 'photo';
  return '';
}

function row(e) {
  e.img = h('img', { alt: '' });
  e.stateEl = h('span', { class: 'state' });
  e.bar = h('progress', { max: 1, value: 0, 'aria-label': e.file.name });
  e.el = h('li', { class: 'file' }, e.img, h('span', { class: 'name', text: e.file.name, title: e.file.name }), e.stateEl, e.bar);
}

function set(e, state, detail) {
  e.state = state;
  e.stateEl.textContent = state === 'fail' ? `${t('st_fail')}: ${detail}` : t('st_' + state) + (state === 'up' ? ` ${Math.floor(100 * fraction(e))}%` : '');
  e.el.className = 'file' + (state === 'done' || state === 'have' ? ' done' : state === 'fail' ? ' failed' : '');
  if (state === 'done' || state === 'have') e.bar.value = 1;
  batch();
}

function fraction(e) {
  let b = e.sent;
  for (const v of e.partial.values()) b += v;
  return e.file.size ? Math.min(1, b / e.file.size) : 1;
}

function progress(e) {
  e.bar.value = fraction(e);
  if (e.state === 'up') e.stateEl.textContent = `${t('st_up')} ${Math.floor(100 * fraction(e))}%`;
  batch();
}

let batchQueued = false;
function batch() {
  if (batchQueued || !ui) return;
  batchQueued = true;
  requestAnimationFrame(() => {
    batchQueued = false;
    if (!ui) return;
    let total = 0, done = 0, files = 0;
    for (const e of queue) {
      if (e.state === 'fail') continue;
      total += e.file.size;
      if (e.state === 'done' || e.state === 'have') { done += e.file.size; files++; } else done += fraction(e) * e.file.size;
    }
    ui.bar.max = total || 1;
    ui.bar.value = done;
    ui.text.textContent = t('batch', count(files), count(queue.filter((e) => e.state !== 'fail').length), `${formatBytes(done)} / ${formatBytes(total)}`);
    ui.box.hidden = queue.length === 0;
  });
}

// The browser's own device, registered once per user.
let deviceP = null;
function ensureDevice() {
  if (browserDeviceId()) return Promise.resolve(browserDeviceId());
  if (!deviceP) {
    const ua = navigator.userAgentData;
    const brands = ua && ua.brands ? ua.brands.map((b) => b.brand).filter((b) => !/not.a.brand/i.test(b)) : [];
    const browser = brands.find((b) => b !== 'Chromium') || brands[0] ||
      (/Firefox\//.test(navigator.userAgent) ? 'Firefox' : /Safari\//.test(navigator.userAgent) && !/Chrome\//.test(navigator.userAgent) ? 'Safari' : 'Browser');
    const os = (ua && ua.platform) || navigator.platform || '';
    deviceP = call('POST', '/api/v1/devices', { name: [browser || 'Browser', os].filter(Boolean).join(' · '), platform: 'web' })
      .then((d) => { setBrowserDevice(d.id); return d.id; })
      .finally(() => { deviceP = null; });
  }
  return deviceP;
}

async function externalId(file) {
  const text = new TextEncoder().encode(`${file.name}\n${file.size}\n${file.lastModified}`);
  return hex(new Sha256().update(text).digest()).slice(0, 32);
}

async function syncCheck(ids) {
  for (let attempt = 0; ; attempt++) {
    const device = await ensureDevice();
    try {
      return { device, ...(await call('POST', '/api/v1/sync/check', { device_id: device, external_ids: ids })) };
    } catch (e) {
      // The device was deleted meanwhile: register anew.
      if (e.status === 403 && attempt === 0) { forgetBrowserDevice(); continue; }
      throw e;
    }
  }
}

export async function add(files) {
  const fresh = [];
  for (const file of files) {
    const e = { file, kind: kindOf(file), sent: 0, partial: new Map() };
    row(e);
    queue.push(e);
    if (ui) ui.list.append(e.el);
    if (!e.kind) set(e, 'fail', t('unsupported'));
    else { set(e, 'check'); fresh.push(e); }
  }
  try {
    for (const e of fresh) e.external = await externalId(e.file);
    for (let i = 0; i < fresh.length; i += 500) {
      const part = fresh.slice(i, i + 500);
      const r = await syncCheck(part.map((e) => e.external));
      const need = new Set(r.need_media);
      for (const e of part) {
        e.device = r.device;
        if (need.has(e.external)) { e.need = 'media'; set(e, 'wait'); }
        else if (r.need_original[e.external]) { e.need = 'original'; e.mediaId = r.need_original[e.external]; set(e, 'wait'); }
        else set(e, 'have');
      }
    }
  } catch (err) {
    for (const e of fresh) if (e.state === 'check') set(e, 'fail', err.message || t('network'));
  }
  pump();
}

function pump() {
  while (running < FILES_AT_ONCE) {
    const e = queue.find((x) => x.state === 'wait' && x.need);
    if (!e) break;
    running++;
    e.state = 'busy';
    handle(e).finally(() => { running--; pump(); });
  }
}

async function handle(e) {
  try {
    if (e.need === 'media') {
      set(e, 'thumb');
      const meta = await describe(e.file, e.kind);
      e.img.src = URL.createObjectURL(meta.thumb);
      set(e, 'reg');
      e.mediaId = await register(e, meta);
    }
    await uploadOriginal(e);
    set(e, 'done');
  } catch (err) {
    e.partial.clear();
    set(e, 'fail', err.message || t('network'));
  }
}

async function register(e, meta) {
  const f = new FormData();
  const fields = {
    external_id: e.external, device_id: e.device, media_type: e.kind, filename: e.file.name, mime_type: e.file.type,
    captured_at: meta.captured, width: meta.width, height: meta.height, duration: meta.duration, file_size: e.file.size,
    latitude: meta.latitude, longitude: meta.longitude,
  };
  for (const [k, v] of Object.entries(fields)) if (v !== undefined && v !== null && v !== '') f.append(k, String(v));
  f.append('thumbnail', meta.thumb, 'thumbnail.jpg');
  return (await call('POST', '/api/v1/media', f)).media_id;
}

// Thumbnail, size and capture time of a file, all made in the browser. A
// file the browser cannot draw (HEIC in most browsers) gets a tiny
// placeholder, which the server replaces from the original once it arrives.
async function describe(file, kind) {
  const exif = kind === 'photo' ? await readExif(file) : null;
  const out = {
    captured: exif && exif.local ? rfc3339Local(exif.local, exif.offset) : rfc3339(file.lastModified),
    latitude: exif && exif.latitude, longitude: exif && exif.longitude,
  };
  try {
    Object.assign(out, kind === 'video' ? await videoThumb(file) : await imageThumb(file));
  } catch {
    out.thumb = await jpeg(canvas(16, 16), null, 16, 16);
  }
  return out;
}

function canvas(w, h_) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h_;
  return c;
}

function jpeg(c, source, w, h_) {
  const g = c.getContext('2d');
  g.fillStyle = '#3a3f45';
  g.fillRect(0, 0, c.width, c.height);
  if (source) g.drawImage(source, 0, 0, w, h_);
  return new Promise((resolve, reject) => c.toBlob((b) => (b ? resolve(b) : reject(new Error('thumbnail'))), 'image/jpeg', 0.82));
}

function fit(w, h_) {
  const s = Math.min(1, 480 / Math.max(w, h_));
  return [Math.max(1, Math.round(w * s)), Math.max(1, Math.round(h_ * s))];
}

async function imageThumb(file) {
  const bmp = await createImageBitmap(file);
  const [w, h_] = fit(bmp.width, bmp.height);
  const thumb = await jpeg(canvas(w, h_), bmp, w, h_);
  const r = { thumb, width: bmp.width, height: bmp.height };
  bmp.close();
  return r;
}

async function videoThumb(file) {
  const url = URL.createObjectURL(file);
  const v = h('video', { muted: true, playsInline: true, preload: 'auto' });
  try {
    await new Promise((resolve, reject) => {
      v.addEventListener('loadeddata', resolve, { once: true });
      v.addEventListener('error', () => reject(new Error('video')), { once: true });
      setTimeout(() => reject(new Error('video')), 15000);
      v.src = url;
    });
    const [w, h_] = fit(v.videoWidth, v.videoHeight);
    const thumb = await jpeg(canvas(w, h_), v, w, h_);
    return { thumb, width: v.videoWidth, height: v.videoHeight, duration: Number.isFinite(v.duration) ? v.duration : 0 };
  } finally {
    v.removeAttribute('src');
    v.load();
    URL.revokeObjectURL(url);
  }
}

async function feed(hasher, bytes) {
  for (let o = 0; o < bytes.length; o += SLICE) {
    hasher.update(bytes.subarray(o, o + SLICE));
    if (o + SLICE < bytes.length) await yieldNow();
  }
}

async function chunkDigest(bytes) {
  if (globalThis.crypto && crypto.subtle) return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  const s = new Sha256();
  await feed(s, bytes);
  return s.digest();
}

// The server's inventory of a session: index -> digest of the chunks it
// holds whole. null when the session is gone.
async function inventory(uploadId) {
  try {
    const inv = await call('GET', `/api/v1/upload/${encodeURIComponent(uploadId)}/chunks`);
    return new Map((inv.received || []).map((c) => [c.index, c.sha256]));
  } catch (err) {
    if (err.status === 404 && /upload session/.test(err.message)) return null;
    if (err.status === 403) return null;
    throw err;
  }
}

async function uploadOriginal(e) {
  const f = e.file;
  const total = Math.max(1, Math.ceil(f.size / CHUNK));
  let s = openUpload(e.external);
  let have = new Map();
  if (s && s.media_id === e.mediaId && s.chunk === CHUNK && s.total === total) {
    set(e, 'hash');
    const inv = await inventory(s.upload_id);
    if (inv) have = inv; else s = null;
  } else {
    s = null;
  }
  if (!s) {
    const d = await call('POST', '/api/v1/upload/init', { media_id: e.mediaId, filename: f.name, total_chunks: total, file_size: f.size });
    s = { upload_id: d.upload_id, media_id: e.mediaId, chunk: CHUNK, total };
    rememberUpload(e.external, s);
  }
  set(e, 'up');
  const whole = new Sha256();
  const digests = [];
  const inflight = new Set();
  let failure = null;
  e.sent = 0;
  for (let i = 0; i < total; i++) {
    if (failure) break;
    const bytes = new Uint8Array(await f.slice(i * CHUNK, Math.min(f.size, (i + 1) * CHUNK)).arrayBuffer());
    await feed(whole, bytes);
    const d = await chunkDigest(bytes);
    digests[i] = d;
    if (have.get(i) === hex(d)) {
      e.sent += bytes.length;
      progress(e);
      continue;
    }
    while (inflight.size >= CHUNKS_AT_ONCE) await Promise.race(inflight).catch(() => {});
    const p = putChunk(s.upload_id, i, bytes, d, e).then(() => { inflight.delete(p); }, (err) => { inflight.delete(p); failure = failure || err; });
    inflight.add(p);
  }
  await Promise.all(inflight);
  if (failure) throw failure;
  const sha256 = hex(whole.digest());
  set(e, 'fin');
  const finalize = () => call('POST', `/api/v1/upload/${encodeURIComponent(s.upload_id)}/finalize`, { sha256 });
  try {
    await finalize();
  } catch (err) {
    if (err.status !== 422) throw err;
    // The joined file differs from ours: send again every chunk whose
    // digest on the server is not ours, and try once more.
    const inv = (await inventory(s.upload_id)) || new Map();
    for (let i = 0; i < total; i++) {
      if (inv.get(i) === hex(digests[i])) continue;
      const bytes = new Uint8Array(await f.slice(i * CHUNK, Math.min(f.size, (i + 1) * CHUNK)).arrayBuffer());
      e.sent -= bytes.length;
      await putChunk(s.upload_id, i, bytes, digests[i], e);
    }
    await finalize();
  }
  rememberUpload(e.external, null);
}

function putChunk(uploadId, i, bytes, digest, e, retried = false) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('PUT', `/api/v1/upload/${encodeURIComponent(uploadId)}/chunk/${i}`);
    x.setRequestHeader('Authorization', 'Bearer ' + accessToken());
    x.setRequestHeader('Content-Digest', `sha-256=:${base64(digest)}:`);
    x.upload.onprogress = (ev) => { e.partial.set(i, ev.loaded); progress(e); };
    x.onload = () => {
      e.partial.delete(i);
      if (x.status === 200) {
        e.sent += bytes.length;
        progress(e);
        return resolve();
      }
      let msg = '';
      try { const j = JSON.parse(x.responseText); msg = j.msg || j.error; } catch { /* not JSON */ }
      reject(new ApiError(x.status, msg || `${x.status} ${x.statusText}`));
    };
    x.onerror = () => { e.partial.delete(i); reject(new ApiError(0, t('network'))); };
    x.send(bytes);
  }).catch(async (err) => {
    if (retried) throw err;
    if (err.status === 401) await refresh();
    else if (err.status && err.status < 500) throw err;
    else await sleep(1500);
    return putChunk(uploadId, i, bytes, digest, e, true);
  });
}

async function entries(items) {
  const out = [];
  const walk = async (entry) => {
    if (!entry) return;
    if (entry.isFile) out.push(await new Promise((res, rej) => entry.file(res, rej)));
    else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        const batch_ = await new Promise((res, rej) => reader.readEntries(res, rej));
        if (!batch_.length) break;
        for (const c of batch_) await walk(c);
      }
    }
  };
  await Promise.all([...items].map((it) => (it.webkitGetAsEntry ? it.webkitGetAsEntry() : null)).map(walk));
  return out;
}

export function uploadView() {
  const pick = h('input', { type: 'file', multiple: true, class: 'visually-hidden', tabindex: '-1', 'aria-hidden': 'true', accept: 'image/*,video/*,.heic,.heif', onchange: () => { add([...pick.files]); pick.value = ''; } });
  const pickDir = h('input', { type: 'file', multiple: true, class: 'visually-hidden', tabindex: '-1', 'aria-hidden': 'true', webkitdirectory: true, onchange: () => { add([...pickDir.files]); pickDir.value = ''; } });
  const drop = h('div', { class: 'drop' },
    h('p', { class: 'drop-title', text: t('dropHere') }),
    h('div', { class: 'actions' },
      h('button', { class: 'btn primary', type: 'button', text: t('chooseFiles'), onclick: () => pick.click() }),
      h('button', { class: 'btn', type: 'button', text: t('chooseFolder'), onclick: () => pickDir.click() })),
    h('p', { text: t('uploadHint') }), pick, pickDir);
  drop.addEventListener('dragover', (ev) => { ev.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', async (ev) => {
    ev.preventDefault();
    drop.classList.remove('over');
    const files = ev.dataTransfer.items && ev.dataTransfer.items.length ? await entries(ev.dataTransfer.items) : [...ev.dataTransfer.files];
    if (files.length) add(files);
  });
  const bar = h('progress', { max: 1, value: 0, 'aria-label': t('upload') });
  const text = h('p', { class: 'summary', 'aria-live': 'polite' });
  const box = h('div', { class: 'batch', hidden: true }, text, bar);
  const list = h('ol', { class: 'files', 'aria-label': t('upload') });
  for (const e of queue) list.append(e.el);
  const root = h('section', { class: 'view scroll upload' }, h('h1', { class: 'view-title', text: t('uploadTitle') }), h('p'), drop, box, list);
  ui = { bar, text, box, list };
  batch();
  return { el: root, destroy: () => { ui = null; } };
}

