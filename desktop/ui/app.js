// Tirn DIT: the page script. Plain script, no modules, no framework.
// The shell puts its page interface into the page before this script runs.
'use strict';

// ---------------------------------------------------------------------------
// The shell's page interface

const SITE = '@SITE@'; // the maker's web site, set when the page is staged
const shell = window.__TIRN__;

function invoke(cmd, args) {
  try {
    return Promise.resolve(shell.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}
function listen(name, handler) { shell.listen(name, handler); }
function pickFolder(title) {
  try {
    return Promise.resolve(shell.pickFolder(title));
  } catch (e) {
    return Promise.reject(e);
  }
}
function onDragDrop(handler) { shell.onDragDrop(handler); }

// ---------------------------------------------------------------------------
// State

let S = { project: '', date: '', operator: '', minCopies: 2, hash: 'xxh64', drives: {}, roles: {} };
let D = {};
let vols = [];
const cards = new Map();
let queue = [];
let current = null;
const checks = new Map();
let checkN = 0;
const pfTimers = new Map();
let audio = null;

const $ = sel => document.querySelector(sel);
const $$ = sel => Array.from(document.querySelectorAll(sel));
const own = (o, k) => o !== null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);
const isObj = v => v !== null && typeof v === 'object' && !Array.isArray(v);
// Stores a key as a plain own property, even one named "__proto__".
function setKey(o, k, v) {
  Object.defineProperty(o, k, { value: v, writable: true, enumerable: true, configurable: true });
}
const plural = (n, one, many) => (n === 1 ? one : many);
// "1 file", "3 files": a count with the noun that agrees with it.
const fileCount = n => `${esc(n)} ${plural(Number(n), 'file', 'files')}`;
const errText = e => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));
const delay = ms => new Promise(r => setTimeout(r, ms));
const day = () => S.date || D.today;

// ---------------------------------------------------------------------------
// Texts

