// An empty roll names its blocker; the running tile's rail at 990 and 1180
// px keeps each label on one line and each detail whole; a stop during the
// copy leaves rows that say where each drive ended; the check view centres
// every line of its drive buttons at both widths.
PT.run(async () => {
  const tile = () => PT.$('#cards article');
  await PT.until('the roll blocker', () => PT.text('#cards .note.warn') === 'type a roll name for this card.');
  PT.expect(tile().querySelector('.go').disabled, 'go enabled without a roll');
  await PT.until('the copy', () => PT.$('#cards article.running .big-num') && PT.text('#cards .now-row .state') === 'copying', 60000);
  for (const w of [990, 1180]) {
    await PT.T.invoke('test_resize', { w, h: 800 });
    await PT.pause(300);
    PT.expect(LAYOUT.railFits(document), `rail at ${w}: ` + LAYOUT.railText(document));
    await PT.snap('page-work-running-' + w);
  }
  PT.expect(PT.text('#cards .now-row .state') === 'copying', 'the copy ended before the stop');
  tile().querySelector('[data-act="stop"]').click();
  await PT.until('the stopped tile', () => tile().classList.contains('stopped'), 60000);
  const rows = PT.$$('#cards .dests > div').map(d => PT.text(d));
  PT.expect(JSON.stringify(rows) === '["STOPDRV1 copy not finished","STOPDRV2 copy not finished"]', 'rows: ' + JSON.stringify(rows));
  await PT.snap('page-work-stopped');
  PT.$('[data-tab="check"]').click();
  await PT.until('the drive buttons', () => PT.$$('#checkDrives button').length >= 8);
  for (const w of [990, 1180]) {
    await PT.T.invoke('test_resize', { w, h: 800 });
    await PT.pause(300);
    for (const { left, right } of LAYOUT.driveLines(document)) {
      PT.expect(Math.abs(left - right) <= 1, `a line of buttons with ${left} px on its left and ${right} on its right at ${w}`);
    }
    await PT.snap('page-work-check-' + w);
  }
  await PT.report({ rows });
});
