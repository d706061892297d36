// What the window says where it once said something untrue: a drive whose
// disk image is kept on this computer's own disk is refused with what is
// mounted there; a folder whose ascmhl folder is empty is said to have one;
// a history that names another only by its folder, and one further down
// that is gone, are named as such and never counted as changed files.
PT.run(async () => {
  const tile = () => PT.$('#cards article');
  await PT.until('the refusal of the drive', () => /kept on this computer's own disk/.test(PT.text('#cards .note.warn') || ''), 60000);
  const refused = PT.text('#cards .note.warn');
  PT.expect(/^\/mnt\/SYSIMG is on SYSIMG \(ext4 on \/dev\/loop\d+\), which is kept on this computer's own disk: not an external drive\.$/.test(refused),
    'refusal: ' + refused);
  PT.expect(tile().querySelector('.go').disabled, 'the card can go to the image');
  await PT.snap('page-app-edges-image');

  PT.$('[data-tab="check"]').click();
  const finished = job => { const el = document.getElementById('ck-' + job); return el && el.querySelector('.result:not(.run)'); };
  const said = job => PT.text(document.getElementById('ck-' + job));
  const runs = [['check', '/mnt/EDGES/empty'], ['check', '/mnt/EDGES/slash'], ['seal', '/mnt/EDGES/gone']];
  const out = {};
  for (const [kind, path] of runs) {
    const job = `${kind}-${checkN + 1}`;
    (kind === 'check' ? doCheck : doSeal)(path);
    await PT.until(`the ${kind} of ${path}`, () => finished(job), 60000);
    out[path] = said(job);
  }
  PT.expect(out['/mnt/EDGES/empty'].startsWith('No offloads in here: its ascmhl folder holds no ASC MHL generation'),
    'empty: ' + out['/mnt/EDGES/empty']);
  PT.expect(out['/mnt/EDGES/slash'].includes('Missing ASC MHL history at B (the reference B/ascmhl/ names no generation file)'),
    'slash: ' + out['/mnt/EDGES/slash']);
  const gone = out['/mnt/EDGES/gone'];
  PT.expect(/1 ASC MHL history further down is gone\./.test(gone) && !/no longer match/.test(gone) &&
    /Missing ASC MHL history at A \(the referenced generation \d{4}_A_\S+\.mhl is gone\)/.test(gone), 'gone: ' + gone);
  await PT.snapWidths('page-app-edges-check');
  await PT.report({ refused, out });
});
