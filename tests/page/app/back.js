// An ARRI-style card of reel D005 on exFAT (exfat-fuse) with two ticked
// drives. The second drive is given a top-level Sound folder: it stays a
// ticked drive and asks, and no card tile appears for it. The card, pulled
// during its copy, is not offloaded and offers no "try again" while it is
// out; put back in a reader that comes back as another device, it takes
// back its own tile, its roll and its unfinished attempt, which "try again"
// clears before the card is offloaded to both drives.
PT.run(async () => {
  const tiles = () => PT.$$('#cards article');
  const tile = () => tiles()[0];
  const drive = name => PT.$$('#drives .drive').find(d => d.dataset.name === name);
  const rollOf = t => (t && t.querySelector('.rollin') ? t.querySelector('.rollin').value : '');
  const go = () => PT.$('#cards article.ready .go:not([disabled])');
  const ended = () => /safe|notyet|bad|stopped/.test(tile().className);
  // Every tile drawn is one of the page's, and the other way round.
  const agree = what => PT.expect(JSON.stringify(tiles().map(a => a.dataset.key)) === JSON.stringify(Array.from(cards.keys())),
    `${what}: tiles ${JSON.stringify(tiles().map(a => a.dataset.key))}, the page's ${JSON.stringify(Array.from(cards.keys()))}`);

  await PT.until('the card ready to go', () => tiles().length === 1 && go());
  const first = tile().dataset.key;
  const chip = PT.text(tile().querySelector('.chip'));
  PT.expect(rollOf(tile()) === 'D005' && chip === 'ARRI or Sony', `roll ${rollOf(tile())}, camera ${chip}`);

  // The script gives the second drive a Sound folder.
  await PT.report({ sound: true });
  await PT.until('the drive asking', () => /looks like a card \(Sound\)/.test(PT.text(drive('CDRV2').querySelector('.drive-actions'))), 60000);
  await PT.pause(1600);  // one more poll
  PT.expect(drive('CDRV2').classList.contains('on') && tiles().length === 1, 'drives ' + PT.text('#drives') + '; cards ' + PT.text('#cards'));
  await PT.snap('page-cards-sound');

  go().click();
  await PT.until('the copy under way', () => PT.text('#cards .now-row .state') === 'copying' && /^[1-9]/.test(PT.text('#cards .big-num') || ''), 60000);
  await PT.report({ pull: true });
  await PT.until('the verdict of the pulled card', () => ended() && tile().querySelector('.card-gone'), 180000);
  const pulled = [tile().className, PT.text(tile().querySelector('.verdict'))];
  PT.expect(/stopped|bad/.test(pulled[0]) && pulled[1] !== 'stopped', 'pulled: ' + JSON.stringify(pulled));
  PT.expect(!tile().querySelector('[data-act="again"]'), 'try again while the card is out');
  agree('pulled');
  await PT.snap('page-cards-back-pulled');

  // The script puts the card back, in a reader that comes back as another device.
  await PT.report({ back: true });
  await PT.until('the card back in its tile', () => tile() && !tile().querySelector('.card-gone'), 60000);
  await PT.pause(1600);
  agree('back');
  PT.expect(tiles().length === 1 && tile().dataset.key !== first && rollOf(tile()) === '' && PT.text(tile().querySelector('.why')),
    'back: ' + JSON.stringify([first, tiles().map(a => [a.dataset.key, a.className])]));
  await PT.snapWidths('page-cards-back');
  tile().querySelector('[data-act="again"]').click();
  await PT.until('the card ready to go again', () => go() && /will clear the unfinished copy first/.test(PT.text(tile())), 60000);
  PT.expect(rollOf(tile()) === 'D005', 'roll after try again: ' + rollOf(tile()));
  await PT.pause(1600);
  agree('ready again');
  go().click();
  await PT.until('the verdict', ended, 180000);
  const verdict = [tile().className, PT.text(tile().querySelector('.why'))];
  PT.expect(verdict[0] === 'card safe', 'verdict: ' + JSON.stringify(verdict));
  PT.expect(drive('CDRV2').classList.contains('on') && tiles().length === 1, 'after: ' + PT.text('#drives'));
  await PT.snap('page-cards-back-safe');
  await PT.report({ first, back: tile().dataset.key, pulled, verdict });
});
