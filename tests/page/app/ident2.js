// After a restart (see ident1.js): RAID_B, ticked and given a Sound folder
// meanwhile, is still a ticked drive with no tile; the other card now on
// the device of the hidden one gets its tile.
PT.run(async () => {
  const drive = name => PT.$$('#drives .drive').find(d => d.dataset.name === name);
  const tile = name => PT.$$('#cards article').find(a => PT.text(a.querySelector('.card-name')) === name);
  // One poll decides both volumes: wait until each is somewhere.
  await PT.until('both volumes shown', () => (drive('RAID_B') || tile('RAID_B')) && (drive('CAMX') || tile('CAMX')));
  const seen = { drives: PT.text('#drives'), cards: PT.$$('#cards article').map(a => PT.text(a.querySelector('.card-name'))) };
  PT.expect(drive('RAID_B') && drive('RAID_B').classList.contains('on') && !tile('RAID_B'), 'RAID_B: ' + JSON.stringify(seen));
  PT.expect(tile('CAMX') && !drive('CAMX'), 'the next card on the hidden one\'s device: ' + JSON.stringify(seen));
  PT.expect(/looks like a card \(Sound\)/.test(PT.text(drive('RAID_B').querySelector('.drive-actions'))),
    'RAID_B asks: ' + PT.text(drive('RAID_B')));
  await PT.snap('page-cards-ident-restart');
  await PT.report(seen);
});
