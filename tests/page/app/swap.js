// Another card put into the reader of a card already safe to format, the two
// alike to the system in device number and file-system UUID: the other card
// gets a tile of its own and is never shown the pulled card's verdict, which
// stays on the pulled card's tile; the pulled card put back takes its tile
// again.
PT.run(async () => {
  const tiles = () => PT.$$('#cards article');
  const state = () => tiles().map(t => [t.className, t.querySelector('.card-gone') ? 'gone' : 'here']);
  const idOf = async () => ((await PT.T.invoke('volumes')).find(v => v.mount === '/mnt/SWAP') || {}).id;
  await PT.until('the card ready to go', () => tiles().length === 1 && tiles()[0].querySelector('.go:not([disabled])'));
  const id = await idOf();
  tiles()[0].querySelector('.go').click();
  await PT.until('the verdict', () => /safe|notyet|bad|stopped/.test(tiles()[0].className), 180000);
  PT.expect(tiles()[0].className === 'card safe', 'verdict: ' + JSON.stringify(state()));
  // The test script pulls the card, then puts the other one in.
  await PT.report({ pull: true });
  await PT.until('the tile saying the card is gone', () => tiles()[0].querySelector('.card-gone'), 60000);
  await PT.report({ other: true });
  await PT.until('a tile for the other card', () => tiles().length === 2 && tiles()[1].querySelector('.go:not([disabled])'), 60000);
  PT.expect((await idOf()) === id, `the other card's volume id ${await idOf()} is not the pulled card's ${id}`);
  PT.expect(JSON.stringify(state()) === JSON.stringify([['card safe', 'gone'], ['card ready', 'here']]), 'tiles: ' + JSON.stringify(state()));
  PT.expect(!/safe to format/.test(PT.text(tiles()[1])), 'the other card: ' + PT.text(tiles()[1]));
  await PT.snapWidths('page-cards-swap');
  // The other card out, the first one back.
  await PT.report({ out: true });
  await PT.until('the other card\'s tile gone', () => tiles().length === 1, 60000);
  await PT.report({ back: true });
  await PT.until('the card back in its tile', () => !tiles()[0].querySelector('.card-gone'), 60000);
  PT.expect(tiles().length === 1 && tiles()[0].className === 'card safe', 'tiles: ' + JSON.stringify(state()));
  await PT.report({ id, tiles: state() });
});
