// The capture time (and position) from a JPEG's Exif block: enough of the
// TIFF structure to reach DateTimeOriginal, its OffsetTimeOriginal and the
// GPS coordinates. Anything unexpected gives null; the caller falls back
// to the file's modification time.

export async function readExif(file) {
  try {
    const head = new DataView(await file.slice(0, 256 * 1024).arrayBuffer());
    if (head.getUint16(0) !== 0xffd8) return null;
    let p = 2;
    while (p + 4 <= head.byteLength) {
      const marker = head.getUint16(p);
      const size = head.getUint16(p + 2);
      if ((marker & 0xff00) !== 0xff00 || marker === 0xffda) return null;
      if (marker === 0xffe1 && head.getUint32(p + 4) === 0x45786966) return parseTiff(head, p + 10);
      p += 2 + size;
    }
  } catch { /* unreadable: no Exif */ }
  return null;
}

function parseTiff(v, base) {
  const le = v.getUint16(base) === 0x4949;
  const u16 = (o) => v.getUint16(base + o, le);
  const u32 = (o) => v.getUint32(base + o, le);
  const ascii = (o, n) => {
    let s = '';
    for (let i = 0; i < n; i++) {
      const c = v.getUint8(base + o + i);
      if (!c) break;
      s += String.fromCharCode(c);
    }
    return s;
  };
  // Tag -> [type, count, offset of the value (inline when it fits 4 bytes)].
  const ifd = (off) => {
    const tags = new Map();
    const n = u16(off);
    for (let i = 0; i < n; i++) {
      const e = off + 2 + i * 12;
      const type = u16(e + 2), count = u32(e + 4);
      const bytes = count * ({ 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8 }[type] || 1);
      tags.set(u16(e), [type, count, bytes <= 4 ? e + 8 : u32(e + 8)]);
    }
    return tags;
  };
  const text = (tags, tag) => {
    const t = tags.get(tag);
    return t && t[0] === 2 ? ascii(t[2], t[1]).trim() : '';
  };
  const ifd0 = ifd(u32(4));
  const out = {};
  const exifPtr = ifd0.get(0x8769);
  const exif = exifPtr ? ifd(u32(exifPtr[2])) : new Map();
  const when = text(exif, 0x9003) || text(exif, 0x9004) || text(ifd0, 0x0132);
  const m = /^(\d{4}):(\d\d):(\d\d) (\d\d):(\d\d):(\d\d)/.exec(when);
  if (m && m[1] !== '0000') {
    out.local = `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6]}`;
    const off = text(exif, 0x9011) || text(exif, 0x9010);
    if (/^[+-]\d\d:\d\d$/.test(off)) out.offset = off;
  }
  const gpsPtr = ifd0.get(0x8825);
  if (gpsPtr) {
    const gps = ifd(u32(gpsPtr[2]));
    const coord = (tag, ref) => {
      const t = gps.get(tag);
      if (!t || t[0] !== 5 || t[1] < 3) return null;
      const r = (i) => u32(t[2] + i * 8) / (u32(t[2] + i * 8 + 4) || 1);
      const val = r(0) + r(1) / 60 + r(2) / 3600;
      return /[SW]/.test(text(gps, ref)) ? -val : val;
    };
    const lat = coord(2, 1), lon = coord(4, 3);
    if (lat && lon) { out.latitude = lat; out.longitude = lon; }
  }
  return out;
}

function pad(n) { return String(n).padStart(2, '0'); }

function zone(minutesEast) {
  const s = minutesEast < 0 ? '-' : '+';
  const a = Math.abs(minutesEast);
  return `${s}${pad(Math.floor(a / 60))}:${pad(a % 60)}`;
}

// RFC 3339 for a local clock time "YYYY-MM-DDTHH:MM:SS", with the offset
// given, else the browser's offset at that time.
export function rfc3339Local(local, offset) {
  if (offset) return local + offset;
  const [d, tm] = local.split('T');
  const [y, mo, da] = d.split('-').map(Number);
  const [h, mi, s] = tm.split(':').map(Number);
  return local + zone(-new Date(y, mo - 1, da, h, mi, s).getTimezoneOffset());
}

export function rfc3339(ms) {
  const d = new Date(ms);
  const local = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  return local + zone(-d.getTimezoneOffset());
}
