// The server's JSON API: the signed-in session, token refresh ahead of
// expiry, and the envelope unwrapped into values or thrown errors whose
// message is the server's own.

const KEY = 'kestrum.session';
let session = load();
let refreshTimer = 0;
let refreshing = null;
const listeners = new Set();

function load() {
  try { return JSON.parse(localStorage.getItem(KEY)); } catch { return null; }
}

function save() {
  if (session) localStorage.setItem(KEY, JSON.stringify(session));
  else localStorage.removeItem(KEY);
  for (const f of listeners) f(session);
}

// Milliseconds since the epoch at which a token expires (0 when unreadable).
function expiry(token) {
  try {
    const p = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(p)).exp * 1000;
  } catch { return 0; }
}

export class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

export function currentUser() { return session && session.user; }
export function onSession(f) { listeners.add(f); }
export function accessToken() { return session ? session.access : ''; }

// A /files/ link made loadable by an element that cannot send headers.
export function fileURL(link) {
  const path = link.split('/').map(encodeURIComponent).join('/');
  return path + '?token=' + encodeURIComponent(accessToken());
}

function schedule() {
  clearTimeout(refreshTimer);
  if (!session) return;
  const left = expiry(session.access) - Date.now();
  // A minute before expiry, or half-way for short lifetimes.
  const wait = Math.max(1000, Math.min(left - 60000, left / 2));
  refreshTimer = setTimeout(() => refresh().catch(() => {}), wait);
}

function retrySoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => refresh().catch(() => {}), 5000);
}

export async function refresh() {
  if (!session) throw new ApiError(401, '');
  if (!refreshing) {
    refreshing = (async () => {
      try {
        const mine = session;
        const data = await raw('POST', '/api/v1/auth/refresh', { refresh_token: mine.refresh });
        // Signed out (or in as someone else) meanwhile: the answer is stale.
        if (session !== mine) throw new ApiError(401, '');
        session = { ...session, access: data.access_token };
        save();
        schedule();
      } catch (e) {
        // Only a refused token signs out. The server busy or away (a 5xx,
        // no answer at all) says nothing about the session: try again soon.
        if (e.status === 401 && session) signOut(true);
        else if (session) retrySoon();
        throw e;
      } finally {
        refreshing = null;
      }
    })();
  }
  return refreshing;
}

export async function login(username, password) {
  const data = await raw('POST', '/api/v1/auth/login', { username, password });
  session = { access: data.access_token, refresh: data.refresh_token, user: data.user };
  save();
  schedule();
}

export function signOut(expired = false) {
  clearTimeout(refreshTimer);
  session = null;
  sessionStorage.setItem('kestrum.expired', expired ? '1' : '');
  save();
}

async function raw(method, path, body, headers = {}) {
  const opts = { method, headers: { ...headers } };
  if (body instanceof FormData || body instanceof Blob || body instanceof ArrayBuffer || ArrayBuffer.isView(body)) {
    opts.body = body;
  } else if (body !== undefined) {
    opts.body = JSON.stringify(body);
    opts.headers['Content-Type'] = 'application/json';
  }
  if (session && !path.startsWith('/api/v1/auth/')) opts.headers.Authorization = 'Bearer ' + session.access;
  let res;
  try {
    res = await fetch(path, opts);
  } catch {
    throw new ApiError(0, '');
  }
  let json = null;
  try { json = await res.json(); } catch { /* not JSON */ }
  if (!res.ok || (json && json.code)) {
    const msg = (json && (json.msg || json.error)) || res.status + ' ' + res.statusText;
    throw new ApiError(res.status, msg);
  }
  return json ? json.data : null;
}

// One API call; an expired access token is refreshed once and the call
// repeated.
export async function call(method, path, body, headers) {
  if (session && expiry(session.access) - Date.now() < 15000) await refresh().catch(() => {});
  try {
    return await raw(method, path, body, headers);
  } catch (e) {
    if (e.status === 401 && session) {
      await refresh();
      return raw(method, path, body, headers);
    }
    throw e;
  }
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const s = q.toString();
  return s ? '?' + s : '';
}

if (session) {
  if (expiry(session.access) - Date.now() < 15000) refresh().catch(() => {});
  else schedule();
}
document.addEventListener('visibilitychange', () => {
  // Timers sleep in background tabs; catch up when the tab comes back.
  if (document.visibilityState === 'visible' && session && expiry(session.access) - Date.now() < 60000) {
    refresh().catch(() => {});
  }
});
