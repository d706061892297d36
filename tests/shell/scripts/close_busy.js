run(async () => {
  let asked = 0;
  await T.listen('dit-confirm-quit', p => { asked++; report({ confirm_payload: p }); });
  await T.invoke('test_busy', { v: true });
  await report({ running: await T.invoke('running') });
  await T.invoke('test_close');
  await T.invoke('test_close');
  await waitFor(() => asked >= 2, 10000);
  await sleep(500);
  await report({ asked, still_open: true });
  await T.invoke('quit');
  await sleep(5000);
  await report({ after_quit: 'still running' });
});
