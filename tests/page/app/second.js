// One card, two copies required, one drive ticked: the first offload ends
// "don't format yet" with one copy. Offloaded again to the same drive under
// another roll ("copy it again anyway") it is still on one drive: the hint
// under the minimum shows, the verdict is "don't format yet" and the tile
// that comes back says one copy. Offloaded then to a second drive it ends
// "safe to format": the roll is on the one drive it went to, the card with
// its earlier offloads on two; the history agrees row by row.
PT.run(async () => {
  const tile = () => PT.$('#cards article');
  const go = () => PT.$('#cards article.ready .go:not([disabled])');
  const drive = name => PT.$$('#drives .drive').find(d => d.dataset.name === name);
  const verdict = () => [tile().className, PT.text(tile().querySelector('.verdict')), PT.text(tile().querySelector('.why'))];
  const notes = () => Array.from(tile().querySelectorAll('.note')).map(n => PT.text(n));
  // The note names the offload whose roll the card is offered: its last.
  const status = roll => `already offloaded as Second/${roll}, 1 verified copy. not safe to format yet.`;
  const hint = "only 1 drive ticked. the card won't be safe to format until it has 2 verified copies.";
  const finished = () => /safe|notyet|bad|stopped/.test(tile().className);
  // Closes the finished tile and waits for the card to come back: one copy,
  // and offered the roll of its last offload, so that a copy made now goes
  // under the same name.
  async function again(roll) {
    tile().querySelector('[data-act="close"]').click();
    await PT.until('the card back as a new tile', () => tile() && tile().classList.contains('ready') && PT.$('#cards .note.info:not(.dim)'));
    const said = PT.text('#cards .note.info:not(.dim)');
    PT.expect(said === status(roll), 'status: ' + said);
    await PT.until('its roll', () => tile().querySelector('.rollin').value);
    PT.expect(tile().querySelector('.rollin').value === roll, 'the card came back as ' + tile().querySelector('.rollin').value);
    await PT.snap('page-second-back-' + roll);
    return said;
  }
  // Another offload of the card under `roll`, past the advice.
  async function copyAgain(roll) {
    const field = tile().querySelector('.rollin');
    field.focus();
    field.value = roll;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await PT.until('the advice for a card offloaded before', () => tile().querySelector('[data-act="fix"]'));
    PT.expect(PT.text(tile().querySelector('.note.warn')) === 'This card was already offloaded: its bytes match its verified copy where compared. copy it again anyway', PT.text(tile().querySelector('.note.warn')));
    tile().querySelector('[data-act="fix"]').click();
    await PT.until('the card ready to go again', go);
  }

  await PT.until('the card ready to go', go);
  go().click();
  await PT.until('the first verdict', finished, 120000);
  const first = verdict();
  PT.expect(JSON.stringify(first) === JSON.stringify(['card notyet', "don't format yet",
    'A001 verified, but only 1 copy. offload it to another drive before formatting.']), 'first: ' + JSON.stringify(first));
  await PT.snap('page-second-first');

  // Again to the same drive: two roll folders, one drive.
  const back1 = await again('A001');
  await copyAgain('A002');
  const sameHint = notes().find(n => n.includes('ticked')) || null;
  PT.expect(sameHint === hint, 'hint for the same drive: ' + JSON.stringify(notes()));
  go().click();
  await PT.until('the verdict on the same drive', finished, 120000);
  const same = verdict();
  PT.expect(JSON.stringify(same) === JSON.stringify(['card notyet', "don't format yet",
    'A002 verified, but only 1 copy. offload it to another drive before formatting.']), 'same drive: ' + JSON.stringify(same));
  await PT.snap('page-second-same-drive');

  // Then to the other drive.
  const back2 = await again('A002');
  drive('SECDRV1').click();
  await PT.until('the first drive unticked', () => drive('SECDRV1').classList.contains('off'));
  drive('SECDRV2').click();
  await PT.until('the second drive ticked', () => drive('SECDRV2').classList.contains('on'));
  await copyAgain('A001');
  const otherNotes = notes();
  PT.expect(!otherNotes.some(n => n.includes('safe to format until')), 'no hint with the earlier copy on another drive: ' + JSON.stringify(otherNotes));
  go().click();
  await PT.until('the second verdict', finished, 120000);
  const second = verdict();
  PT.expect(JSON.stringify(second) === JSON.stringify(['card safe', 'safe to format',
    'A001 is on 1 drive, every file checked against the card. with its earlier offloads the card is on 2 drives.']),
    'second: ' + JSON.stringify(second));
  await PT.snap('page-second-safe');

  // The history, newest first: safe only once the second drive has a copy.
  PT.$('[data-tab="history"]').click();
  await PT.until('the history', () => PT.$$('#hist tbody tr').length === 3);
  const history = PT.$$('#hist tbody tr').map(tr => PT.text(tr.querySelector('.res')));
  PT.expect(JSON.stringify(history) === JSON.stringify(['safe', '1 copy', '1 copy']), 'history: ' + JSON.stringify(history));
  await PT.snap('page-second-history');
  await PT.report({ first, back1, sameHint, same, back2, second, history });
});
