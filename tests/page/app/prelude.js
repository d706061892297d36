// Helpers of the watchers of the real application (run in the page through
// the shell's test harness; everything sits in one object so that nothing
// clashes with the page script's own top-level names).
const PT = (() => {
  const T = window.__TIRN__;
  const errors = [];
  window.addEventListener('error', e => errors.push(String(e.message)));
  document.addEventListener('securitypolicyviolation', e => errors.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));
  const pause = ms => new Promise(r => setTimeout(r, ms));
  const $ = sel => document.querySelector(sel);
  const $$ = sel => Array.from(document.querySelectorAll(sel));
  const text = sel => { const el = typeof sel === 'string' ? $(sel) : sel; return el ? el.textContent.replace(/\s+/g, ' ').trim() : null; };
  async function until(what, pred, ms = 90000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try { if (pred()) return; } catch (e) { /* not there yet */ }
      await pause(50);
    }
    throw new Error('timed out waiting for ' + what);
  }
  const report = line => T.invoke('test_report', { line });
  const snap = name => T.invoke('test_snapshot', { name });
  function expect(cond, what) { if (!cond) throw new Error(what); }
  function run(body) {
    window.addEventListener('load', async () => {
      let code = 0;
      try {
        await body();
        if (errors.length) throw new Error('page errors: ' + errors.join('; '));
      } catch (e) {
        await report({ fatal: String(e && e.message || e), cards: text('#cards'), drives: text('#drives'),
          checks: text('#checkOut'), toast: text('#toast') });
        await snap('failed-' + (document.title || 'page'));
        code = 3;
      }
      await T.invoke('test_finish', { code });
    });
  }
  // Pictures at a window width of 990 px and of 1180 px, named NAME-990 and
  // NAME-1180; the window is left at 1180 px.
  async function snapWidths(name) {
    for (const w of [990, 1180]) {
      await T.invoke('test_resize', { w, h: 800 });
      await pause(300);
      await snap(name + '-' + w);
    }
  }
  // Answers the folder chooser once it is open.
  async function choose(folder) {
    for (let i = 0; i < 100; i++) {
      if (await T.invoke('test_dialog', { choose: folder })) return;
      await pause(100);
    }
    throw new Error('no folder chooser opened');
  }
  return { T, pause, $, $$, text, until, report, snap, snapWidths, choose, expect, run };
})();
