// A drive named <b>x"y and a dropped folder whose path holds quotes and
// spaces: both show as text, and the folder offloads to that drive.
PT.run(async () => {
  const weird = '<b>x"y';
  const folder = '/mnt/PAGENAMES/it\'s a "shoot"/A 001';
  const row = () => PT.$$('#drives .drive').find(d => d.dataset.name === weird);
  await PT.until('the drive', () => row());
  PT.expect(row().querySelector('.drive-name').textContent === weird, 'drive name ' + row().querySelector('.drive-name').innerHTML);
  PT.expect(!PT.$('#drives .drive-name b'), 'markup from a volume name');
  await PT.T.invoke('test_drag', { paths: [folder] });
  const tile = () => PT.$$('#cards article').find(a => a.dataset.key === 'f:' + folder);
  await PT.until('the folder card', () => tile());
  PT.expect(tile().querySelector('.card-name').textContent === 'A 001', 'card name ' + tile().querySelector('.card-name').innerHTML);
  await PT.until('the verdict', () => /safe|notyet|bad|stopped/.test(tile().className), 120000);
  PT.expect(tile().classList.contains('safe'), 'verdict: ' + PT.text(tile()));
  PT.expect(PT.text(tile().querySelector('.why')) === 'A001 is on 1 drive, every file checked against the card.', PT.text(tile().querySelector('.why')));
  await PT.snap('page-names');
});
