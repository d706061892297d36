// Two cards alike in file names, sizes and times but not in bytes: the first
// is offloaded; the second, offloaded after it with the first card's verified
// copies on the drives, is another card and is never taken for the first.
// Both end "safe to format", each under a roll of its own.
PT.run(async () => {
  const tile = i => PT.$(`#cards article:nth-child(${i})`);
  const go = i => PT.$(`#cards article:nth-child(${i}).ready .go:not([disabled])`);
  const finished = i => /safe|notyet|bad|stopped/.test(tile(i).className);
  const verdict = i => [tile(i).className, PT.text(tile(i).querySelector('.verdict')), PT.text(tile(i).querySelector('.why'))];
  await PT.until('both cards ready to go', () => go(1) && go(2));
  const rolls = [1, 2].map(i => tile(i).querySelector('.rollin').value);
  PT.expect(rolls[0] !== rolls[1], 'one roll for both cards: ' + rolls.join(', '));

  go(1).click();
  await PT.until('the first verdict', () => finished(1), 120000);
  PT.expect(tile(1).classList.contains('safe'), 'first: ' + JSON.stringify(verdict(1)));

  await PT.until('the second card ready to go', () => go(2), 60000);
  const notes = PT.text(tile(2).querySelector('.card-main'));
  PT.expect(!notes.includes('already offloaded'), 'the second card taken for the first: ' + notes);
  go(2).click();
  await PT.until('the second verdict', () => finished(2), 120000);
  PT.expect(tile(2).classList.contains('safe'), 'second: ' + JSON.stringify(verdict(2)));
  await PT.snap('page-alike-both-safe');
  await PT.report({ cards: PT.$$('#cards article').map(a => a.className), rolls });
});
