// The timeline and the trash: a grid of months with the month list beside
// it, and the filters of the library view.

import { h, clear, ask, toast } from './dom.js';
import { call, query } from './api.js';
import { t, count } from './i18n.js';
import { Grid } from './grid.js';

export function timelineView({ trash = false }) {
  const filters = trash ? {} : JSON.parse(sessionStorage.getItem('kestrum.filters') || '{}');
  const base = () => (trash ? { trashed: 'true' } : { device_id: filters.device, type: filters.type, liked: filters.liked ? 'true' : '', city: filters.city });
  let meta = null;

  const rail = h('nav', { class: 'rail', 'aria-label': t('months') });
  const grid = new Grid({
    base,
    load: async () => {
      const b = base();
      meta = await call('GET', '/api/v1/media/meta' + query({ device_id: b.device_id, type: b.type, liked: b.liked, trashed: b.trashed }));
      let sections;
      if (filters.city) {
        // The summary counts months without regard to place, so a place
        // is one section in capture order, sized by the listing's total.
        const page = await call('GET', '/api/v1/media' + query({ ...b, per_page: 1 }));
        sections = [{ label: filters.city, count: page.total, params: {} }];
      } else {
        sections = [];
        for (const y of meta.years) for (const m of y.months) {
          sections.push({ label: t('monthLabel', y.year, m.month), year: y.year, month: m.month, count: m.count, params: { year: y.year, month: m.month } });
        }
      }
      const filtered = !trash && (filters.device || filters.type || filters.liked || filters.city);
      updateChrome(sections);
      return { sections, empty: trash ? t('emptyTrashText') : filtered ? t('emptyFilter') : t('emptyLibrary') };
    },
    onOpen: (g) => openAt(g),
    onPosition: (s) => markRail(s),
  });

  async function openAt(g) {
    const { openViewer } = await import('./viewer.js');
    openViewer({ grid, index: g, trash });
  }

  // Filters.
  const bar = h('div', { class: 'toolbar' });
  const summary = h('p', { class: 'summary', 'aria-live': 'polite' });
  const railToggle = h('button', { class: 'btn rail-toggle', type: 'button', 'aria-expanded': 'false', text: t('jumpTo'),
    onclick: () => { const open = !root.classList.contains('rail-open'); root.classList.toggle('rail-open', open); railToggle.setAttribute('aria-expanded', String(open)); } });
  let deviceSel, typeSel, citySel, likedBtn, emptyBtn;
  if (trash) {
    emptyBtn = h('button', { class: 'btn danger', type: 'button', text: t('emptyTrash'), onclick: emptyTrash });
    bar.append(h('h1', { class: 'view-title', text: t('trash') }), summary, h('span', { class: 'grow' }), emptyBtn, railToggle);
  } else {
    const change = () => {
      filters.device = deviceSel.value;
      filters.type = typeSel.value;
      filters.city = citySel.value;
      sessionStorage.setItem('kestrum.filters', JSON.stringify(filters));
      grid.reload({ keep: false });
    };
    deviceSel = h('select', { 'aria-label': t('device'), onchange: change }, h('option', { value: '', text: t('allDevices') }));
    typeSel = h('select', { 'aria-label': t('type'), onchange: change },
      ...[['', 'allTypes'], ['photo', 'photos'], ['video', 'videos'], ['live_photo', 'livePhotos']].map(([v, k]) => h('option', { value: v, text: t(k) })));
    citySel = h('select', { 'aria-label': t('place'), onchange: change }, h('option', { value: '', text: t('allPlaces') }));
    likedBtn = h('button', { class: 'btn toggle', type: 'button', 'aria-pressed': String(!!filters.liked), text: '♥ ' + t('liked'),
      onclick: () => { filters.liked = !filters.liked; likedBtn.setAttribute('aria-pressed', String(filters.liked)); change(); } });
    typeSel.value = filters.type || '';
    bar.append(summary, h('span', { class: 'grow' }), deviceSel, typeSel, citySel, likedBtn, railToggle);
    call('GET', '/api/v1/devices').then((devices) => {
      for (const d of devices) deviceSel.append(h('option', { value: d.id, text: d.name || d.id }));
      deviceSel.value = filters.device || '';
    }).catch(() => {});
  }

  function updateChrome(sections) {
    const total = sections.reduce((a, s) => a + s.count, 0);
    summary.textContent = t('items', count(total));
    if (emptyBtn) emptyBtn.disabled = total === 0;
    if (citySel && meta) {
      const keep = filters.city || '';
      while (citySel.options.length > 1) citySel.lastChild.remove();
      for (const c of meta.cities || []) citySel.append(h('option', { value: c.city, text: `${c.city} (${count(c.count)})` }));
      if (keep && ![...citySel.options].some((o) => o.value === keep)) citySel.append(h('option', { value: keep, text: keep }));
      citySel.value = keep;
    }
    buildRail(sections);
  }

  // The month list: the years, and the months of the year in view only
  // (forty years of months would be a thousand elements).
  let railYears = new Map();
  let openYear = null;
  function buildRail(sections) {
    clear(rail);
    railYears = new Map();
    openYear = null;
    if (filters.city) return;
    const list = h('ol', { class: 'rail-years' });
    sections.forEach((sec, s) => {
      let y = railYears.get(sec.year);
      if (!y) {
        const total = meta.years.find((x) => x.year === sec.year).count;
        const btn = h('button', { type: 'button', class: 'rail-year', onclick: () => { grid.scrollToSection(s); closeRail(); } },
          h('span', { text: String(sec.year) }), h('small', { text: count(total) }));
        y = { li: h('li', {}, btn), year: sec.year, sections: [] };
        railYears.set(sec.year, y);
        list.append(y.li);
      }
      y.sections.push(s);
    });
    rail.append(list);
  }
  function closeRail() { root.classList.remove('rail-open'); railToggle.setAttribute('aria-expanded', 'false'); }
  function markRail(s) {
    const sec = grid.sections[s];
    if (!sec || filters.city) return;
    const y = railYears.get(sec.year);
    if (openYear !== y) {
      if (openYear) { openYear.li.classList.remove('open'); openYear.months.remove(); }
      openYear = y;
      if (y) {
        y.months = h('ol', { class: 'rail-months' }, ...y.sections.map((i) => h('li', {},
          h('button', { type: 'button', class: 'rail-month', 'data-s': i, onclick: () => { grid.scrollToSection(i); closeRail(); } },
            h('span', { text: t('monthShort', grid.sections[i].month) }), h('small', { text: count(grid.sections[i].count) })))));
        y.li.append(y.months);
        y.li.classList.add('open');
      }
    }
    const prev = rail.querySelector('.rail-month.current');
    if (prev) prev.classList.remove('current');
    const cur = rail.querySelector(`.rail-month[data-s="${s}"]`);
    if (cur) cur.classList.add('current');
  }

  async function emptyTrash() {
    const n = grid.total;
    if (!(await ask({ title: t('emptyTrashQ'), message: t('emptyTrashMsg', count(n)), ok: t('confirmEmpty'), cancel: t('cancel'), danger: true }))) return;
    try {
      const data = await call('DELETE', '/api/v1/trash');
      toast(t('emptied', count(data.deleted)));
    } catch (e) {
      toast(e.message || t('network'), 'error');
    }
    grid.reload();
  }

  const root = h('section', { class: 'view timeline' + (trash ? ' trash' : '') }, bar, h('div', { class: 'timeline-body' }, grid.el, rail));
  grid.reload({ keep: false }).catch((e) => toast(e.message || t('network'), 'error'));
  return { el: root, destroy: () => grid.destroy(), grid };
}
