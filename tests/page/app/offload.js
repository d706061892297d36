// A card and two drives plugged in: ticked on first sight, offloaded to
// "safe to format", ejected; then a check of one copy, the history and the
// day report.
PT.run(async () => {
  // The tile reads the card once more after the verdict, and an eject in
  // the middle of that read is refused as busy: as a user would, the eject
  // is clicked again, a moment after each refusal.
  let refused = 0;
  const again = new MutationObserver(() => {
    if (!/target is busy/.test(PT.text('#toast')) || refused >= 60) return;
    refused++;
    setTimeout(() => {
      const eject = PT.$('#cards article.safe [data-act="eject"]');
      if (eject) eject.click();
    }, 500);
  });
  again.observe(PT.$('#toast'), { childList: true });
  await PT.until('a card ready to go', () => PT.$('#cards article.ready .go:not([disabled])'));
  const ticked = PT.$$('#drives .drive.on').map(d => d.dataset.name);
  PT.expect(JSON.stringify(ticked) === '["PAGEDRV1","PAGEDRV2"]', 'ticked on first sight: ' + JSON.stringify(ticked));
  await PT.snap('page-offload-ready');
  await PT.until('the offload to start', () => PT.$('#cards article.running .big-num') || PT.$('#cards article.stopped'));
  PT.expect(!PT.$('#cards article.stopped'), 'start refused: ' + PT.text('#cards article .why'));
  await PT.pause(400);
  await PT.snap('page-offload-running');
  await PT.until('the verdict', () => PT.$('#cards article.safe, #cards article.bad, #cards article.notyet, #cards article.stopped'), 120000);
  const verdict = PT.text('#cards article .verdict');
  PT.expect(verdict === 'safe to format', 'verdict: ' + verdict + ' / ' + PT.text('#cards article .why'));
  await PT.snap('page-offload-safe');
  await PT.until('the eject', () => !PT.$('#cards article') && PT.text('#toast') === 'PAGECARD ejected. pull it out.');
  again.disconnect();
  await PT.until('the check panel', () => PT.$('#checkOut .result.ok, #checkOut .result.bad'), 60000);
  PT.expect(PT.$('#checkOut .result.ok'), 'check: ' + PT.text('#checkOut .result'));
  await PT.snap('page-check-ok');
  await PT.until('the history table', () => PT.$('#hist table'));
  await PT.until('the day report note', () => PT.text('#dayNote').startsWith('saved '));
  await PT.snap('page-history');
  await PT.report({ history: PT.$$('#hist tbody tr').map(tr => PT.text(tr)), note: PT.text('#dayNote'), ejectRefused: refused });
});
