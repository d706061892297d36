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
  return { T, pause, $, $$, text, until, report, snap, expect, run };
})();
