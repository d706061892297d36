// No project stored: the sheet opens by itself; the test script types a
// project and presses Enter.
PT.run(async () => {
  const sheet = () => PT.$('#sheet');
  await PT.until('the project sheet', () => !sheet().hidden, 20000);
  await PT.pause(300);
  await PT.snap('page-sheet');
  await PT.until('the sheet to close', () => sheet().hidden, 20000);
  await PT.pause(500);
  PT.expect(PT.text('#showName') === 'Night Shoot', 'header shows ' + PT.text('#showName'));
  PT.expect(document.body.classList.contains('linux'), 'body class ' + document.body.className);
  await PT.snap('page-start');
});
