// Two cards whose clips carry reel B002 and one whose clips carry B003: each
// is offered a roll no other card holds; the second B002 card is offered the
// next free roll and says why. Queued one after the other, all three pass,
// each under its own roll; the eject notice of one shows over the others.
PT.run(async () => {
  const byName = n => PT.$$('#cards article').find(a => PT.text(a.querySelector('.card-name')) === n);
  const rollOf = t => (t && t.querySelector('.rollin') ? t.querySelector('.rollin').value : '');
  const go = t => t && t.querySelector('.go:not([disabled])');
  const names = ['RX', 'RY', 'RZ'];
  await PT.until('three cards ready to go', () => names.every(n => go(byName(n))));
  const offered = Object.fromEntries(names.map(n => [n, rollOf(byName(n))]));
  // Which of the two B002 cards keeps the name follows the order shown.
  const [first, second] = offered.RX === 'B002' ? ['RX', 'RY'] : ['RY', 'RX'];
  PT.expect(offered[first] === 'B002' && offered.RZ === 'B003', 'offered ' + JSON.stringify(offered));
  const next = offered[second];
  PT.expect(/^[A-Z]\d{3}$/.test(next) && next !== 'B002' && next !== 'B003', 'offered ' + JSON.stringify(offered));
  const why = PT.text(byName(second).querySelector('.note.info'));
  PT.expect(why === `its clips say B002, which ${first} goes under. this card gets the next free roll, ${next}.`, 'why: ' + why);
  await PT.snapWidths('page-cards-reels');
  for (const n of [first, second, 'RZ']) {
    go(byName(n)).click();
    await PT.until(`${n} started`, () => !byName(n).classList.contains('ready'));
  }
  await PT.until('three verdicts', () => names.every(n => /safe|notyet|bad|stopped/.test(byName(n).className)), 240000);
  const verdicts = names.map(n => [n, byName(n).className, PT.text(byName(n).querySelector('.why'))]);
  PT.expect(verdicts.every(v => v[1] === 'card safe'), 'verdicts: ' + JSON.stringify(verdicts));
  await PT.snap('page-cards-reels-safe');
  // The eject notice over the safe tiles left.
  byName('RX').querySelector('[data-act="eject"]').click();
  await PT.until('the eject notice', () => PT.text('#toast') === 'RX ejected. pull it out.' && !byName('RX'));
  await PT.pause(400);
  await PT.snap('page-cards-reels-eject');
  await PT.report({ offered, why, verdicts });
});
