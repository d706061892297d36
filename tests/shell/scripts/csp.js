const violations = [];
let policy = null;
document.addEventListener('securitypolicyviolation', e => { violations.push(e.violatedDirective); policy = e.originalPolicy; });
run(async () => {
  window.__inlineRan = false;
  const s = document.createElement('script');
  s.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(s);
  const d = document.createElement('div');
  d.setAttribute('onclick', 'window.__attrRan = true');
  document.body.appendChild(d);
  d.click();
  let evalRan = false;
  try { window.eval('1'); evalRan = true; } catch (e) { }
  let fnRan = false;
  try { new Function('return 1')(); fnRan = true; } catch (e) { }
  let fetchOk = null;
  try { await fetch('http://127.0.0.1:9/x'); fetchOk = true; } catch (e) { fetchOk = false; }
  let selfOk = null;
  try { await fetch('/app.css'); selfOk = true; } catch (e) { selfOk = false; }
  await sleep(300);
  await report({ inline: window.__inlineRan, attr: window.__attrRan === true, eval: evalRan, fn: fnRan,
                 fetch: fetchOk, self_fetch: selfOk, violations: violations.slice().sort(), policy });
  await report({ responses: await T.invoke('test_responses') });
  await report({ location: location.href, interface_frozen: Object.isFrozen(T) });
});