function human(v) {
  let n = Number(v);
  if (!Number.isFinite(n)) n = 0;
  if (Math.abs(n) < 1000) return n + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let i = 0;
  n /= 1000;
  while (Math.abs(n) >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  return n.toFixed(1) + ' ' + units[i];
}

// A time that is not zero never reads as zero: under half a second it is
// "under 1s", so that "0s left" means the end.
function dur(v) {
  let t = Number(v);
  if (t > 0 && t < 0.5) return 'under 1s';
  t = Number.isFinite(t) ? Math.max(0, Math.floor(t + 0.5)) : 0;
  const h = Math.floor(t / 3600), m = Math.floor((t % 3600) / 60), s = t % 60;
  const two = x => String(x).padStart(2, '0');
  if (h > 0) return `${h}h ${two(m)}m`;
  if (m > 0) return `${m}m ${two(s)}s`;
  return `${s}s`;
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(v) {
  if (v === undefined || v === null) return '';
  return String(v).replace(/[&<>"']/g, c => ESC[c]);
}

// "RED (R3D)" shows as "RED".
function camShort(label) {
  let s = typeof label === 'string' ? label : '';
  if (s.endsWith(')')) {
    const i = s.indexOf(' (');
    if (i >= 0) s = s.slice(0, i);
  }
  return s;
}

function pct(snap) {
  if (!snap) return 0;
  const v = (100 * (Number(snap.done) || 0)) / Math.max(1, Number(snap.total) || 0);
  return Math.max(0, Math.min(100, v));
}
// A share of the work as shown: with one decimal below 10 and none from 10
// on (or none at all when `whole`), never rounded up, so that it reads 100
// only once the work is all done.
function pctText(done, total, whole = false) {
  const n = Math.max(1, Number(total) || 0);
  const d = Math.min(n, Math.max(0, Number(done) || 0));
  let tenths = Math.floor((1000 * d) / n);
  if (d < n) tenths = Math.min(tenths, 999);
  return (!whole && tenths < 100 ? (tenths / 10).toFixed(1) : String(Math.floor(tenths / 10))) + '%';
}

// The clip check counts clips, not bytes: opening a clip reads little of it,
// so its bytes say nothing of how far the check is. The clips before the one
// now opened are done; the last snapshot of the phase has them all.
function clipsDone(snap) {
  const items = Number(snap.items) || 0;
  if (snap.finished === true) return items;
  return Math.max(0, Math.min(items, (Number(snap.item) || 0) - 1));
}

// A running tile's work done and in all: the clips in the clip check, else
// the bytes.
function tileShare(t) {
  const s = t.snap;
  if (!s) return [0, 0];
  if (t.phase !== 'clips') return [Number(s.done) || 0, Number(s.total) || 0];
  if (!(Number(s.items) > 0)) return [0, 0];
  return [clipsDone(s), Number(s.items)];
}
// A running tile's percentage: of the clips in the clip check, else of the bytes.
function tilePct(t) {
  if (t.phase !== 'clips') return pct(t.snap);
  const [done, total] = tileShare(t);
  return total > 0 ? (100 * done) / total : 0;
}
const tilePctText = t => pctText(...tileShare(t));

// Speed and time left come from what moved in the last few seconds, on this
// page's own clock. Where a phase starts does not count: a retried copy
// starts with the bytes it skips. A phase tells no speed for its first
// second, and bytes that stop moving are a stall, not a speed.
const PACE_SPAN = 5;
const PACE_MEASURE = 1;
const PACE_STALL = 3;
const newPace = () => ({ from: null, movedAt: null, samples: [] });

function paceAdd(p, done) {
  const now = Date.now() / 1000;
  const d = Number(done) || 0;
  const last = p.samples[p.samples.length - 1];
  if (p.from === null) p.from = p.movedAt = now;
  else if (last && d > last.done) p.movedAt = now;
  p.samples.push({ at: now, done: d });
  // The newest sample from before the span stays, to start the span from.
  while (p.samples.length > 2 && p.samples[1].at <= now - PACE_SPAN) p.samples.shift();
}

// { measuring } for the first second, { stalled: seconds } once nothing has
// moved for a while, else { rate } in bytes a second.
function paceNow(p) {
  const now = Date.now() / 1000;
  if (!p || p.from === null || now - p.from < PACE_MEASURE) return { measuring: true };
  if (now - p.movedAt >= PACE_STALL) return { stalled: Math.floor(now - p.movedAt) };
  const xs = p.samples;
  const t0 = Math.max(xs[0].at, now - PACE_SPAN);
  let d0 = xs[0].done;
  for (let i = 0; i + 1 < xs.length; i++) {
    const a = xs[i], b = xs[i + 1];
    if (b.at <= t0) { d0 = b.done; continue; }
    d0 = a.at >= t0 ? a.done : a.done + ((b.done - a.done) * (t0 - a.at)) / (b.at - a.at);
    break;
  }
  const span = now - t0;
  return { rate: span > 0 ? Math.max(0, xs[xs.length - 1].done - d0) / span : 0 };
}

// The speed as shown, and the seconds left (null when nothing tells them).
function paceShown(p, snap) {
  const pace = paceNow(p);
  if (pace.measuring) return ['measuring speed', null];
  if (pace.stalled !== undefined) return [`no data for ${pace.stalled}s`, null];
  const left = Math.max(0, (Number(snap.total) || 0) - (Number(snap.done) || 0));
  return [`${human(pace.rate)}/s`, pace.rate > 0 ? left / pace.rate : null];
}

// Once a phase's bytes have all moved, what it still does: the percentage
// would read done while the work goes on.
const STEP_LEFT = { copy: 'flushing to the drives', verify: 'comparing the last files', check: 'writing the ASC MHL history',
  seal: 'writing the ASC MHL history' };
function stepLeft(phase, snap) {
  if (!snap || !own(STEP_LEFT, phase)) return '';
  const total = Number(snap.total) || 0;
  return total > 0 && (Number(snap.done) || 0) >= total ? STEP_LEFT[phase] : '';
}

// Seconds left: in the clip check, the clips still to open at the pace of
// those done since the check began; else from the bytes moved lately. None
// while nothing tells the pace.
function tileEta(t) {
  const s = t.snap;
  if (t.phase !== 'clips') return stepLeft(t.phase, s) ? null : paceShown(t.pace, s)[1];
  const done = clipsDone(s);
  const spent = Date.now() / 1000 - t.phaseAt;
  if (!(done > 0) || !(spent > 0)) return null;
  return (spent / done) * (Number(s.items) - done);
}

// The engine's texts name its command-line switches; the window has
// buttons for them. "Run it again with --retry to start this roll over."
// reads 'Press "try again" to start this roll over.'
const SWITCHES = [
  [/\b(re-?run|run it again) with --retry to clear it and start over\b/gi, 'press "clear it and start over"'],
  [/\b(re-?run|run it again) with --retry\b/gi, 'press "try again"'],
  [/\b(re-?run|run it again) with --again( to copy it again anyway)?\b/gi, 'press "copy it again anyway"'],
];
function windowWords(v) {
  let s = String(v === undefined || v === null ? '' : v);
  for (const [re, words] of SWITCHES) {
    s = s.replace(re, (m, verb) => (/^[A-Z]/.test(verb) ? words[0].toUpperCase() + words.slice(1) : words));
  }
  return s.replace(/(^|[\s(])--(?=[A-Za-z0-9_])/g, '$1');
}

// ---------------------------------------------------------------------------
// Icons

function icon(name) {
  const set = typeof ICONS === 'object' && ICONS ? ICONS : {};
  const body = own(set, name) ? set[name] : '';
  return `<svg class="i" viewBox="0 0 16 16" aria-hidden="true">${body}</svg>`;
}

function fillIcons(root) {
  for (const el of (root || document).querySelectorAll('[data-icon]')) {
    if (el.dataset.filled) continue;
    el.innerHTML = icon(el.dataset.icon);
    el.dataset.filled = '1';
  }
}

// ---------------------------------------------------------------------------
// Toast, chime, save, tabs

let toastTimer = null;
function toast(text, bad) {
  const t = $('#toast');
  t.textContent = String(text);
  t.className = 'toast on' + (bad ? ' bad' : '');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.className = 'toast'; }, 3200);
}

function chime(good) {
  try {
    if (!audio) audio = new (window.AudioContext || window.webkitAudioContext)();
    const t0 = audio.currentTime;
    const notes = good ? [[660, 0], [990, 0.16]] : [[220, 0], [220, 0.28], [220, 0.56]];
    for (const [freq, off] of notes) {
      const start = t0 + off;
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.type = good ? 'sine' : 'square';
      osc.frequency.setValueAtTime(freq, start);
      gain.gain.setValueAtTime(0.0001, start);
      gain.gain.exponentialRampToValueAtTime(good ? 0.25 : 0.08, start + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, start + (good ? 0.5 : 0.22));
      osc.connect(gain);
      gain.connect(audio.destination);
      osc.start(start);
      osc.stop(start + 0.6);
    }
  } catch (e) { /* no sound is no failure */ }
}

async function save() {
  try {
    await invoke('settings_save', { v: S });
  } catch (e) {
    toast(errText(e), true);
  }
}

const TABS = ['offload', 'check', 'history'];
function tab(name) {
  for (const b of $$('[data-tab]')) b.classList.toggle('on', b.dataset.tab === name);
  for (const v of $$('.view')) v.classList.toggle('on', v.id === 'v-' + name);
  if (name === 'history') renderHistory();
  if (name === 'check') renderCheckDrives();
}
const viewOn = () => { const v = $('.view.on'); return v ? v.id.slice(2) : ''; };

// ---------------------------------------------------------------------------
// Settings

function mergeSettings(stored) {
  // The file may hold any JSON value; only an object carries settings.
  if (isObj(stored)) {
    for (const k of Object.keys(stored)) {
      if (k === '__proto__') continue;
      S[k] = stored[k];
    }
  }
  if (!isObj(S.drives)) S.drives = {};
  if (!isObj(S.roles)) S.roles = {};
  // A role stored under a device number alone would go to whatever volume
  // the system gives that number next: such roles are let go.
  for (const k of Object.keys(S.roles)) if (!uuidOf(k)) delete S.roles[k];
  if (S.date && String(S.date) < String(D.today)) S.date = '';
}

// ---------------------------------------------------------------------------
// Volumes: cards and drives

// The file-system part of a volume id ("{device number}:{uuid}"): what
// names the volume for as long as it lasts. A card or drive plugged in
// again may come back under another device number (a FUSE mount, a reader
// that comes back as another disk), never under another UUID.
function uuidOf(id) {
  const s = String(id);
  const i = s.indexOf(':');
  return i >= 0 ? s.slice(i + 1) : '';
}

// Roles of volumes that nothing lasting names (a device number only, which
// the system hands to the next volume once this one goes): kept while the
// volume stays plugged in, never stored, never handed to another.
const heldRoles = new Map();

// The role the DIT gave a volume: under its id, else under an id of the
// same file system seen before; none when the DIT gave none.
function roleOf(v) {
  const uuid = uuidOf(v.id);
  if (!uuid) return heldRoles.has(v.id) ? heldRoles.get(v.id) : null;
  if (own(S.roles, v.id)) return S.roles[v.id];
  let role = null;
  for (const k of Object.keys(S.roles)) if (uuidOf(k) === uuid) role = S.roles[k];
  return role;
}

// Gives a volume a role: stored under its id when the id names the file
// system (the same file system's older ids go), else held while the volume
// is plugged in. Answers whether the settings changed.
function setRole(id, role) {
  const uuid = uuidOf(id);
  if (!uuid) {
    heldRoles.set(String(id), role);
    return false;
  }
  for (const k of Object.keys(S.roles)) if (k !== id && uuidOf(k) === uuid) delete S.roles[k];
  setKey(S.roles, id, role);
  return true;
}

// Roles held for volumes that are gone are let go.
function dropHeldRoles() {
  const here = new Set(vols.map(v => String(v.id)));
  for (const id of Array.from(heldRoles.keys())) if (!here.has(id)) heldRoles.delete(id);
}

function isCard(v) {
  const role = roleOf(v);
  if (role === 'card' || role === 'drive') return role === 'card';
  return !!v.card;
}
const drives = () => vols.filter(v => !isCard(v));
const isTicked = v => own(S.drives, v.name) && S.drives[v.name] === true && !v.read_only;
const ticked = () => drives().filter(isTicked);
const minCopies = () => Number(S.minCopies);
const volSig = list => JSON.stringify(list.map(v => [v.id, v.free, v.card, v.mount]));

function firstSight() {
  const first = Object.keys(S.drives).length === 0;
  let n = 0;
  let stored = false;
  for (const v of drives()) {
    if (own(S.drives, v.name)) continue;
    const tick = first && !v.read_only && n < minCopies();
    setKey(S.drives, v.name, tick);
    if (tick) n++;
    stored = true;
  }
  return stored;
}

// A ticked drive is a drive by the DIT's choice: it stays one whatever its
// folders come to look like (a shuttle drive given a top-level Sound
// folder is no sound card). The choice is stored under an id that names the
// file system, else held while the volume stays plugged in. Answers whether
// a role was stored.
function rememberDrives() {
  dropHeldRoles();
  let stored = false;
  for (const v of ticked()) if (roleOf(v) !== 'drive' && setRole(v.id, 'drive')) stored = true;
  return stored;
}

async function poll() {
  let list;
  try {
    list = await invoke('volumes');
  } catch (e) {
    return;
  }
  if (!Array.isArray(list)) return;
  const before = volSig(vols);
  vols = list;
  const seen = firstSight();
  if (rememberDrives() || seen) save();
  const keys = new Set();
  for (const v of vols) {
    if (!isCard(v)) continue;
    const key = 'v:' + v.id;
    keys.add(key);
    const t = cards.get(key);
    if (!t || t.gone) arrive(key);
  }
  // A tile leaves the screen with the page's state: none stays drawn that
  // the page no longer knows.
  let changed = false;
  for (const t of Array.from(cards.values())) {
    if (t.folder || keys.has(t.key)) continue;
    if (t.state === 'ready' || t.state === 'queued') {
      dropTile(t);
      changed = true;
    } else if (!t.gone) {
      t.gone = true;
      changed = true;
    }
  }
  if (volSig(vols) !== before) {
    renderCards();
    renderDrives();
    preflightAll();
    renderCheckDrives();
  } else if (changed) {
    renderCards();
  }
}

// The tiles of pulled cards: each still shows its card, its roll and how
// its offload ended.
const goneTiles = () => Array.from(cards.values()).filter(t => t.gone);

// Moves a tile to another key in its place on the column.
function rekey(t, key) {
  const order = Array.from(cards.entries());
  cards.clear();
  for (const [k, u] of order) cards.set(k === t.key ? key : k, u);
  if (current === t.key) current = key;
  t.key = key;
}

// A card in a volume that no tile shows. While tiles of pulled cards are
// there, it is read first: a pulled card comes back under a key of its
// own (a new device number) or under that of another pulled card (a
// cloned card, a card without a UUID, in the same reader), and it takes
// back the tile of the pulled card it is, with its roll and how its
// offload ended; another card gets a tile of its own, and a pulled card's
// tile under its key moves aside.
let movedAside = 0;
const arriving = new Set();
async function arrive(key) {
  if (arriving.has(key)) return;
  const v = vols.find(w => isCard(w) && 'v:' + w.id === key);
  if (!v) return;
  if (!goneTiles().length) {
    if (!cards.has(key)) addCard(key, v.mount, v.name, false);
    return;
  }
  arriving.add(key);
  let info;
  try {
    const r = await invoke('card_info', { mount: v.mount });
    info = isObj(r) ? r : {};
  } catch (e) {
    info = { error: errText(e) };
  }
  arriving.delete(key);
  const now = vols.find(w => isCard(w) && 'v:' + w.id === key);
  const holder = cards.get(key);
  if (!now || (holder && !holder.gone)) return;
  const same = goneTiles().reverse().find(t => sameCard(t.info, info));
  if (holder && holder !== same) rekey(holder, `${key}#${++movedAside}`);
  if (!same) {
    addCard(key, now.mount, now.name, false, info);
    return;
  }
  if (same.key !== key) rekey(same, key);
  same.gone = false;
  same.mount = now.mount;
  renderCards();
}

// ---------------------------------------------------------------------------
// Card tiles

function newTile(key, mount, name, folder) {
  return {
    key, mount, name, folder, state: 'ready', gone: false, roll: '', rollFrom: '', rollWhy: null, field: null, rollTouched: false,
    info: null, pf: null, pfSig: null, again: false, retry: false, dests: [], opts: null, job: null,
    phase: null, phaseAt: null, pace: null, times: {}, snap: null, scanned: null, checked: {}, finished: false,
    done: null, verified: [], drives: 0, pfFor: null, pfDrives: 0, message: '', report: null, problems: [], log: [], stopAsked: false,
  };
}

// A new tile; `known` is the card's information when it was read already.
async function addCard(key, mount, name, folder, known) {
  const t = newTile(key, mount, name, folder);
  cards.set(key, t);
  renderCards();
  if (known) {
    t.info = known;
  } else {
    try {
      const info = await invoke('card_info', { mount });
      t.info = isObj(info) ? info : {};
    } catch (e) {
      t.info = { error: errText(e) };
    }
  }
  const changed = await assignRolls();
  if (cards.get(key) !== t) return;
  renderCards();
  renderDrives();
  preflight(t);
  rollsChanged(changed.filter(u => u !== t));
}

function dropTile(t) {
  cards.delete(t.key);
  const queued = queue.includes(t.key);
  queue = queue.filter(k => k !== t.key);
  clearTimeout(pfTimers.get(t.key));
  pfTimers.delete(t.key);
  if (queued) preflightAll();
}

// The card's last verified offload of this project: a card that comes back
// goes under the same roll name, so that all its copies have one. The
// tile's note names the same offload.
function knownOffload(info) {
  const offs = isObj(info) && Array.isArray(info.offloads) ? info.offloads : [];
  for (let i = offs.length - 1; i >= 0; i--) {
    const o = offs[i];
    if (isObj(o) && o.project === String(S.project) && typeof o.roll === 'string' && o.roll &&
      Array.isArray(o.verified) && o.verified.length) return o;
  }
  return null;
}
function knownRoll(t) {
  const o = knownOffload(t.info);
  return o ? o.roll : '';
}

// The roll a card holds whatever other cards want: that of a card running,
// queued or finished (as it was started, when it is of this project), or a
// roll typed by hand.
function heldRoll(u) {
  let roll = '';
  if (u.state === 'ready') {
    if (u.rollTouched) roll = u.roll;
  } else if (u.opts && String(u.opts.project).trim() === String(S.project).trim()) {
    roll = u.opts.roll;
  }
  return String(roll || '').trim();
}

// A card's own name: the roll it went under before, else the reel name
// written in its clip names.
function ownRoll(t) {
  const known = knownRoll(t);
  if (known) return { roll: known.trim(), known: true };
  const reel = t.info && !t.info.error && typeof t.info.roll === 'string' ? t.info.roll.trim() : '';
  return reel ? { roll: reel, known: false } : null;
}

// The names no other card may be offered: every other card's roll (a
// waiting or running card's as it was started) and its own name.
function takenRolls(t) {
  const out = [];
  const add = r => { r = String(r || '').trim(); if (r && !out.includes(r)) out.push(r); };
  for (const u of cards.values()) {
    if (u === t) continue;
    add(u.state === 'ready' ? u.roll : heldRoll(u));
    const o = ownRoll(u);
    if (o) add(o.roll);
  }
  return out;
}

// Rolls are handed out one round at a time, so that two rounds never offer
// one name twice.
let rollRound = Promise.resolve([]);
function assignRolls() {
  rollRound = rollRound.then(assignRollsNow, assignRollsNow);
  return rollRound;
}

// Gives every ready card whose roll was not typed a roll that no other card
// here holds. A card keeps its own name unless another card holds it first:
// a running, queued or finished card or a typed roll; then a card that went
// under that name before; then the cards in the order they are shown. Any
// other card gets the project's next free name, passing over every roll and
// own name of the other cards; one offered a name before keeps it while it
// is free. Answers the cards whose roll changed.
async function assignRollsNow() {
  const all = Array.from(cards.values());
  const holders = new Map();
  for (const u of all) {
    const r = heldRoll(u);
    if (r && !holders.has(r)) holders.set(r, u);
  }
  const rank = u => { const o = ownRoll(u); return o ? (o.known ? 0 : 1) : 2; };
  const open = all.filter(u => u.state === 'ready' && !u.rollTouched && u.info)
    .map((u, i) => [u, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(x => x[0]);
  const changed = new Set();
  const set = (u, roll, from, why) => {
    if (u.roll !== roll) changed.add(u);
    u.roll = roll;
    u.rollFrom = from;
    u.rollWhy = why;
    u.field = null;
  };
  const need = [];
  for (const u of open) {
    const o = ownRoll(u);
    if (o && !holders.has(o.roll)) {
      set(u, o.roll, 'card', null);
      holders.set(o.roll, u);
    } else {
      if (o) u.rollWhy = { own: o.roll, known: o.known, holder: holders.get(o.roll).name };
      need.push(u);
    }
  }
  const reels = new Set(all.map(ownRoll).filter(Boolean).map(o => o.roll));
  const fresh = [];
  for (const u of need) {
    if (u.rollFrom === 'next' && u.roll && !holders.has(u.roll) && !reels.has(u.roll)) {
      holders.set(u.roll, u);
      if (!ownRoll(u)) u.rollWhy = null;
    } else {
      fresh.push(u);
    }
  }
  for (const u of fresh) {
    const why = ownRoll(u) ? u.rollWhy : null;
    let roll = 'A001';
    if (S.project) {
      const taken = takenRolls(u);
      for (const r of holders.keys()) if (!taken.includes(r)) taken.push(r);
      try {
        roll = String(await invoke('suggest_roll', { project: S.project, taken }));
      } catch (e) {
        roll = 'A001';
      }
    }
    // The card may have gone, started or been given a name meanwhile.
    if (cards.get(u.key) !== u || u.state !== 'ready' || u.rollTouched) continue;
    set(u, roll, 'next', why);
    holders.set(roll, u);
  }
  return Array.from(changed);
}

// Draws the cards whose roll changed and looks at them again.
function rollsChanged(list) {
  for (const u of list) {
    if (cards.get(u.key) !== u) continue;
    renderCard(u);
    preflight(u);
  }
}

// The cards that will be offloaded before this one, as the ledger lines they
// will leave: the running card, then the queued cards ahead of it (all of
// them for a card not queued).
function aheadOf(t) {
  const keys = current && current !== t.key ? [current] : [];
  for (const k of queue) {
    if (k === t.key) break;
    keys.push(k);
  }
  const out = [];
  for (const k of keys) {
    const u = cards.get(k);
    if (!u || !u.opts || !u.info || typeof u.info.fingerprint !== 'string') continue;
    out.push({ fingerprint: u.info.fingerprint, project: String(u.opts.project), roll: String(u.opts.roll) });
  }
  return out;
}

function opts(t) {
  const m = minCopies();
  return {
    source: t.mount,
    dests: ticked().map(v => v.mount),
    project: String(S.project),
    roll: t.roll,
    date: S.date ? String(S.date) : null,
    operator: S.operator ? String(S.operator) : null,
    hash: typeof S.hash === 'string' ? S.hash : null,
    min_copies: Number.isInteger(m) && m >= 0 ? m : null,
    again: t.again,
    retry: t.retry,
  };
}

function preflight(t) {
  clearTimeout(pfTimers.get(t.key));
  pfTimers.delete(t.key);
  if (t.state !== 'ready' && t.state !== 'queued') return;
  pfTimers.set(t.key, setTimeout(() => runPreflight(t), 250));
}
function preflightAll() { for (const t of cards.values()) preflight(t); }

async function runPreflight(t) {
  pfTimers.delete(t.key);
  if (cards.get(t.key) !== t) return;
  // A queued card is looked at with the options it was queued with.
  const queued = t.state === 'queued' && !!t.opts;
  if ((!queued && (!S.project || !t.roll || !ticked().length)) || !t.info || t.info.error) {
    t.pf = null;
    renderCard(t);
    return;
  }
  const o = queued ? t.opts : opts(t);
  const ahead = aheadOf(t);
  const sig = JSON.stringify([o, ahead]) + vols.length;
  t.pfSig = sig;
  let r;
  try {
    r = await invoke('preflight', { opts: o, ahead });
  } catch (e) {
    return;
  }
  if (t.pfSig !== sig) return;
  t.pf = isObj(r) ? r : null;
  t.pfFor = JSON.stringify(o);
  // A queued card counts with what its queued options find now.
  if (queued && pfGood(t)) t.pfDrives = countOf(t.pf.card_drives);
  // A queued card that its start would refuse goes back to ready, where the
  // advice says what to change.
  if (queued && t.state === 'queued' && t.pf && t.pf.ok === false) {
    queue = queue.filter(k => k !== t.key);
    t.state = 'ready';
    renderCards();
    preflightAll();
    return;
  }
  renderCard(t);
}

const pfGood = t => !!(t.pf && t.pf.ok === true);

function advice(t) {
  const err = t.pf && t.pf.error != null ? String(t.pf.error) : '';
  if (err.includes('already offloaded')) {
    // Only the card's bytes held against a copy make it the same card;
    // names, sizes and times alone can belong to another.
    const text = err.includes('bytes match the verified copy')
      ? 'This card was already offloaded: its bytes match its verified copy where compared.'
      : 'A card with the same file names, sizes and times was already offloaded. None of its copies could be read to tell whether it is this one.';
    return { text, link: 'copy it again anyway',
      fix: () => { t.again = true; preflight(t); } };
  }
  if (err.includes('unfinished attempt')) {
    return { text: `${t.roll} has an unfinished copy on a drive from an earlier try.`, link: 'clear it and start over',
      fix: () => { t.retry = true; preflight(t); } };
  }
  if (err.includes('DIFFERENT card')) {
    const text = err.includes('ahead in the queue')
      ? `${t.roll} goes to a different card ahead in the queue.`
      : `${t.roll} was already used for a different card on ${S.project}.`;
    return { text, link: 'use the next roll name',
      fix: async () => {
        const roll = await invoke('suggest_roll', { project: S.project, taken: takenRolls(t) });
        t.roll = String(roll);
        t.rollFrom = 'next';
        t.rollWhy = null;
        t.field = null;
        t.rollTouched = true;
        renderCards();
        preflight(t);
      } };
  }
  if (err.includes('Never overwriting')) {
    // The engine says why; the page only adds what to do.
    return { text: `${err.trim()} Pick another roll name.` };
  }
  return { text: windowWords(err) };
}

function startCard(t) {
  if (!pfGood(t) || t.state !== 'ready') return;
  clearTimeout(pfTimers.get(t.key));
  pfTimers.delete(t.key);
  t.dests = ticked().map(v => ({ name: v.name, mount: v.mount, dead: null }));
  t.opts = opts(t);
  // The drives the card will be on once every copy of this offload verifies,
  // as the preflight of these very options counted them.
  t.pfDrives = t.pfFor === JSON.stringify(t.opts) ? countOf(t.pf.card_drives) : 0;
  Object.assign(t, { snap: null, phase: null, phaseAt: null, pace: null, problems: [], checked: {}, times: {}, scanned: null,
    finished: false, done: null, log: [], verified: [], drives: 0, message: '', report: null, stopAsked: false });
  if (current && current !== t.key) {
    t.state = 'queued';
    queue.push(t.key);
    renderCards();
  } else {
    run(t);
  }
  // The cards behind this one no longer may take its roll.
  preflightAll();
}

async function run(t) {
  t.state = 'running';
  current = t.key;
  t.job = t.key + ':' + Date.now();
  renderCards();
  try {
    await invoke('start', { job: t.job, opts: t.opts });
  } catch (e) {
    t.state = 'stopped';
    t.message = errText(e);
    if (current === t.key) current = null;
    renderCards();
    next();
  }
}

function next() {
  current = null;
  // The cards still waiting are looked at again: the ledger now holds the
  // card that ended, and the queue ahead of them is shorter.
  while (queue.length) {
    const t = cards.get(queue.shift());
    if (t && t.state === 'queued') {
      run(t);
      preflightAll();
      return;
    }
  }
  renderCards();
  renderDrives();
  preflightAll();
}

const PROBLEM = /^\s*(card|copy \d+ \([^)]*\)):/;
function problemLines(log) {
  const out = [];
  const seen = new Set();
  for (const line of log.join('\n').split('\n')) {
    if (!PROBLEM.test(line)) continue;
    const s = line.trim();
    if (seen.has(s)) continue;
    seen.add(s);
    out.push(s);
  }
  return out;
}

function onTileEvent(t, ev) {
  if (!isObj(ev)) return;
  switch (ev.type) {
    case 'phase': {
      const now = Date.now() / 1000;
      if (t.phase && t.phaseAt !== null) t.times[t.phase] = now - t.phaseAt;
      t.phase = String(ev.phase);
      t.phaseAt = now;
      t.pace = newPace();
      t.snap = null;
      renderCard(t);
      break;
    }
    case 'scanned':
      t.scanned = ev;
      renderCard(t);
      break;
    case 'checked':
      t.checked[ev.index === null || ev.index === undefined ? 'card' : 'copy' + ev.index] = ev.ok === true;
      renderCard(t);
      break;
    case 'dest_failed': {
      const d = Number.isInteger(ev.index) ? t.dests[ev.index] : undefined;
      if (d) d.dead = String(ev.why);
      renderCard(t);
      break;
    }
    case 'done':
      t.verified = Array.isArray(ev.verified) ? ev.verified.filter(v => typeof v === 'string') : [];
      t.message = ev.message;
      t.report = ev.report;
      t.done = ev;
      t.finished = true;
      judge(t);
      t.problems = problemLines(t.log);
      renderCard(t);
      jobEnded();
      if (current === t.key) next();
      // The chime waits for the verdict that counts every offload of the card.
      rereadCard(t, ev).then(() => { if (t.done === ev) chime(t.state === 'safe'); });
      break;
    case 'stopped':
      t.state = 'stopped';
      t.message = ev.message;
      chime(false);
      renderCard(t);
      jobEnded();
      if (current === t.key) next();
      break;
    default:
      break;
  }
}

// A count from the shell: a whole number, else none.
const countOf = v => (Number.isInteger(v) && v > 0 ? v : 0);

// The verdict of a finished offload. A card is safe to format once its
// verified copies are on enough physical drives, counted over every offload of
// it: a card offloaded to one drive and then to another is on two, offloaded
// twice to one drive it is on one. Only the shell can tell drives apart, so
// the count is the largest of what it told: the drives of the card's
// information, the drives the preflight counted with this offload once every
// copy verified, and this offload's own copies (on separate drives).
function judge(t) {
  const ev = t.done;
  const m = t.opts && Number.isInteger(t.opts.min_copies) ? t.opts.min_copies : minCopies();
  const pass = ev.result === 'PASS';
  t.drives = Math.max(cardDrives(t.info), pass ? t.pfDrives : 0, pass ? t.verified.length : 0);
  if (!pass) t.state = 'bad';
  else t.state = ev.safe === true || t.drives >= m ? 'safe' : 'notyet';
}

// The physical drives holding the card's verified copies, as the card's
// information counts them.
function cardDrives(info) {
  return isObj(info) && !info.error ? countOf(info.drives) : 0;
}

// After an offload the ledger holds its entry: the card's information is read
// again, so that the tile counts what the ledger counts. What is read is
// taken only when it is the same card: a card pulled meanwhile leaves its
// mount folder empty (or another card in its place), and the tile keeps what
// it knew.
async function rereadCard(t, ev) {
  let info;
  try {
    info = await invoke('card_info', { mount: t.mount });
  } catch (e) {
    return;
  }
  if (!isObj(info) || info.error || cards.get(t.key) !== t || !sameCard(t.info, info)) return;
  t.info = info;
  if (t.done !== ev || !t.finished) {
    renderCard(t);
    return;
  }
  const was = [t.state, t.drives];
  judge(t);
  if (t.state !== was[0] || t.drives !== was[1]) renderCard(t);
}

function sameCard(a, b) {
  return isObj(a) && isObj(b) && typeof a.fingerprint === 'string' && a.fingerprint !== '' && a.fingerprint === b.fingerprint;
}

// The big number of a running tile: its percentage, or the step that remains
// once the bytes have all moved.
function tileNum(t) {
  const step = stepLeft(t.phase, t.snap);
  return step ? [step, true] : [tilePctText(t), false];
}

function onProgress(t, snap) {
  t.snap = isObj(snap) ? snap : null;
  if (t.snap) {
    if (!t.pace) t.pace = newPace();
    paceAdd(t.pace, t.snap.done);
  }
  paintProgress(t);
}

function paintProgress(t) {
  const v = tilePct(t);
  const p = document.getElementById('pct-' + t.key);
  if (p) {
    const [text, step] = tileNum(t);
    p.textContent = text;
    p.classList.toggle('step', step);
  }
  const bar = document.getElementById('bar-' + t.key);
  if (bar) bar.style.width = v.toFixed(1) + '%';
  const stats = document.getElementById('stats-' + t.key);
  if (stats) stats.innerHTML = statsHtml(t);
  const el = tileEl(t.key);
  const em = el && el.querySelector('.rail li.now em');
  if (em) em.textContent = stepDetail(t, railStep(t.phase));
}

function tileEl(key) {
  for (const el of document.querySelectorAll('#cards > article')) if (el.dataset.key === key) return el;
  return null;
}
function tileByJob(job) {
  for (const t of cards.values()) if (t.job !== null && t.job === job) return t;
  return null;
}

// --- drawing tiles

function note(kind, ic, html) {
  return `<div class="note ${kind}">${icon(ic)}<span>${html}</span></div>`;
}

function cardHtml(t) {
  const cls = 'card ' + t.state + (t.state === 'stopped' ? ' bad' : '');
  const info = t.info;
  let top = icon(t.folder ? 'folder' : 'card-details') + `<span class="card-name">${esc(t.name)}</span>`;
  if (info && !info.error) {
    const cam = typeof info.camera === 'string' ? info.camera : '';
    if (cam && cam !== 'Unknown') top += `<span class="chip">${esc(camShort(cam))}</span>`;
    top += `<span class="card-meta">${esc(info.size)} · ${fileCount(info.files)}</span>`;
  }
  // The tile keeps what it knew of a card that was pulled, and says so.
  if (t.gone) top += '<span class="card-gone">card removed</span>';
  if (t.state !== 'running' && t.state !== 'queued') {
    top += `<button type="button" class="card-x" data-act="close" title="${t.folder ? 'remove' : 'hide'}">${icon('close')}</button>`;
  }
  let body;
  if (t.state === 'ready') body = readyBody(t);
  else if (t.state === 'running' || t.state === 'queued') body = runBody(t);
  else body = doneBody(t);
  return `<article class="${cls}" data-key="${esc(t.key)}"><div class="card-main"><div class="card-top">${top}</div>${body}</div></article>`;
}

function goReady(t) { return pfGood(t) && !!S.project && ticked().length > 0; }
function goLabel(t) { return (current && current !== t.key ? 'queue ' : 'offload ') + (t.roll || 'card'); }

function destLine(t) {
  if (!S.project || !t.roll) return '';
  const n = ticked().length;
  return `<div class="dest-path">goes to <b>${esc(S.project)} / ${esc(day())} / ${esc(t.roll)}</b> on ${n} ${plural(n, 'drive', 'drives')}</div>`;
}

function readyBody(t) {
  const value = t.field !== null ? t.field : t.roll;
  const id = 'roll-' + t.key;
  return `<div class="roll"><div><label for="${esc(id)}">roll</label>` +
    `<input type="text" class="rollin" id="${esc(id)}" value="${esc(value)}" maxlength="40" spellcheck="false" autocomplete="off"></div>` +
    `<button type="button" class="btn primary big go" data-act="go"${goReady(t) ? '' : ' disabled'}>${esc(goLabel(t))}</button>` +
    destLine(t) + `</div>` + readyNotes(t);
}

function cardStatusLine(t) {
  const info = t.info;
  if (!info) return note('info dim', 'card-details', 'reading the card ...');
  if (info.error) return note('warn', 'warning-fill', esc(info.error));
  if (info.empty === true) return note('warn', 'warning-fill', 'this card is empty');
  const copies = Array.isArray(info.copies) ? info.copies : [];
  if (copies.length) {
    const offs = Array.isArray(info.offloads) ? info.offloads : [];
    const went = knownOffload(info) || offs.find(o => isObj(o) && Array.isArray(o.verified) && o.verified.length) || {};
    const n = Math.max(cardDrives(info), 1);
    if (info.matched === 'listing') {
      return note('info', 'warning-circle-fill',
        `a card with the same file names, sizes and times was offloaded as <b>${esc(went.project)}/${esc(went.roll)}</b>, ` +
        `${n} verified ${plural(n, 'copy', 'copies')}. none of them could be read to tell whether it is this card.`);
    }
    const safe = n >= minCopies();
    return note('info', safe ? 'check-circle-fill' : 'warning-circle-fill',
      `already offloaded as <b>${esc(went.project)}/${esc(went.roll)}</b>, ${n} verified ${plural(n, 'copy', 'copies')}. ` +
      (safe ? 'safe to format.' : 'not safe to format yet.'));
  }
  return '';
}

// Why a card does not go under its own name.
function rollWhyLine(t) {
  const w = t.rollWhy;
  if (!w || t.rollTouched || t.rollFrom !== 'next' || !t.roll) return '';
  const said = w.known ? `it went under ${esc(w.own)} before` : `its clips say ${esc(w.own)}`;
  return note('info', 'warning-circle-fill', `${said}, which ${esc(w.holder)} goes under. this card gets the next free roll, ${esc(t.roll)}.`);
}

function readyNotes(t) {
  let html = cardStatusLine(t) + rollWhyLine(t);
  const n = ticked().length;
  if (!S.project) {
    html += note('warn', 'warning-fill', 'set the project first. <button type="button" class="link" data-act="project">set it</button>');
  } else if (t.info && !t.roll) {
    html += note('warn', 'warning-fill', 'type a roll name for this card.');
  } else if (!n) {
    html += note('warn', 'warning-fill', 'tick at least one drive on the right.');
  } else if (t.pf && !pfGood(t)) {
    const a = advice(t);
    html += note('warn', 'warning-fill', esc(a.text) + (a.link ? ` <button type="button" class="link" data-act="fix">${esc(a.link)}</button>` : ''));
  }
  if (pfGood(t) && t.retry && Array.isArray(t.pf.retry_clears) && t.pf.retry_clears.length) {
    html += note('info', 'arrows-clockwise', 'will clear the unfinished copy first');
  }
  // The drives the card will be on: the ticked ones and those of its earlier
  // copies, each drive once, as the preflight counts them.
  const after = pfGood(t) && Number.isInteger(t.pf.card_drives) ? t.pf.card_drives : n;
  if (pfGood(t) && after < minCopies()) {
    const lead = after === n ? `only ${n} ${plural(n, 'drive', 'drives')} ticked.`
      : `with its earlier copies the card will be on only ${after} ${plural(after, 'drive', 'drives')}.`;
    html += note('info', 'warning-circle-fill',
      `${lead} the card won't be safe to format until it has ${esc(S.minCopies)} verified copies.`);
  }
  return html;
}

// While the roll field has the focus only these parts change, so typing is never disturbed.
function updateReadyParts(t, el) {
  const main = el.querySelector('.card-main');
  for (const n of main.querySelectorAll(':scope > .note')) n.remove();
  main.insertAdjacentHTML('beforeend', readyNotes(t));
  const go = el.querySelector('.go');
  if (go) {
    go.disabled = !goReady(t);
    go.textContent = goLabel(t);
    const old = el.querySelector('.dest-path');
    if (old) old.remove();
    go.insertAdjacentHTML('afterend', destLine(t));
  }
}

const STEPS = [['scan', 'read the card'], ['copy', 'copy to every drive'], ['verify', 'check every copy'], ['report', 'write checksums']];
// The clip check comes after the verify and is shown as the last part of
// that step.
const railStep = phase => (phase === 'clips' ? 'verify' : phase);
// The phases with a percentage, a bar and statistics.
const MOVING = ['copy', 'verify', 'clips'];

function stepDetail(t, step) {
  const n = t.dests.length;
  switch (step) {
    case 'scan':
      return t.scanned ? `${t.scanned.files} ${plural(Number(t.scanned.files), 'file', 'files')}, ${human(t.scanned.bytes)}` : 'listing every file';
    case 'copy':
      if (own(t.times, 'copy')) {
        const bytes = t.scanned ? Number(t.scanned.bytes) || 0 : 0;
        return `${dur(t.times.copy)} at ${human(bytes / Math.max(t.times.copy, 0.001))}/s`;
      }
      if (t.phase === 'copy' && t.snap && t.snap.items > 0) return `file ${t.snap.item} of ${t.snap.items}`;
      return `${n} ${plural(n, 'drive', 'drives')} at once`;
    case 'verify': {
      if (t.phase === 'clips') return t.snap && t.snap.items > 0 ? `clip ${t.snap.item} of ${t.snap.items}` : 'opening the clips';
      if (own(t.times, 'verify')) return `card and ${n} ${plural(n, 'copy', 'copies')} in ${dur(t.times.verify)}`;
      if (t.phase === 'verify') {
        const k = Object.values(t.checked).filter(ok => ok === true).length;
        return `${k} of ${n + 1} done`;
      }
      return 'read back from disk';
    }
    default:
      return 'ASC MHL and reports';
  }
}

function railHtml(t) {
  let cur = STEPS.findIndex(s => s[0] === railStep(t.phase));
  if (cur < 0) cur = 0;
  return '<ol class="rail">' + STEPS.map(([step, label], i) => {
    const st = t.state === 'queued' ? 'next' : i < cur ? 'done' : i === cur ? 'now' : 'next';
    const dot = st === 'done' ? icon('check') : String(i + 1);
    return `<li class="${st}"><span class="dot">${dot}</span><b>${esc(label)}</b><em>${esc(stepDetail(t, step))}</em></li>`;
  }).join('') + '</ol>';
}

function statsHtml(t) {
  const s = t.snap;
  if (!s) return '';
  let html = '';
  if (t.phase === 'copy' && s.items > 0) html += `<span>file ${esc(s.item)} of ${esc(s.items)}</span>`;
  if (t.phase === 'clips' && s.items > 0) html += `<span>clip ${esc(s.item)} of ${esc(s.items)}</span>`;
  // Opening clips reads little of them: sizes and a rate in bytes would mean nothing.
  if (t.phase !== 'clips') {
    const speed = stepLeft(t.phase, s) ? '' : paceShown(t.pace, s)[0];
    html += `<span>${human(s.done)} of ${human(s.total)}</span><span>${esc(speed)}</span>`;
  }
  const eta = tileEta(t);
  html += `<span>${eta !== null ? dur(eta) + ' left' : ''}</span>`;
  html += `<span class="file">${esc(s.file)}</span>`;
  return html;
}

const WORDS = { scan: 'reading the card', copy: 'copying', verify: 'checking', clips: 'opening clips', report: 'writing checksums' };
const EXPLAIN = {
  verify: 'the card and every copy are read back off the disks and compared, file by file',
  clips: 'every clip on the card is opened to make sure it reads. the copies are checked already',
  copy: 'one read of the card, written to every drive at once and hashed on the way',
  report: 'ASC MHL, report, file list and record go into every copy',
};

function runBody(t) {
  const queued = t.state === 'queued';
  const word = queued ? 'waiting' : own(WORDS, t.phase) ? WORDS[t.phase] : 'starting';
  const moving = !queued && MOVING.includes(t.phase);
  const v = tilePct(t);
  let explain;
  if (queued) {
    const cur = current ? cards.get(current) : null;
    explain = `starts when ${cur && cur.roll ? cur.roll : 'the current card'} is done`;
  } else {
    explain = own(EXPLAIN, t.phase) ? EXPLAIN[t.phase] : 'listing every file and checking the drives have room';
  }
  // Every step draws the same parts, those it does not use kept empty and
  // unseen, so that the tile keeps its height from step to step and nothing
  // below it moves under the pointer.
  let html = railHtml(t);
  html += `<div class="now-row"><span class="state">${word}</span>` +
    (moving ? `<span class="big-num${tileNum(t)[1] ? ' step' : ''}" id="pct-${esc(t.key)}">${esc(tileNum(t)[0])}</span>`
      : '<span class="big-num idle" aria-hidden="true">0%</span>') + '</div>';
  html += `<div class="dim sub">${esc(explain)}</div>`;
  if (moving) {
    html += `<div class="bar${t.phase !== 'copy' ? ' verify' : ''}"><i id="bar-${esc(t.key)}" style="width:${v.toFixed(1)}%"></i></div>`;
    html += `<div class="stats" id="stats-${esc(t.key)}">${statsHtml(t)}</div>`;
  } else {
    html += '<div class="bar idle"><i></i></div><div class="stats idle"></div>';
  }
  html += destRows(t);
  html += '<div class="card-foot">' + (queued
    ? '<button type="button" class="btn ghost" data-act="unqueue">take out of the queue</button>'
    : `<button type="button" class="btn ghost" data-act="stop">${icon('stop-fill')}stop</button>`) + '</div>';
  return html;
}

// From the verify on, the card has a row of its own.
const CHECKING = ['verify', 'clips', 'report'];

function destRows(t) {
  const row = (cls, ic, name, state) =>
    `<div${cls ? ` class="${cls}"` : ''}>${icon(ic)}<b>${esc(name)}</b> <span>${esc(state)}</span></div>`;
  const stopped = t.state === 'stopped';
  // A location that has neither failed nor matched: what it is doing, or on
  // a finished tile the state it ended in.
  const pending = card => {
    if (t.finished) return 'not checked';
    if (stopped) {
      if (t.phase === 'copy') return 'copy not finished';
      if (CHECKING.includes(t.phase)) return 'check not finished';
      return card ? 'not read back' : 'nothing written';
    }
    if (t.phase === 'verify') return 'reading back';
    if (t.phase === 'report') return 'writing checksums';
    if (t.phase === 'copy') return 'writing';
    return 'waiting';
  };
  let html = '';
  if (CHECKING.includes(t.phase) || t.finished) {
    const c = t.checked.card;
    html += c === true ? row('ok', 'check', 'card', 'matches')
      : c === false ? row('dead', 'warning-fill', 'card', 'read problem')
        : row('', 'card-details', 'card', pending(true));
  }
  t.dests.forEach((d, i) => {
    const c = t.checked['copy' + i];
    if (d.dead) return (html += row('dead', 'warning-fill', d.name, d.dead));
    if (c === true) return (html += row('ok', 'check', d.name, 'every file matches'));
    if (c === false) return (html += row('dead', 'warning-fill', d.name, 'check failed'));
    html += row('', 'hard-drive', d.name, pending(false));
  });
  // Until the card's row comes with the verify, its room is kept.
  if (!t.finished && !stopped && !CHECKING.includes(t.phase)) html += '<p class="hold" aria-hidden="true">&nbsp;</p>';
  return html ? `<div class="dests">${html}</div>` : '';
}

function failWhy(t) {
  if (t.checked.card === false) {
    return "the card itself gave a read problem while being checked. it's not offloaded. try another reader before anything else.";
  }
  const failed = t.dests.filter((d, i) => d.dead || t.checked['copy' + i] === false).map(d => d.name);
  const good = t.dests.filter(d => !failed.includes(d.name)).map(d => d.name);
  let s = `${failed.length ? failed.join(' and ') : 'a drive'} failed. `;
  s += good.length ? `${plural(good.length, 'the copy on', 'copies on')} ${good.join(' and ')} verified. ` : 'no copy verified. ';
  return s + `offload it to ${good.length ? 'another' : 'a working'} drive before formatting.`;
}

function doneBody(t) {
  // "stopped" heads only an offload that the DIT stopped; one that ended
  // by itself (a card pulled, a refused start) was not offloaded.
  const verdicts = { safe: ['check', 'safe to format'], notyet: ['warning-fill', "don't format yet"],
    stopped: ['warning-fill', t.stopAsked ? 'stopped' : 'not offloaded'], bad: ['warning-fill', "don't format"] };
  const [vi, vt] = verdicts[t.state] || verdicts.bad;
  // The number beside the roll is this roll's verified copies; the card's
  // drives over all its offloads, which the verdict goes by, are said of
  // the card.
  const nv = t.verified.length;
  const nc = Math.max(t.drives, nv);
  const card = nc > nv ? ` with its earlier offloads the card is on ${nc} drives.` : '';
  let why;
  if (t.state === 'safe') why = `${t.roll} is on ${nv} ${plural(nv, 'drive', 'drives')}, every file checked against the card.${card}`;
  else if (t.state === 'notyet' && card) {
    why = `${t.roll} is on ${nv} ${plural(nv, 'drive', 'drives')}, and the card on only ${nc} with its earlier offloads. ` +
      'offload it to another drive before formatting.';
  }
  else if (t.state === 'notyet') why = `${t.roll} verified, but only ${nc} ${plural(nc, 'copy', 'copies')}. offload it to another drive before formatting.`;
  else if (t.state === 'stopped') why = t.message ? windowWords(t.message) : 'the offload stopped.';
  else why = failWhy(t);
  let html = `<div class="verdict">${icon(vi)}<span>${vt}</span></div>`;
  html += `<div class="why">${esc(why)}${t.gone ? ' <span class="dim">(card removed)</span>' : ''}</div>`;
  const ev = t.done;
  if (ev) {
    const good = t.state === 'safe' || t.state === 'notyet';
    const n = t.dests.length;
    const cam = t.scanned && typeof t.scanned.camera === 'string' && t.scanned.camera && t.scanned.camera !== 'Unknown'
      ? ', ' + t.scanned.camera : '';
    const copySecs = Number(ev.copy_secs) || 0;
    const line = (ic, text) => `<li>${icon(ic)}<span>${esc(text)}</span></li>`;
    html += '<ol class="log">' +
      line('check', `read ${ev.files} ${plural(Number(ev.files), 'file', 'files')}, ${human(ev.bytes)}${cam}`) +
      line('check', `copied to ${n} ${plural(n, 'drive', 'drives')} at once in ${dur(copySecs)} (${human((Number(ev.bytes) || 0) / Math.max(copySecs, 0.001))}/s)`) +
      line(good ? 'check' : 'warning-fill', `read the card and every copy back from disk, compared every file (${ev.hash}) in ${dur(ev.verify_secs)}`) +
      (nv ? line('check', `wrote an ASC MHL, report and file list into ${plural(nv, 'the copy', 'each copy')}`)
        : line('warning-fill', 'no copy verified, so no checksums were written')) +
      '</ol>';
  }
  if (t.dests.length) html += destRows(t);
  const warnings = ev && Array.isArray(ev.warnings) ? ev.warnings.slice(0, 6) : [];
  if (warnings.length) {
    html += '<div class="warns">' + warnings.map(w => `<div>${icon('warning-circle-fill')}<span>${esc(windowWords(w))}</span></div>`).join('') + '</div>';
  }
  if (t.state !== 'safe' && t.problems.length) {
    html += '<ul class="problems">' + t.problems.slice(0, 50).map(p => `<li>${esc(windowWords(p))}</li>`).join('') + '</ul>';
  }
  let foot = '';
  if (!t.folder && !t.gone) foot += '<button type="button" class="btn" data-act="eject">eject card</button>';
  if (t.report) foot += `<button type="button" class="btn ghost" data-act="report">${icon('file')}report</button>`;
  if (nv) foot += `<button type="button" class="btn ghost" data-act="reveal">${icon('folder')}show copy</button>`;
  // A pulled card is tried again once it is back in a reader.
  if ((t.state === 'stopped' || t.state === 'bad') && !t.gone) {
    foot += `<button type="button" class="btn ghost" data-act="again">${icon('arrows-clockwise')}try again</button>`;
  }
  return html + `<div class="card-foot">${foot}</div>`;
}

function renderCards() {
  const a = document.activeElement;
  let focusId = null, s0 = null, s1 = null;
  if (a && a.classList && a.classList.contains('rollin')) {
    focusId = a.id;
    s0 = a.selectionStart;
    s1 = a.selectionEnd;
  }
  $('#cards').innerHTML = Array.from(cards.values()).map(cardHtml).join('');
  for (const el of $$('#cards > article')) {
    const t = cards.get(el.dataset.key);
    if (t) holdHeight(t, el);
  }
  $('#cardsEmpty').hidden = cards.size > 0;
  $('#cardHint').hidden = cards.size === 0;
  if (focusId) {
    const f = document.getElementById(focusId);
    if (f) {
      f.focus();
      try { f.setSelectionRange(s0, s1); } catch (e) { /* not a text field */ }
    }
  }
}

function renderCard(t) {
  const el = tileEl(t.key);
  if (!el || cards.get(t.key) !== t) return renderCards();
  const a = document.activeElement;
  if (t.state === 'ready' && a && a.classList && a.classList.contains('rollin') && el.contains(a)) {
    updateReadyParts(t, el);
    return;
  }
  el.outerHTML = cardHtml(t);
  holdHeight(t, tileEl(t.key));
}

// A running or waiting tile is drawn at least as high as it was drawn
// before, whatever its step shows now; a finished one as high as it is.
function holdHeight(t, el) {
  if (!el) return;
  if (t.state !== 'running' && t.state !== 'queued') {
    t.minH = 0;
    return;
  }
  if (t.minH) el.style.minHeight = t.minH + 'px';
  t.minH = Math.max(t.minH || 0, el.getBoundingClientRect().height);
}

function tileAction(t, act) {
  switch (act) {
    case 'go':
      startCard(t);
      break;
    case 'fix': {
      const a = advice(t);
      if (a.fix) Promise.resolve(a.fix()).catch(() => {});
      break;
    }
    case 'stop':
      t.stopAsked = true;
      invoke('cancel').catch(() => {});
      // Once the copies are checked a stop no longer undoes the offload.
      if (t.phase === 'clips') toast('stopping the clip check. the copies keep their verdict.');
      else if (t.phase === 'report') toast('writing the checksums. the offload ends in a moment.');
      else toast('stopping. the card is not offloaded.', true);
      break;
    case 'unqueue':
      queue = queue.filter(k => k !== t.key);
      if (t.state === 'queued') {
        t.state = 'ready';
        renderCards();
        preflightAll();
      }
      break;
    case 'eject':
      invoke('eject', { mount: t.mount }).then(() => {
        toast(`${t.name} ejected. pull it out.`);
        if (cards.get(t.key) === t) {
          dropTile(t);
          renderCards();
          renderDrives();
        }
      }, e => toast(errText(e), true));
      break;
    case 'report':
      if (t.report) invoke('open_path', { path: t.report }).catch(() => {});
      break;
    case 'reveal':
      if (t.verified.length) invoke('reveal', { path: t.verified[0] }).catch(() => {});
      break;
    case 'again':
      if ((t.state !== 'stopped' && t.state !== 'bad') || t.gone) break;
      t.state = 'ready';
      t.retry = true;
      // The card goes again under the roll its unfinished attempt holds.
      t.rollTouched = true;
      t.pf = null;
      t.pfSig = null;
      renderCards();
      preflight(t);
      break;
    case 'close':
      if (t.state === 'ready' && !t.folder && t.key.startsWith('v:')) {
        // A tile moved aside keeps its volume's id before the mark.
        if (setRole(t.key.slice(2).split('#')[0], 'drive')) save();
      }
      dropTile(t);
      renderCards();
      renderDrives();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Drives column

const pc = x => (Math.max(0, Math.min(1, x)) * 100).toFixed(1);

function driveWarn(v, need) {
  if (v.read_only) return 'read-only';
  if (v.internal) return 'this computer';
  // free < need * 1.01 + 64 MB, in whole numbers so the boundary is exact
  if (need > 0 && (Number(v.free) || 0) * 100 < need * 101 + 6400000000) return 'not enough room';
  const fs = String(v.fs || '').toLowerCase();
  if (/fat32|ms-dos|msdos/.test(fs) && !fs.includes('exfat')) return 'FAT32: no files over 4 GB';
  return '';
}

function driveHtml(v, need) {
  const on = isTicked(v);
  const free = Number(v.free) || 0, total = Number(v.total) || 0;
  const used = total > 0 ? 1 - free / total : 0;
  let space = `<i style="width:${pc(used)}%"></i>`;
  if (on && need > 0 && total > 0) {
    space += `<b style="left:${pc(used)}%;width:${pc(Math.min(free / total, need / total))}%"></b>`;
  }
  const warn = driveWarn(v, need);
  return `<div class="drive ${on ? 'on' : 'off'}${v.read_only ? ' blocked' : ''}" data-name="${esc(v.name)}" role="checkbox" aria-checked="${on}" tabindex="0">` +
    `<span class="tick">${on ? icon('check') : ''}</span><div class="drive-body">` +
    `<div class="drive-top"><span class="drive-name">${esc(v.name)}</span><span class="drive-fs">${esc(v.fs)}${v.bus ? ' · ' + esc(v.bus) : ''}</span></div>` +
    `<div class="space">${space}</div>` +
    `<div class="drive-free"><span>${human(free)} free of ${human(total)}</span>${warn ? ` <span class="drive-warn">${warn}</span>` : ''}</div>` +
    // A drive whose folders look like a card's asks, and only asks.
    `<div class="drive-actions${v.card ? ' asks' : ''}">${v.card ? `<span>looks like a card (${esc(v.card)})</span> ` : ''}` +
    `<button type="button" class="link" data-card="${esc(v.id)}">this is a card</button></div>` +
    '</div></div>';
}

function renderDrives() {
  const list = drives();
  const box = $('#drives');
  const a = document.activeElement;
  const focusAt = a && a.classList && a.classList.contains('drive') ? Array.from(box.children).indexOf(a) : -1;
  $('#drivesEmpty').hidden = list.length > 0;
  let need = 0;
  for (const t of cards.values()) {
    if (t.state === 'ready' && t.info && !t.info.error) need = Math.max(need, Number(t.info.bytes) || 0);
  }
  box.innerHTML = list.map(v => driveHtml(v, need)).join('');
  if (focusAt >= 0 && box.children[focusAt]) box.children[focusAt].focus();
  const copies = $('#copies');
  const n = ticked().length, m = minCopies();
  let html = '';
  if (list.length && !n) html = 'no drive ticked.';
  else if (list.length) {
    html = `<b>${n} ${plural(n, 'copy', 'copies')}</b> per card. ` + (n >= m
      ? `safe to format once ${n === 1 ? 'it verifies' : n === 2 ? 'both verify' : 'all verify'}.`
      : `a card needs ${esc(S.minCopies)} verified copies before it's safe to format.`);
  }
  copies.innerHTML = html;
  copies.className = 'copies' + (n > 0 && n < m ? ' warn' : '');
}

async function toggleDrive(name) {
  const v = drives().find(d => d.name === name);
  if (!v || v.read_only) return;
  setKey(S.drives, name, !(own(S.drives, name) && S.drives[name] === true));
  rememberDrives();
  await save();
  renderDrives();
  renderCards();
  preflightAll();
}

async function markCard(id) {
  if (setRole(id, 'card')) await save();
  renderDrives();
  poll();
}

// ---------------------------------------------------------------------------
// Project button and sheet

function paintShow() {
  const n = $('#showName');
  if (S.project) {
    n.textContent = String(S.project);
    n.classList.remove('unset');
  } else {
    n.textContent = 'set the project';
    n.classList.add('unset');
  }
  $('#showDate').textContent = S.date && S.date !== D.today ? String(S.date) : 'today';
}

function openSheet() {
  $('#fProject').value = S.project || '';
  $('#fDate').value = day() || '';
  $('#fOperator').value = S.operator || D.operator || '';
  $('#fCopies').value = String(S.minCopies);
  $('#fHash').value = String(S.hash);
  $('#logsAt').textContent = `Tirn DIT ${D.version} · records in ${D.logs}`;
  $('#sheet').hidden = false;
  setTimeout(() => $('#fProject').focus(), 30);
}

async function closeSheet() {
  const sheet = $('#sheet');
  if (sheet.hidden) return;
  S.project = $('#fProject').value.trim();
  const d = $('#fDate').value;
  S.date = !d || d === D.today ? '' : d;
  S.operator = $('#fOperator').value.trim();
  S.minCopies = Number($('#fCopies').value);
  S.hash = $('#fHash').value;
  sheet.hidden = true;
  paintShow();
  await save();
  // The names offered for the project before are let go first, so that
  // none of them holds a name back from another card.
  for (const t of cards.values()) {
    if (t.state === 'ready' && !t.rollTouched) Object.assign(t, { roll: '', rollFrom: '', rollWhy: null });
  }
  await assignRolls();
  renderCards();
  renderDrives();
  preflightAll();
}

// ---------------------------------------------------------------------------
// Check, seal and history

function renderCheckDrives() {
  $('#checkDrives').innerHTML = vols.map(v =>
    `<button type="button" class="btn ghost" data-check="${esc(v.mount)}">${icon('hard-drive')}${esc(v.name)}</button>`).join('');
}

function checkPanel(kind, path) {
  checkN += 1;
  const ck = { job: kind + '-' + checkN, kind, path, snap: null, pace: newPace(), cur: null, item: 0, items: 0, done: null };
  checks.set(ck.job, ck);
  const el = document.createElement('div');
  el.id = 'ck-' + ck.job;
  $('#checkOut').prepend(el);
  paintCheck(ck);
  return ck;
}

function doJob(kind, path) {
  if (current) {
    toast('wait for the offload to finish', true);
    return;
  }
  const ck = checkPanel(kind, path);
  invoke(kind, { job: ck.job, path }).catch(e => {
    ck.done = { ok: false, message: errText(e) };
    paintCheck(ck);
  });
}
const doCheck = path => doJob('check', path);
const doSeal = path => doJob('seal', path);

function onCheckEvent(ck, ev) {
  if (!isObj(ev)) return;
  if (ev.type === 'check_roll') {
    ck.cur = ev.roll;
    ck.item = countOf(ev.item);
    ck.items = countOf(ev.items);
    ck.snap = null;
    ck.pace = newPace();
    paintCheck(ck);
  } else if (ev.type === 'check_done') {
    const results = Array.isArray(ev.results) ? ev.results.filter(isObj) : [];
    const ok = results.length > 0 && results.every(r => r.ok === true);
    ck.done = { ok, message: ev.message, results };
    chime(ok);
    paintCheck(ck);
    jobEnded();
  } else if (ev.type === 'seal_done') {
    // A seal that recorded files as changed or missing is no success: it
    // lists them, as a check does.
    const problems = Array.isArray(ev.problems) ? ev.problems.filter(p => typeof p === 'string') : [];
    const count = Math.max(problems.length, Number.isInteger(ev.unmatched) ? ev.unmatched : 0);
    ck.done = { ok: ev.ok === true, warn: ev.ok === true && count > 0, message: ev.message, results: [], problems, count };
    paintCheck(ck);
    jobEnded();
  }
}

function paintCheck(ck) {
  const el = document.getElementById('ck-' + ck.job);
  if (!el) return;
  if (!ck.done) {
    const s = ck.snap;
    const v = pct(s);
    const step = stepLeft(ck.kind, s);
    let head = step || (ck.kind === 'check' ? 'checking' : 'sealing') + (s ? ' ' + pctText(s.done, s.total, true) : '');
    if (ck.items > 1) head += ` · roll ${ck.item} of ${ck.items}`;
    let html = `<div class="result run"><h4>${esc(head)}</h4>`;
    html += `<div class="path">${esc(ck.cur !== null && ck.cur !== undefined ? ck.cur : ck.path)}</div>`;
    html += `<div class="bar verify"><i style="width:${v.toFixed(1)}%"></i></div>`;
    if (s) {
      const [speed, left] = step ? ['', null] : paceShown(ck.pace, s);
      html += `<div class="stats"><span>${human(s.done)} of ${human(s.total)}</span><span>${esc(speed)}</span>` +
        `<span>${left !== null ? dur(left) + ' left' : ''}</span></div>`;
    }
    el.innerHTML = html + '</div>';
    return;
  }
  const d = ck.done;
  const cls = d.warn ? 'warn' : d.ok ? 'ok' : 'bad';
  let html = `<div class="result ${cls}"><h4>${icon(cls === 'ok' ? 'check' : 'warning-fill')}<span>${esc(windowWords(d.message))}</span></h4>`;
  html += `<div class="path">${esc(ck.path)}</div>`;
  if (d.warn) html += problemList(d.problems, d.count);
  for (const r of d.results || []) {
    html += `<div style="margin-top:10px"><b>${r.ok === true ? 'ok' : 'FAILED'}</b> <span class="path">${esc(r.roll)}</span>`;
    if (r.ok === true) {
      html += ` <span class="dim">${fileCount(r.files)}, ${human(r.bytes)}</span>`;
    } else {
      const probs = Array.isArray(r.problems) ? r.problems : [];
      html += problemList(probs, probs.length);
    }
    html += '</div>';
  }
  el.innerHTML = html + '</div>';
}

// At most 20 problems by name, then how many more there are.
function problemList(problems, count) {
  const shown = problems.slice(0, 20);
  let html = shown.map(p => `<li>${esc(windowWords(p))}</li>`).join('');
  if (count > shown.length) html += `<li>... and ${count - shown.length} more</li>`;
  return '<ul class="problems">' + html + '</ul>';
}

async function pickAnd(title, then) {
  let p;
  try {
    p = await pickFolder(title);
  } catch (e) {
    return;
  }
  if (typeof p === 'string' && p) then(p);
}

function entryCopies(e) {
  const strs = a => (Array.isArray(a) ? a.filter(x => typeof x === 'string') : []);
  if (Array.isArray(e.verified)) return strs(e.verified);
  if (e.result === 'PASS') return strs(e.dests);
  return [];
}

async function renderHistory() {
  let list;
  try {
    list = await invoke('history');
  } catch (e) {
    return;
  }
  const box = $('#hist');
  if (!Array.isArray(list) || !list.length) {
    box.innerHTML = '<div class="empty"><h3>nothing yet</h3><p>every card offloaded on this computer shows up here.</p></div>';
    return;
  }
  const str = v => (typeof v === 'string' ? v : '');
  const rows = list.map(raw => {
    const e = isObj(raw) ? raw : {};
    const copies = entryCopies(e);
    // The drives holding the card's verified copies once this offload was
    // done, over all its offloads so far, as the shell counted them.
    const n = Number.isInteger(e.card_drives) && e.card_drives >= 0 ? e.card_drives : copies.length;
    let res;
    if (e.result !== 'PASS') res = '<span class="res fail">FAIL</span>';
    else if (n >= minCopies()) res = '<span class="res safe">safe</span>';
    else res = `<span class="res pass">${n} ${plural(n, 'copy', 'copies')}</span>`;
    return '<tr>' +
      `<td>${esc(str(e.end_local).slice(0, 16))}</td>` +
      `<td><span class="roll-cell">${esc(str(e.roll))}</span><span class="sub">${esc(str(e.project))}</span></td>` +
      `<td>${esc(camShort(str(e.camera)))}</td>` +
      `<td>${human(Number(e.bytes) || 0)}<span class="sub">${fileCount(Number(e.files) || 0)}</span></td>` +
      `<td>${copies.length ? copies.map(c => `<span class="sub">${esc(c)}</span>`).join('') : '<span class="sub">none verified</span>'}</td>` +
      `<td class="r">${res}</td></tr>`;
  }).join('');
  box.innerHTML = '<table><thead><tr><th>finished</th><th>roll</th><th>camera</th><th>size</th><th>copies</th><th class="r">result</th></tr></thead>' +
    `<tbody>${rows}</tbody></table>`;
}

async function dayReport() {
  const d = $('#dayPick').value || D.today;
  try {
    const path = await invoke('day_report', { day: d });
    $('#dayNote').textContent = `saved ${path} and a .csv next to it`;
  } catch (e) {
    toast(errText(e), true);
  }
}

// ---------------------------------------------------------------------------
// Quit sheet: the shell holds a close request while a job runs and asks here

// Per kind of job: heading, text (markup) and the quit button.
const QUIT = {
  offload: ['an offload is running', 'quitting now stops it. the card will <b>not</b> be offloaded and must not be formatted.', 'stop and quit'],
  check: ['a check is running', 'quitting now stops it. the copies it has not finished are <b>not</b> checked: check them again later.', 'stop and quit'],
  seal: ['a seal is running', "a seal can't be stopped. quitting now leaves it unfinished: seal the folder again later.", 'quit anyway'],
  // The job has sent its last event and is only finishing.
  ending: ['a job is finishing', 'it ends in a moment. quitting now may cut it short.', 'quit anyway'],
};
let quitFrom = null;

// The running job as this page knows it: the current card, else the newest
// check or seal panel still working.
function runningKind() {
  if (current) return 'offload';
  let kind = null;
  for (const ck of checks.values()) if (!ck.done) kind = ck.kind;
  return kind;
}

function openQuit() {
  const [title, text, yes] = QUIT[runningKind() || 'ending'];
  $('#quitTitle').textContent = title;
  $('#quitText').innerHTML = text;
  $('#quitYes').textContent = yes;
  const sheet = $('#quitSheet');
  if (sheet.hidden) quitFrom = document.activeElement;
  sheet.hidden = false;
  focusQuit($('#quitNo'));
}

// The sheet's button that Enter presses takes the focus and shows it.
function focusQuit(button) {
  button.focus();
  for (const b of [$('#quitNo'), $('#quitYes')]) b.classList.toggle('focus', b === button);
}

function closeQuit() {
  const sheet = $('#quitSheet');
  if (sheet.hidden) return;
  sheet.hidden = true;
  if (quitFrom && quitFrom.isConnected && quitFrom.focus) quitFrom.focus();
  quitFrom = null;
}

// A job's last event: the question of the quit sheet is answered.
function jobEnded() { closeQuit(); }

// ---------------------------------------------------------------------------
// Events from the shell, routed by job id: check panels first, then tiles

listen('dit-progress', p => {
  if (!isObj(p)) return;
  const ck = checks.get(p.job);
  if (ck) {
    ck.snap = isObj(p.snap) ? p.snap : null;
    if (ck.snap) paceAdd(ck.pace, ck.snap.done);
    paintCheck(ck);
    return;
  }
  const t = tileByJob(p.job);
  if (t && t.state === 'running') onProgress(t, p.snap);
});

listen('dit-log', p => {
  if (!isObj(p) || checks.has(p.job)) return;
  const t = tileByJob(p.job);
  if (t) t.log.push(String(p.text));
});

listen('dit-event', p => {
  if (!isObj(p)) return;
  const ck = checks.get(p.job);
  if (ck) {
    onCheckEvent(ck, p.event);
    return;
  }
  const t = tileByJob(p.job);
  if (t) onTileEvent(t, p.event);
});

listen('dit-confirm-quit', () => openQuit());

onDragDrop(p => {
  if (!isObj(p)) return;
  const view = viewOn();
  if (p.type === 'enter' || p.type === 'over') {
    if (view === 'offload') $('#veil').classList.add('on');
    else if (view === 'check') $('#checkDrop').classList.add('hot');
    return;
  }
  $('#veil').classList.remove('on');
  $('#checkDrop').classList.remove('hot');
  if (p.type !== 'drop' || !Array.isArray(p.paths)) return;
  for (const raw of p.paths) {
    const path = String(raw);
    if (view === 'check') {
      doCheck(path);
    } else if (view === 'offload') {
      const trimmed = path.replace(/[/\\]+$/, '');
      const name = trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
      const key = 'f:' + path;
      if (!cards.has(key)) addCard(key, path, name, true);
    }
  }
});

// ---------------------------------------------------------------------------
// Clicks, typing and keys

document.addEventListener('click', e => {
  const el = e.target && e.target.closest ? e.target.closest('button, .drive') : null;
  if (!el) return;
  if (el.hasAttribute('data-tab')) return tab(el.dataset.tab);
  if (el.hasAttribute('data-card')) return void markCard(el.dataset.card);
  if (el.hasAttribute('data-check')) return doCheck(el.dataset.check);
  if (el.classList.contains('drive')) return void toggleDrive(el.dataset.name);
  const act = el.dataset.act;
  if (!act) return;
  if (act === 'project') return openSheet();
  const art = el.closest('article[data-key]');
  const t = art ? cards.get(art.dataset.key) : null;
  if (t) tileAction(t, act);
});

document.addEventListener('input', e => {
  const el = e.target;
  if (!el.classList || !el.classList.contains('rollin')) return;
  const art = el.closest('article[data-key]');
  const t = art ? cards.get(art.dataset.key) : null;
  if (!t || t.state !== 'ready') return;
  t.field = el.value;
  t.roll = el.value.trim();
  t.rollTouched = true;
  t.rollWhy = null;
  t.again = false;
  t.retry = false;
  t.pf = null;
  renderCard(t);
  preflight(t);
  // A ready card offered the name typed here is offered another.
  assignRolls().then(rollsChanged);
});

document.addEventListener('keydown', e => {
  const a = document.activeElement;
  // The quit sheet keeps every key: Escape keeps going, Tab stays on its
  // buttons, Enter presses the focused one.
  if (!$('#quitSheet').hidden) {
    const buttons = [$('#quitNo'), $('#quitYes')];
    if (e.key === 'Escape') {
      e.preventDefault();
      closeQuit();
    } else if (e.key === 'Tab') {
      e.preventDefault();
      const at = buttons.indexOf(a);
      focusQuit(buttons[(at + (e.shiftKey ? buttons.length - 1 : 1) + buttons.length) % buttons.length]);
    } else if (e.key === 'Enter' && buttons.includes(a)) {
      e.preventDefault();
      a.click();
    }
    return;
  }
  if (!$('#sheet').hidden) {
    if (e.key === 'Escape' || (e.key === 'Enter' && !(a && a.tagName === 'SELECT'))) {
      e.preventDefault();
      closeSheet();
    }
    return;
  }
  if (e.key === ' ' && a && a.classList && a.classList.contains('drive')) {
    e.preventDefault();
    a.click();
    return;
  }
  if (e.key !== 'Enter') return;
  // Enter on a focused button does what that button does.
  if (a && a.tagName === 'BUTTON') {
    e.preventDefault();
    if (!a.disabled) a.click();
    return;
  }
  if (a && /^(INPUT|SELECT|TEXTAREA)$/.test(a.tagName) && !a.classList.contains('rollin')) return;
  const art = a && a.closest ? a.closest('article[data-key]') : null;
  let t = art ? cards.get(art.dataset.key) : null;
  if (!art) t = Array.from(cards.values()).find(c => c.state === 'ready' && pfGood(c)) || null;
  if (t && t.state === 'ready' && pfGood(t) && S.project && ticked().length) {
    e.preventDefault();
    startCard(t);
  }
});

// ---------------------------------------------------------------------------
// Test script and update check

async function runUiTest() {
  let text;
  try {
    text = await invoke('ui_test');
  } catch (e) {
    return;
  }
  if (typeof text !== 'string') return;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const words = line.split(' ');
    const cmd = words[0];
    const args = words.slice(1);
    const rest = args.join(' ');
    try {
      if (cmd === 'wait') {
        const ms = Number(args[0]);
        if (args[0] !== undefined && args[0] !== '' && Number.isFinite(ms) && ms > 0) await delay(ms);
      } else if (cmd === 'until') {
        for (let i = 0; i < 3000 && !document.querySelector(rest); i++) await delay(200);
      } else if (cmd === 'click') {
        const el = document.querySelector(rest);
        if (el) el.click();
      } else if (cmd === 'tab') {
        if (TABS.includes(args[0])) tab(args[0]);
      } else if (cmd === 'type') {
        const el = args.length ? document.querySelector(args[0]) : null;
        if (el) {
          el.focus();
          el.value = args.slice(1).join(' ');
          el.dispatchEvent(new Event('input', { bubbles: true }));
        }
      } else if (cmd === 'key') {
        const el = document.activeElement || document.body;
        el.dispatchEvent(new KeyboardEvent('keydown', { key: args[0] || '', bubbles: true, cancelable: true }));
      }
    } catch (e) {
      return; // a selector that is not valid ends the script
    }
  }
}

function newerVersion(a, b) {
  const pa = String(a).split('.'), pb = String(b).split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = Number(pa[i]) || 0, y = Number(pb[i]) || 0;
    if (x !== y) return x > y;
  }
  return false;
}

async function checkUpdate() {
  try {
    const r = await fetch(SITE + '/dit/version.txt', { cache: 'no-store' });
    if (!r.ok) return;
    const v = (await r.text()).trim();
    if (!/^\d+\.\d+\.\d+$/.test(v) || !newerVersion(v, D.version)) return;
    const b = $('#update');
    b.textContent = 'update to ' + v;
    b.hidden = false;
  } catch (e) { /* no update check without the network */ }
}

// Speed and time left move on with the clock, also while no snapshot comes.
function repaintPace() {
  for (const t of cards.values()) if (t.state === 'running' && t.snap && MOVING.includes(t.phase)) paintProgress(t);
  for (const ck of checks.values()) if (!ck.done && ck.snap) paintCheck(ck);
}

// ---------------------------------------------------------------------------
// Start

// A window of another width draws the tiles anew at their own heights.
window.addEventListener('resize', () => {
  for (const t of cards.values()) t.minH = 0;
  renderCards();
});
$('#show').addEventListener('click', () => openSheet());
$('#sheetDone').addEventListener('click', () => closeSheet());
$('#sheet').addEventListener('click', e => { if (e.target === e.currentTarget) closeSheet(); });
$('#dayPick').addEventListener('change', () => { $('#dayNote').textContent = ''; });
$('#dayReport').addEventListener('click', () => dayReport());
$('#checkPick').addEventListener('click', () => pickAnd('Choose a drive or roll folder to check', doCheck));
$('#sealPick').addEventListener('click', () => pickAnd('Choose a folder to seal', doSeal));
$('#quitNo').addEventListener('click', () => closeQuit());
$('#quitYes').addEventListener('click', () => { invoke('quit').catch(() => {}); });
$('#update').addEventListener('click', () => { invoke('open_url', { url: SITE + '/tools/dit' }).catch(() => {}); });

async function boot() {
  fillIcons(document);
  D = await invoke('defaults');
  if (!isObj(D)) D = {};
  const os = D.os === 'macos' ? 'mac' : String(D.os || '');
  try { if (os) document.body.classList.add(os); } catch (e) { /* not a class name */ }
  mergeSettings(await invoke('settings_load'));
  $('#dayPick').value = D.today || '';
  paintShow();
  renderDrives();
  renderCards();
  await poll();
  setInterval(poll, 1500);
  setInterval(repaintPace, 1000);
  if (!S.project) setTimeout(openSheet, 400);
  runUiTest();
  checkUpdate();
}

boot().catch(() => { /* without defaults and settings the page stays as it is */ });
