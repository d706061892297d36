// Answers the folder chooser once it has opened; false when it never did.
async function answerChooser(folder) {
  for (let i = 0; i < 100; i++) {
    if (await T.invoke('test_dialog', { choose: folder })) return true;
    await sleep(100);
  }
  return false;
}

run(async () => {
  // The folder chooser: cancelled gives null; a chosen folder its path.
  const first = T.pickFolder('Choose a drive or roll folder to check');
  await report({ dialog_open: await answerChooser(null) });
  await report({ cancelled: await first });
  const second = T.pickFolder({ title: 'Choose a folder to seal' });
  await report({ dialog_open2: await answerChooser('/tmp') });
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
