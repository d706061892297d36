// One byte of a copied clip changed: the check fails and names it.
PT.run(async () => {
  await PT.until('the check panel', () => PT.$('#checkOut .result.ok, #checkOut .result.bad'), 60000);
  const panel = PT.text('#checkOut .result');
  PT.expect(PT.$('#checkOut .result.bad'), 'check: ' + panel);
  PT.expect(PT.text('#checkOut .problems').includes('hash changed: '), 'problems: ' + PT.text('#checkOut .problems'));
  await PT.snap('page-check-failed');
});
