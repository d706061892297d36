// A camera card whose clip names carry reel A006 and a sound card without a
// reel name, with A005 the project's last roll in the ledger. The sound card,
// dropped once the camera card shows its roll, is offered A007, never A006.
// With the camera card started, A006 typed for the sound card is refused
// before anything is copied and the advice's next name is A007; both
// offloads pass. Dropped again, the sound card is offered A007, the roll of
// its verified offload.
PT.run(async () => {
  const sound = '/mnt/RSOUND/take';
  const cam = () => PT.$$('#cards article').find(a => a.dataset.key.startsWith('v:'));
  const snd = () => PT.$$('#cards article').find(a => a.dataset.key === 'f:' + sound);
  const rollOf = t => (t && t.querySelector('.rollin') ? t.querySelector('.rollin').value : '');
  const go = t => t && t.querySelector('.go:not([disabled])');
  const ended = t => /safe|notyet|bad|stopped/.test(t.className);
  await PT.until('the camera card with its reel name', () => rollOf(cam()) === 'A006' && go(cam()));
  await PT.T.invoke('test_drag', { paths: [sound] });
  // Every roll the sound card shows, from the first.
  const offered = [];
  await PT.until('the sound card ready to go', () => {
    const r = rollOf(snd());
    if (r && offered[offered.length - 1] !== r) offered.push(r);
    return go(snd());
  });
  PT.expect(offered.join() === 'A007', 'the sound card was offered ' + offered.join());
  await PT.snap('page-rolls-ready');

  go(cam()).click();
  await PT.until('the camera card started', () => !cam().classList.contains('ready'));
  const field = snd().querySelector('.rollin');
  field.focus();
  field.value = 'A006';
  field.dispatchEvent(new Event('input', { bubbles: true }));
  // Ahead in the queue while it runs, in the ledger once it has passed.
  await PT.until('the advice for a roll of another card', () => snd().querySelector('[data-act="fix"]'));
  const advice = PT.text(snd().querySelector('.note.warn'));
  PT.expect(/^A006 (goes to a different card ahead in the queue|was already used for a different card on Rolls)\. use the next roll name$/.test(advice),
    'advice: ' + advice);
  PT.expect(!go(snd()), 'the sound card can go with A006');
  await PT.snap('page-rolls-refused');
  snd().querySelector('[data-act="fix"]').click();
  await PT.until('the next roll name', () => rollOf(snd()) === 'A007' && go(snd()));
  go(snd()).click();
  await PT.until('both verdicts', () => ended(cam()) && ended(snd()), 180000);
  const verdicts = [cam(), snd()].map(t => [t.className, PT.text(t.querySelector('.why'))]);
  PT.expect(verdicts.every(v => v[0] === 'card safe'), 'verdicts: ' + JSON.stringify(verdicts));
  await PT.snap('page-rolls-safe');

  snd().querySelector('[data-act="close"]').click();
  await PT.until('the sound card closed', () => !snd());
  await PT.T.invoke('test_drag', { paths: [sound] });
  await PT.until('the sound card back with its roll', () => rollOf(snd()) && snd().querySelector('.note.info:not(.dim)'));
  const again = rollOf(snd());
  PT.expect(again === 'A007', 'the sound card came back as ' + again);
  await PT.snap('page-rolls-again');
  await PT.report({ offered, advice, verdicts, again });
});
