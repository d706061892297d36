// No udev: a ticked ext4 drive RAID_B and an ext4 card CAMX, named only by
// what the kernel tells of their file systems. The card's tile is hidden,
// which makes its volume a drive; the watcher waits until the settings hold
// that, then the script gives RAID_B a Sound folder and puts another card
// on CAMX's device for the restart (ident2.js).
PT.run(async () => {
  const drive = name => PT.$$('#drives .drive').find(d => d.dataset.name === name);
  const tile = name => PT.$$('#cards article').find(a => PT.text(a.querySelector('.card-name')) === name);
  await PT.until('the drive and the card', () => drive('RAID_B') && tile('CAMX'));
  PT.expect(drive('RAID_B').classList.contains('on'), 'RAID_B: ' + drive('RAID_B').className);
  const card = tile('CAMX').dataset.key;
  tile('CAMX').querySelector('[data-act="close"]').click();
  await PT.until('the hidden card among the drives', () => drive('CAMX') && !tile('CAMX'));
  // The settings are saved after the click without waiting: read until
  // they hold the role.
  let roles = {};
  for (let i = 0; roles[card.slice(2)] !== 'drive'; i++) {
    PT.expect(i < 600, 'no role stored for ' + card + ': ' + JSON.stringify(roles));
    if (i) await PT.pause(100);
    const stored = await PT.T.invoke('settings_load');
    roles = stored && stored.roles || {};
  }
  await PT.snap('page-cards-ident-hidden');
  await PT.report({ card, roles });
});
