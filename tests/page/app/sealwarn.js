// A seal of a folder in which a clip changed and another went missing since
// its history: the panel is a warning naming both files, never the success
// mark, and once the bytes are hashed it names the step that remains instead
// of a percentage that reads done. Then a check of a folder of two rolls
// says which roll of how many it is at.
PT.run(async () => {
  // Every heading a running panel shows, as it is painted.
  const heads = [];
  const paint = window.paintCheck;
  window.paintCheck = ck => {
    paint(ck);
    const h = document.querySelector(`#ck-${CSS.escape(ck.job)} .result.run h4`);
    if (h && heads[heads.length - 1] !== h.textContent) heads.push(h.textContent);
  };
  const ended = () => PT.$('#checkOut > div:first-child .result:not(.run)');
  PT.$('[data-tab="check"]').click();
  PT.$('#sealPick').click();
  await PT.choose('/mnt/SEALW');
  await PT.until('the seal to end', ended, 120000);
  const panel = ended();
  const said = PT.text(panel.querySelector('h4'));
  const listed = Array.from(panel.querySelectorAll('.problems li')).map(li => PT.text(li)).sort();
  PT.expect(panel.className === 'result warn', 'panel: ' + panel.className + ' ' + said);
  PT.expect(/^Sealed\. Wrote ascmhl\/0002_\S+\.mhl\. 2 files no longer match the folder's ASC MHL history\.$/.test(said), 'said: ' + said);
  PT.expect(listed.length === 2 && /^(hash|size) changed: B004R1AB\/B004C001_261214_R1AB\.mxf\b/.test(listed[0]) &&
    listed[1] === 'missing: B004R1AB/B004C002_261214_R1AB.mxf', 'listed: ' + JSON.stringify(listed));
  PT.expect(heads.includes('writing the ASC MHL history') && !heads.some(h => /100%/.test(h)), 'seal headings: ' + JSON.stringify(heads));
  await PT.snapWidths('page-cards-sealwarn');

  const sealHeads = heads.splice(0);
  PT.$('#checkPick').click();
  await PT.choose('/mnt/TWOROLLS');
  await PT.until('the check to end', () => ended() && ended() !== panel, 120000);
  PT.expect(ended().className === 'result ok', 'check: ' + PT.text(ended()));
  for (const i of [1, 2]) {
    PT.expect(heads.some(h => h.endsWith(` · roll ${i} of 2`)), 'check headings: ' + JSON.stringify(heads));
  }
  PT.expect(!heads.some(h => /100%/.test(h)), 'check headings: ' + JSON.stringify(heads));
  await PT.snap('page-cards-check-rolls');
  await PT.report({ said, listed, sealHeads, checkHeads: heads });
});
