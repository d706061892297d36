// The page test harness: opens the real page in a frame per test, with a
// scripted shell behind it and a clock that only moves when a test says so.
'use strict';

const TESTS = [];
function test(name, fn) { TESTS.push({ name, fn }); }

function fail(msg) { throw new Error(msg); }
function eq(actual, expected, msg) {
  const a = JSON.stringify(actual), e = JSON.stringify(expected);
  if (a !== e) fail(`${msg || 'values differ'}\n  got:      ${a}\n  expected: ${e}`);
}
function ok(cond, msg) { if (!cond) fail(msg || 'expected true'); }
function has(text, part, msg) {
  if (!String(text).includes(part)) fail(`${msg || 'text lacks a part'}\n  text: ${JSON.stringify(String(text))}\n  lacks: ${JSON.stringify(part)}`);
}
function lacks(text, part, msg) {
  if (String(text).includes(part)) fail(`${msg || 'text has an unwanted part'}\n  text: ${JSON.stringify(String(text))}\n  has: ${JSON.stringify(part)}`);
}

// A macrotask without timer clamping: lets the frame's promise chains run.
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()();
const macrotask = () => new Promise(r => { waiting.push(r); channel.port2.postMessage(0); });
async function flush() { for (let i = 0; i < 3; i++) await macrotask(); }

function vol(name, o = {}) {
  return Object.assign({ mount: '/mnt/' + name, name, fs: 'ext4', free: 1e12, total: 2e12, read_only: false,
    internal: false, bus: 'usb', media: null, card: null, id: '2049:' + name }, o);
}
function info(o = {}) {
  return Object.assign({ bytes: 1000000, camera: 'Unknown', copies: [], empty: false, files: 3, fingerprint: 'f',
    offloads: [], roll: null, size: '1.0 MB' }, o);
}
const TODAY = '2026-12-13';

class FakeAudio {
  constructor(page) { this.page = page; this.currentTime = 10; this.destination = {}; }
  createOscillator() {
    const rec = { type: 'osc', ramps: [] };
    this.page.sounds.push(rec);
    return {
      set type(v) { rec.wave = v; },
      frequency: { setValueAtTime(f, t) { rec.freq = f; rec.at = t; } },
      connect() {}, start(t) { rec.start = t; }, stop(t) { rec.stop = t; },
      gain: null, rec,
    };
  }
  createGain() {
    const page = this.page;
    return {
      gain: {
        setValueAtTime(v, t) { page.sounds[page.sounds.length - 1].gain0 = [v, t]; },
        exponentialRampToValueAtTime(v, t) { page.sounds[page.sounds.length - 1].ramps.push([v, t]); },
      },
      connect() {},
    };
  }
}

