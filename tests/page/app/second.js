// One card, two copies required, one drive ticked: the first offload ends
// "don't format yet" with one copy. The card offloaded again to a second
// drive (closed, back by itself, the other drive ticked, "copy it again
// anyway") ends "safe to format" on two drives: its copies count over both
// offloads.
PT.run(async () => {
  const tile = () => PT.$('#cards article');
  const go = () => PT.$('#cards article.ready .go:not([disabled])');
  const drive = name => PT.$$('#drives .drive').find(d => d.dataset.name === name);
  const verdict = () => [tile().className, PT.text(tile().querySelector('.verdict')), PT.text(tile().querySelector('.why'))];
  await PT.until('the card ready to go', go);
  go().click();
  await PT.until('the first verdict', () => /safe|notyet|bad|stopped/.test(tile().className), 120000);
  const first = verdict();
  PT.expect(JSON.stringify(first) === JSON.stringify(['card notyet', "don't format yet",
    'A001 verified, but only 1 copy. offload it to another drive before formatting.']), 'first: ' + JSON.stringify(first));
  await PT.snap('page-second-first');
  tile().querySelector('[data-act="close"]').click();
  await PT.until('the card back as a new tile', () => tile() && tile().classList.contains('ready') && PT.$('#cards .note.info:not(.dim)'));
  const status = PT.text('#cards .note.info:not(.dim)');
  PT.expect(/^already offloaded as Second\/A001, 1 verified copy\. not safe to format yet\.$/.test(status), 'status: ' + status);
  drive('SECDRV1').click();
  await PT.until('the first drive unticked', () => drive('SECDRV1').classList.contains('off'));
  drive('SECDRV2').click();
  await PT.until('the second drive ticked', () => drive('SECDRV2').classList.contains('on'));
  const roll = tile().querySelector('.rollin');
  roll.focus();
  roll.value = 'A001';
  roll.dispatchEvent(new Event('input', { bubbles: true }));
  await PT.until('the advice for a card offloaded before', () => tile().querySelector('[data-act="fix"]'));
  PT.expect(PT.text(tile().querySelector('.note.warn')) === 'This exact card was already offloaded. copy it again anyway', PT.text(tile().querySelector('.note.warn')));
  tile().querySelector('[data-act="fix"]').click();
  await PT.until('the card ready to go again', go);
  go().click();
  await PT.until('the second verdict', () => /safe|notyet|bad|stopped/.test(tile().className), 120000);
  const second = verdict();
  PT.expect(JSON.stringify(second) === JSON.stringify(['card safe', 'safe to format',
    'A001 is on 2 drives, every file checked against the card.']), 'second: ' + JSON.stringify(second));
  await PT.snap('page-second-safe');
  await PT.report({ first, second });
});
