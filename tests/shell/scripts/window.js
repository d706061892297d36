run(async () => {
  // The folder chooser: cancelled gives null; a chosen folder its path.
  const first = T.pickFolder('Choose a drive or roll folder to check');
  await sleep(700);
  await report({ dialog_open: await T.invoke('test_dialog', { choose: null }) });
  await report({ cancelled: await first });
  const second = T.pickFolder({ title: 'Choose a folder to seal' });
  await sleep(700);
  await report({ dialog_open2: await T.invoke('test_dialog', { choose: '/tmp' }) });
  await report({ chosen: await second });

  // The window keeps its minimum size and grows.
  await report({ small: await T.invoke('test_resize', { w: 500, h: 400 }) });
  await report({ large: await T.invoke('test_resize', { w: 1300, h: 860 }) });

  // No new windows; navigation stays on the application's scheme.
  await report({ popup: window.open('https://example.com/') === null });
  location.href = 'https://example.com/';
  await sleep(500);
  await report({ location: location.href });
});