class Page {
  constructor(o) {
    this.o = o;
    this.clock = { now: Date.UTC(2026, 11, 13, 9, 0, 0) };
    this.timers = new Map();
    this.seq = 0;
    this.calls = [];
    this.listeners = {};
    this.dropHandler = null;
    this.sounds = [];
    this.violations = [];
    this.errors = [];
    this.vols = o.vols || [];
    this.infos = o.infos || {};
    this.script = o.script || '';
    this.handlers = Object.assign(this.defaultHandlers(), o.handlers || {});
  }
  defaultHandlers() {
    return {
      defaults: () => ({ logs: '/tmp/logs', operator: 'op', os: 'linux', today: TODAY, version: '2.1.1' }),
      settings_load: () => (this.o.settings !== undefined ? this.o.settings : { project: 'Show' }),
      settings_save: () => null,
      volumes: () => this.vols,
      card_info: a => (this.infos[a.mount] !== undefined ? this.infos[a.mount] : info()),
      suggest_roll: () => 'A001',
      preflight: a => ({ ok: true, bytes: 1, date: TODAY, files: 1, lines: [], retry_clears: [] }),
      start: () => null, cancel: () => null, eject: () => null, quit: () => null,
      open_path: () => null, reveal: () => null, open_url: () => null,
      check: () => null, seal: () => null, history: () => [], day_report: a => '/tmp/logs/day-reports/tirn-dit_' + a.day + '.html',
      ui_test: () => this.script,
      pickFolder: () => null,
      fetch: () => { throw new TypeError('no network'); },
    };
  }
  install(w) {
    const page = this;
    this.win = w;
    w.setTimeout = (fn, ms, ...args) => page.addTimer(fn, ms, 0, args);
    w.setInterval = (fn, ms, ...args) => page.addTimer(fn, ms, Math.max(1, Number(ms) || 0), args);
    w.clearTimeout = w.clearInterval = id => { page.timers.delete(id); };
    w.Date.now = () => page.clock.now;
    w.AudioContext = function () { return new FakeAudio(page); };
    w.fetch = (url, init) => {
      page.calls.push({ cmd: 'fetch', args: { url: String(url), cache: init && init.cache } });
      try { return Promise.resolve(page.handlers.fetch(String(url), init)); } catch (e) { return Promise.reject(e); }
    };
    w.addEventListener('error', e => page.errors.push(String(e.message)));
    w.addEventListener('unhandledrejection', e => page.errors.push('unhandled rejection: ' + String(e.reason && e.reason.stack || e.reason)));
    w.document.addEventListener('securitypolicyviolation', e => page.violations.push(e.violatedDirective + ' ' + e.blockedURI));
    w.__TIRN__ = {
      invoke(cmd, args) {
        page.calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
        const h = page.handlers[cmd];
        if (!h) return Promise.reject('command ' + cmd + ' not found');
        try { return Promise.resolve(h(args)); } catch (e) { return Promise.reject(e); }
      },
      listen(name, fn) { page.listeners[name] = fn; },
      pickFolder(title) {
        page.calls.push({ cmd: 'pickFolder', args: { title } });
        return Promise.resolve(page.handlers.pickFolder(title));
      },
      onDragDrop(fn) { page.dropHandler = fn; },
    };
  }
  addTimer(fn, ms, every, args) {
    const id = ++this.seq;
    this.timers.set(id, { at: this.clock.now + Math.max(0, Number(ms) || 0), fn, every, args });
    return id;
  }
  async tick(ms = 0) {
    const end = this.clock.now + ms;
    for (;;) {
      await flush();
      let best = null;
      for (const [id, t] of this.timers) {
        if (t.at <= end && (!best || t.at < best.t.at || (t.at === best.t.at && id < best.id))) best = { id, t };
      }
      if (!best) break;
      this.clock.now = Math.max(this.clock.now, best.t.at);
      if (best.t.every) best.t.at += best.t.every; else this.timers.delete(best.id);
      try { best.t.fn(...best.t.args); } catch (e) { this.errors.push(String(e && e.stack || e)); }
    }
    this.clock.now = end;
    await flush();
  }
  settle() { return this.tick(0); }
  get doc() { return this.win.document; }
  $(sel) { return this.doc.querySelector(sel); }
  $$(sel) { return Array.from(this.doc.querySelectorAll(sel)); }
  text(sel) { const el = typeof sel === 'string' ? this.$(sel) : sel; return el ? el.textContent.replace(/\s+/g, ' ').trim() : null; }
  // The text as shown: blocks on their own lines, joined with spaces.
  seen(sel) { const el = typeof sel === 'string' ? this.$(sel) : sel; return el ? el.innerText.replace(/\s+/g, ' ').trim() : null; }
  byId(id) { return this.doc.getElementById(id); }
  tile(key) { return this.$$('#cards > article').find(a => a.dataset.key === key) || null; }
  drive(name) { return this.$$('#drives > .drive').find(d => d.dataset.name === name) || null; }
  peek() { return this.win.__peek(); }
  fn(name) { return this.win.__fns()[name]; }
  callsOf(cmd) { return this.calls.filter(c => c.cmd === cmd).map(c => c.args); }
  async emit(name, payload) { this.listeners[name](payload); await this.settle(); }
  async event(job, ev) { await this.emit('dit-event', { event: ev, job }); }
  async drop(type, paths) { this.dropHandler({ type, paths }); await this.settle(); }
  async click(target) {
    const el = typeof target === 'string' ? this.$(target) : target;
    if (!el) fail('nothing to click: ' + target);
    el.click();
    await this.settle();
  }
  async key(key, target) {
    const el = target || this.doc.activeElement || this.doc.body;
    el.dispatchEvent(new this.win.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    await this.settle();
  }
  async type(el, value) {
    el.focus();
    el.value = value;
    el.dispatchEvent(new this.win.Event('input', { bubbles: true }));
    await this.settle();
  }
  jobOf(key) { return this.peek().cards.get(key).job; }
}

let frame = null;
const opened = [];
async function openPage(o = {}) {
  const page = new Page(o);
  opened.push(page);
  window.__attach = w => page.install(w);
  frame = document.createElement('iframe');
  frame.width = String(o.width || 1180);
  frame.height = String(o.height || 780);
  const loaded = new Promise(r => { frame.onload = r; });
  frame.src = '/app/index.html';
  document.body.append(frame);
  await loaded;
  await page.settle();
  page.frame = frame;
  return page;
}

// A page with a card ready to go: the card volume "CARD" and the drives.
async function readyPage(o = {}) {
  const page = await openPage(Object.assign({
    settings: { project: 'Show', drives: { D1: true, D2: true } },
    vols: [vol('CARD', { card: 'RED' }), vol('D1'), vol('D2')],
  }, o));
  await page.tick(250);
  return page;
}

async function runAll() {
  const filter = new URLSearchParams(location.search).get('filter') || '';
  const results = [];
  for (const t of TESTS) {
    if (filter && !t.name.includes(filter)) continue;
    opened.length = 0;
    try {
      await t.fn();
      // Every test also holds the page to no script error and no breach of
      // the content security policy.
      for (const p of opened) {
        if (p.errors.length) fail('page errors: ' + p.errors.join('; '));
        if (p.violations.length) fail('policy violations: ' + p.violations.join('; '));
      }
      results.push({ name: t.name, ok: true });
    } catch (e) {
      results.push({ name: t.name, ok: false, error: String(e && e.stack || e) });
    }
    if (frame) { frame.remove(); frame = null; }
    await fetch('/alive', { method: 'POST', body: '' });
  }
  await fetch('/result', { method: 'POST', body: JSON.stringify({ results }) });
}
