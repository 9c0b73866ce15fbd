// What the browser remembers between visits for uploads: its own device id
// per user, and the open upload sessions by external id, so that choosing
// the same files again resumes them.

import { currentUser } from './api.js';

const key = (what) => `kestrum.${what}.${currentUser() ? currentUser().id : ''}`;

export function browserDeviceId() { return localStorage.getItem(key('device')) || ''; }
export function setBrowserDevice(id) { localStorage.setItem(key('device'), id); }
export function forgetBrowserDevice() {
  localStorage.removeItem(key('device'));
  localStorage.removeItem(key('uploads'));
}

function sessions() {
  try { return JSON.parse(localStorage.getItem(key('uploads'))) || {}; } catch { return {}; }
}
// {upload_id, media_id, chunk, total} of an external id, or undefined.
export function openUpload(external) { return sessions()[external]; }
export function rememberUpload(external, value) {
  const all = sessions();
  if (value) all[external] = value; else delete all[external];
  localStorage.setItem(key('uploads'), JSON.stringify(all));
}
