// The thumbnail grid: months as sections of square tiles, laid out by
// arithmetic from the per-month counts, never by measuring elements.
//
// Only a window of about three screens is in the page; everything else is
// numbers. The library's full height may exceed what a browser can lay out
// (about 16.7 million CSS pixels), so the scrolling element is never taller
// than MAX_SPACER: the scroll bar maps onto the whole library by a factor,
// and wheel and keyboard scrolling are applied to the virtual position one
// to one, so they stay smooth however large the factor. A sticky stage
// holds the tiles, placed against the virtual position on every frame.

import { h } from './dom.js';
import { call, query, fileURL, accessToken } from './api.js';
import { t, count } from './i18n.js';

const MAX_SPACER = 4000000;
const HEADER = 52;
const PER_PAGE = 150;
const MAX_PAGES = 60;
const FETCHES = 4;

export class Grid {
  // load(): resolves to {sections, empty}, sections being
  // [{label, count, params}] in display order (params narrow the listing to
  // the section); base: listing parameters shared by every section.
  constructor({ load, base, onOpen, onPosition }) {
    this.loadSections = load;
    this.base = base;
    this.onOpen = onOpen;
    this.onPosition = onPosition || (() => {});
    this.sections = [];
    this.tops = new Float64Array(1);
    this.starts = new Float64Array(1);
    this.v = 0;
    this.k = 1;
    this.vh = 0;
    this.width = 0;
    this.cols = 4;
    this.tile = 100;
    this.expect = null;
    this.tiles = new Map();
    this.pool = [];
    this.pages = new Map();
    this.wanted = [];
    this.inflight = 0;
    this.gen = 0;
    this.raf = 0;
    this.pumpTimer = 0;
    this.lastPump = -1e9;
    this.lastSection = -1;
    this.emptyText = '';

    // Tiles sit on a plane at fixed offsets from `origin`; a scroll moves the
    // plane alone (one composited layer), so a frame restyles only the
    // tiles that enter the window.
    this.plane = h('div', { class: 'grid-plane' });
    this.origin = 0;
    this.stage = h('div', { class: 'grid-stage' }, this.plane);
    this.filler = h('div', { class: 'grid-filler' });
    this.note = h('p', { class: 'grid-empty', hidden: true });
    this.el = h('div', { class: 'grid-scroller', tabindex: '-1' }, this.stage, this.filler);
    this.stage.append(this.note);
    this.el.addEventListener('scroll', () => this.onScroll(), { passive: true });
    this.el.addEventListener('wheel', (e) => this.onWheel(e), { passive: false });
    this.el.addEventListener('keydown', (e) => this.onKey(e));
    this.el.addEventListener('click', (e) => {
      const b = e.target.closest('.tile');
      if (b && b._g !== undefined) this.onOpen(b._g);
    });
    this.el.addEventListener('focusin', (e) => {
      if (this.stage.scrollTop) this.stage.scrollTop = 0;
      const b = e.target.closest('.tile');
      if (b && b._g !== undefined) this.reveal(b._g);
    });
    this.ro = new ResizeObserver(() => this.layout());
    this.ro.observe(this.el);
  }

  destroy() {
    this.ro.disconnect();
    cancelAnimationFrame(this.raf);
    clearTimeout(this.pumpTimer);
    this.gen++;
  }

  get total() { return this.starts[this.sections.length] || 0; }

  // Fetches the sections again (after a filter change, or a change that
  // shifted records) and drops every cached page.
  async reload({ keep = true } = {}) {
    const gen = ++this.gen;
    const { sections, empty } = await this.loadSections();
    if (gen !== this.gen) return;
    this.pages.clear();
    this.inflight = 0;
    this.sections = sections;
    this.emptyText = empty;
    const n = sections.length;
    this.starts = new Float64Array(n + 1);
    for (let s = 0; s < n; s++) this.starts[s + 1] = this.starts[s] + sections[s].count;
    for (const el of this.tiles.values()) this.recycle(el);
    this.tiles.clear();
    if (!keep) this.v = 0;
    this.layout(true);
  }

