run(async () => {
  let seen = [];
  await T.onDragDrop(p => seen.push(p));
  const squash = () => seen.map(p => p.type).filter((t, i, a) => i === 0 || a[i - 1] !== t);

  await T.invoke('test_drag', { paths: ['/tmp/tirn drop test/A001', '/tmp/caf\u00e9'], back_out: true });
  await waitFor(() => seen.some(p => p.type === 'leave'), 5000);
  await sleep(300);
  await report({ away: squash() });

  seen = [];
  await T.invoke('test_drag', { paths: ['/tmp/tirn drop test/A001', '/tmp/caf\u00e9'] });
  await waitFor(() => seen.some(p => p.type === 'drop'), 5000);
  await report({ types: squash() });
  const drop = seen.find(p => p.type === 'drop');
  await report({ drop_paths: drop ? drop.paths : null, enter_paths: (seen.find(p => p.type === 'enter') || {}).paths });
  await report({ still_here: location.href });
});
