// Helpers shared by the harness's test scripts: prepended to each, with
// end.js appended, so that the test's names stay clear of the page's own
// top-level names.
(() => {
const T = window.__TIRN__;
const report = (line) => T.invoke('test_report', { line });
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  while (!pred() && Date.now() < end) await sleep(20);
  return pred();
}
function run(body) {
  window.addEventListener('load', async () => {
    try {
      await body();
      await T.invoke('test_finish', { code: 0 });
    } catch (e) {
      await report({ fatal: String(e && e.stack || e) });
      await T.invoke('test_finish', { code: 3 });
    }
  });
}