  layout(force = false) {
    const W = this.el.clientWidth, vh = this.el.clientHeight;
    if (!W || !vh) return;
    if (!force && W === this.width && vh === this.vh) return;
    // Keep the same place in view: the section and the fraction through it.
    const s0 = this.sectionAt(this.v);
    const span0 = this.tops[s0 + 1] - this.tops[s0];
    const frac = span0 > 0 ? (this.v - this.tops[s0]) / span0 : 0;

    this.width = W;
    this.vh = vh;
    const target = W < 560 ? 96 : W < 1000 ? 140 : 180;
    this.cols = Math.max(3, Math.round(W / target));
    this.tile = W / this.cols;
    const n = this.sections.length;
    this.tops = new Float64Array(n + 1);
    let y = 0;
    for (let s = 0; s < n; s++) {
      this.tops[s] = y;
      y += HEADER + Math.ceil(this.sections[s].count / this.cols) * this.tile;
    }
    this.tops[n] = y;
    this.H = y + 24;
    const spacer = Math.min(Math.max(this.H, vh), MAX_SPACER);
    this.k = this.H > vh ? (this.H - vh) / (spacer - vh) : 1;
    this.stage.style.height = vh + 'px';
    this.filler.style.height = (spacer - vh) + 'px';
    for (const el of this.tiles.values()) { el._size = 0; el._at = ''; }
    const s1 = Math.min(s0, n - 1);
    this.setV(s1 >= 0 ? this.tops[s1] + frac * (this.tops[s1 + 1] - this.tops[s1]) : 0);
    this.note.hidden = this.total > 0;
    this.note.textContent = this.emptyText;
    this.render();
  }

  get maxV() { return Math.max(0, this.H - this.vh); }

  setV(v) {
    this.v = Math.min(Math.max(0, v), this.maxV);
    const s = Math.round(this.v / this.k);
    if (Math.abs(this.el.scrollTop - s) > 0.5) {
      this.expect = s;
      this.el.scrollTop = s;
    }
    this.requestRender();
  }

  onScroll() {
    const s = this.el.scrollTop;
    if (this.expect !== null && Math.abs(s - this.expect) <= 1) {
      this.expect = null;
      return;
    }
    this.expect = null;
    this.v = Math.min(s * this.k, this.maxV);
    this.requestRender();
  }

  onWheel(e) {
    if (this.k <= 1 || e.ctrlKey) return;
    e.preventDefault();
    let d = e.deltaY;
    if (e.deltaMode === 1) d *= 40;
    else if (e.deltaMode === 2) d *= this.vh;
    this.setV(this.v + d);
  }

