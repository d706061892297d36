// Two cards, the second queued behind the first; a close request while the
// first runs shows the quit sheet and the window stays; the test script
// keeps going (or, with QUIT, stops and quits). The queued card stays where
// it stands while the first runs from step to step.
PT.run(async () => {
  // Where the queued card stands while the card above it runs from step to
  // step: a click on it must never land on nothing.
  const tops = new Set();
  const steps = new Set();
  const below = () => {
    const a = PT.$('#cards article:nth-child(1)'), b = PT.$('#cards article:nth-child(2)');
    if (!a || !b || !a.classList.contains('running') || !b.classList.contains('queued')) return;
    steps.add(PT.text(a.querySelector('.now-row .state')));
    tops.add(Math.round(b.getBoundingClientRect().top));
  };
  const watching = pred => () => { below(); return pred(); };
  await PT.until('the second card queued', () => PT.$('#cards article.queued') && PT.$('#cards article.running'));
  await PT.T.invoke('test_close');
  await PT.until('the quit sheet', watching(() => !PT.$('#quitSheet').hidden), 20000);
  await PT.snap('page-quit-sheet');
  await PT.until('the quit sheet to go', watching(() => PT.$('#quitSheet').hidden), 20000);
  await PT.until('both cards safe', watching(() => PT.$$('#cards article.safe').length === 2), 180000);
  PT.expect(tops.size === 1 && steps.size > 1, `the queued card stood at ${JSON.stringify([...tops])} through ${JSON.stringify([...steps])}`);
  await PT.report({ cards: PT.$$('#cards article').map(a => a.className), tops: [...tops], steps: [...steps] });
});
