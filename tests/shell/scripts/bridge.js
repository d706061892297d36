run(async () => {
  const o = await T.invoke('test_ordered');
  await report({ ordered: JSON.stringify(o) });

  for (const text of ['plain "text" </script>', '']) {
    try { await T.invoke('test_reject', { text }); await report({ reject: 'resolved' }); }
    catch (e) { await report({ reject: e, type: typeof e }); }
  }
  for (const name of ['no_such_command', 'Quit', 'running ']) {
    try { await T.invoke(name); await report({ unknown: 'resolved' }); }
    catch (e) { await report({ unknown: e }); }
  }
  try { await T.invoke('settings_save', {}); } catch (e) { await report({ argerr: e }); }
  try { await T.invoke('open_url', { url: 5 }); } catch (e) { await report({ argerr: e }); }
  await report({ running: await T.invoke('running') });

  const last = {}; let total = 0; let bad = 0;
  await T.listen('test-ev', p => {
    if (p.i !== (last[p.t] === undefined ? 0 : last[p.t] + 1)) bad++;
    last[p.t] = p.i; total++;
  });
  await T.invoke('test_emit', { count: 2500, threads: 4 });
  await waitFor(() => total >= 10000, 120000);
  await sleep(200);
  await report({ events: total, out_of_order: bad });

  const got = [];
  const unlisten = await T.listen('test-payload', p => got.push(p));
  const tricky = { q: 'say "hi" \'there\' \\ end', s: '</script><script>window.__x=1</script>', u: 'a\u2028b\u2029c', n: null, e: '' };
  await T.invoke('test_emit_payload', { payload: tricky });
  await waitFor(() => got.length >= 1, 20000);
  const p = got[0] || {};
  await report({ payload_intact: Object.keys(tricky).every(k => p[k] === tricky[k]), injected: window.__x === 1 });
  unlisten();
  await T.invoke('test_emit_payload', { payload: 1 });
  await sleep(300);
  await report({ after_unlisten: got.length });

  // Slow pool work does not hold up commands answered on the loop.
  const slow = T.invoke('test_sleep', { ms: 1500 });
  const t0 = Date.now();
  await T.invoke('running');
  await report({ loop_free: Date.now() - t0 < 1000, slow: await slow });

  await T.invoke('test_script_answer', { command: 'volumes', value: [{ mount: '/mnt/x' }] });
  await T.invoke('test_script_answer', { command: 'eject', error: 'busy drive' });
  let ejected = null;
  try { await T.invoke('eject', { mount: '/mnt/x' }); } catch (e) { ejected = e; }
  await report({ scripted: await T.invoke('volumes'), scripted_error: ejected });
  await T.invoke('test_script_answer', { command: 'volumes' });

  await report({ snapshot: await T.invoke('test_snapshot', { name: 'bridge' }) });
});