  onKey(e) {
    const tile = e.target.closest && e.target.closest('.tile');
    if (tile && tile._g !== undefined) {
      const g = tile._g;
      const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: this.cols, ArrowUp: -this.cols }[e.key];
      if (step) {
        e.preventDefault();
        this.focusIndex(Math.min(Math.max(0, g + step), this.total - 1));
        return;
      }
    }
    if (this.k <= 1) return;
    const page = this.vh * 0.9;
    const d = { PageDown: page, PageUp: -page, Home: -Infinity, End: Infinity, ' ': e.shiftKey ? -page : page }[e.key];
    if (d === undefined || (e.key === ' ' && tile)) return;
    e.preventDefault();
    this.setV(d === Infinity ? this.maxV : d === -Infinity ? 0 : this.v + d);
  }

  requestRender() {
    if (!this.raf) this.raf = requestAnimationFrame(() => { this.raf = 0; this.render(); });
  }

  // The section whose extent holds y (binary search over the tops).
  sectionAt(y) {
    const n = this.sections.length;
    let lo = 0, hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.tops[mid] <= y) lo = mid; else hi = mid - 1;
    }
    return Math.max(0, lo);
  }

  // Section and index within it of the global index g.
  locate(g) {
    const n = this.sections.length;
    let lo = 0, hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid] <= g) lo = mid; else hi = mid - 1;
    }
    return [lo, g - this.starts[lo]];
  }

  yOf(g) {
    const [s, i] = this.locate(g);
    return this.tops[s] + HEADER + Math.floor(i / this.cols) * this.tile;
  }

  scrollToSection(s) {
    this.setV(this.tops[s]);
  }

  // Brings the tile of g into view when it is not.
  reveal(g) {
    const y = this.yOf(g);
    if (y < this.v || y + this.tile > this.v + this.vh) this.setV(y - (this.vh - this.tile) / 2);
  }

  focusIndex(g) {
    if (!(g >= 0 && g < this.total)) return;
    this.reveal(g);
    this.render();
    const [s, i] = this.locate(g);
    const el = this.tiles.get(s + ':' + i);
    if (el) el.focus({ preventScroll: true });
  }

  cached(s, i) {
    const p = Math.floor(i / PER_PAGE);
    const page = this.pages.get(s + ':' + p);
    return page && page.items ? page.items[i - p * PER_PAGE] : undefined;
  }

  // The record at global index g, fetched when not cached.
  async itemAt(g) {
    const [s, i] = this.locate(g);
    const p = Math.floor(i / PER_PAGE);
    const key = s + ':' + p;
    let page = this.pages.get(key);
    if (!page || !page.items) {
      await (page && page.promise ? page.promise : this.fetch(key));
      page = this.pages.get(key);
    }
    return page && page.items ? page.items[i - p * PER_PAGE] : undefined;
  }

  fetch(key) {
    const [s, p] = key.split(':').map(Number);
    const gen = this.gen;
    const section = this.sections[s];
    const entry = { items: null };
    this.pages.set(key, entry);
    this.inflight++;
    entry.promise = call('GET', '/api/v1/media' + query({ ...this.base(), ...section.params, page: p + 1, per_page: PER_PAGE }))
      .then((data) => {
        if (gen !== this.gen) return;
        entry.items = data.items;
        this.evict();
        this.requestRender();
      })
      .catch(() => { if (gen === this.gen) this.pages.delete(key); })
      .finally(() => {
        if (gen === this.gen) { this.inflight--; this.schedulePump(); }
      });
    return entry.promise;
  }

  evict() {
    if (this.pages.size <= MAX_PAGES) return;
    const keep = new Set(this.wanted);
    for (const key of this.pages.keys()) {
      if (this.pages.size <= MAX_PAGES) break;
      if (!keep.has(key) && this.pages.get(key).items) this.pages.delete(key);
    }
  }

  // Fetches what the window lacks, a few at a time and never more often
  // than every 100 ms, so dragging the scroll bar across years asks only
  // for where it stops.
  schedulePump() {
    if (this.pumpTimer) return;
    const wait = Math.max(0, this.lastPump + 100 - performance.now());
    this.pumpTimer = setTimeout(() => { this.pumpTimer = 0; this.lastPump = performance.now(); this.pump(); }, wait);
  }

  pump() {
    for (const key of this.wanted) {
      if (this.inflight >= FETCHES) break;
      if (!this.pages.has(key)) this.fetch(key);
    }
  }

  recycle(el) {
    el.remove();
    el._at = '';
    if (el.classList.contains('tile') && this.pool.length < 300) this.pool.push(el);
  }

  makeTile() {
    const img = h('img', { alt: '', decoding: 'async', draggable: false });
    img.addEventListener('load', () => img.classList.add('ready'));
    // A link signed with a token that has since been replaced: sign it anew.
    img.addEventListener('error', () => {
      const item = el._item;
      if (item && item.thumbnail_url && !img.src.endsWith(encodeURIComponent(accessToken()))) img.src = fileURL(item.thumbnail_url);
    });
    const el = h('button', { class: 'tile', type: 'button' }, img, h('span', { class: 'badge', 'aria-hidden': 'true' }));
    el._img = img;
    el._badge = el.lastChild;
    return el;
  }

  fill(el, item, g) {
    el._g = g;
    const id = item ? item.id : '';
    if (el._id === id) return;
    el._id = id;
    el._item = item;
    const img = el._img;
    img.classList.remove('ready');
    if (item) {
      el.setAttribute('aria-label', item.filename);
      img.src = item.thumbnail_url ? fileURL(item.thumbnail_url) : '';
      const video = item.media_type === 'video';
      el._badge.textContent = video ? duration(item.duration) : item.media_type === 'live_photo' ? 'LIVE' : '';
      el.classList.toggle('liked', !!item.is_liked);
      el.classList.toggle('has-badge', !!el._badge.textContent);
    } else {
      el.setAttribute('aria-label', t('loading'));
      img.removeAttribute('src');
      el._badge.textContent = '';
      el.classList.remove('liked', 'has-badge');
    }
  }

  // Marks liked state changes on a visible tile without a refetch.
  refreshItem(item) {
    for (const el of this.tiles.values()) if (el._id === item.id) el.classList.toggle('liked', !!item.is_liked);
  }

  render() {
    const n = this.sections.length;
    const vh = this.vh;
    if (!n || !vh) {
      for (const el of this.tiles.values()) this.recycle(el);
      this.tiles.clear();
      return;
    }
    const v = this.v, from = v - vh, to = v + 2 * vh;
    if (Math.abs(v - this.origin) > 1e6) {
      this.origin = v;
      for (const el of this.tiles.values()) el._at = '';
    }
    const base = this.origin;
    this.plane.style.transform = `translateY(${base - v}px)`;
    const cols = this.cols, tile = this.tile;
    const next = new Map();
    const fresh = [];
    const wanted = [];
    const seen = new Set();
    let s = this.sectionAt(Math.max(0, from));
    for (; s < n && this.tops[s] < to; s++) {
      const sec = this.sections[s];
      const top = this.tops[s];
      if (top + HEADER > from) {
        const key = 'h' + s;
        const y = top;
        let el = this.tiles.get(key);
        if (el) this.tiles.delete(key);
        else {
          el = h('h2', { class: 'month-h' }, h('span', { text: sec.label }), h('small', { text: t('items', count(sec.count)) }));
          fresh.push(el);
        }
        const at = `translateY(${y - base}px)`;
        if (el._at !== at) el.style.transform = el._at = at;
        next.set(key, el);
      }
      const rows0 = top + HEADER;
      const nrows = Math.ceil(sec.count / cols);
      const r0 = Math.max(0, Math.floor((from - rows0) / tile));
      const r1 = Math.min(nrows - 1, Math.floor((to - rows0) / tile));
      for (let r = r0; r <= r1; r++) {
        for (let c = 0; c < cols; c++) {
          const i = r * cols + c;
          if (i >= sec.count) break;
          const key = s + ':' + i;
          let el = this.tiles.get(key);
          if (el) this.tiles.delete(key);
          else fresh.push(el = this.pool.pop() || this.makeTile());
          if (el._size !== tile) {
            el._size = tile;
            el.style.width = el.style.height = tile + 'px';
          }
          const at = `translate(${c * tile}px, ${rows0 + r * tile - base}px)`;
          if (el._at !== at) el.style.transform = el._at = at;
          const item = this.cached(s, i);
          this.fill(el, item, this.starts[s] + i);
          if (!item) {
            const pk = s + ':' + Math.floor(i / PER_PAGE);
            if (!seen.has(pk)) { seen.add(pk); wanted.push(pk); }
          }
          next.set(key, el);
        }
      }
    }
    for (const el of this.tiles.values()) this.recycle(el);
    this.tiles = next;
    if (fresh.length) this.plane.append(...fresh);
    // Pages on screen first, then the ones above and below.
    const mid = this.sectionAt(v + vh / 2);
    wanted.sort((a, b) => Math.abs(+a.split(':')[0] - mid) - Math.abs(+b.split(':')[0] - mid));
    this.wanted = wanted;
    if (wanted.length) this.schedulePump();
    const cur = this.sectionAt(v + 1);
    if (cur !== this.lastSection) {
      this.lastSection = cur;
      this.onPosition(cur);
    }
  }
}

function duration(sec) {
  sec = Math.round(sec || 0);
  const m = Math.floor(sec / 60), s = sec % 60;
  return m + ':' + String(s).padStart(2, '0');
}
