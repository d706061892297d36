// Two cards, the second queued behind the first; a close request while the
// first runs shows the quit sheet and the window stays; the test script
// keeps going (or, with QUIT, stops and quits).
PT.run(async () => {
  await PT.until('the second card queued', () => PT.$('#cards article.queued') && PT.$('#cards article.running'));
  await PT.T.invoke('test_close');
  await PT.until('the quit sheet', () => !PT.$('#quitSheet').hidden, 20000);
  await PT.snap('page-quit-sheet');
  await PT.until('the quit sheet to go', () => PT.$('#quitSheet').hidden, 20000);
  await PT.until('both cards safe', () => PT.$$('#cards article.safe').length === 2, 180000);
  await PT.report({ cards: PT.$$('#cards article').map(a => a.className) });
});
