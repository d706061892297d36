// An empty roll names its blocker; the running tile's rail at 990 and 1180
// px keeps each label on one line and each detail whole; a stop during the
// copy leaves rows that say where each drive ended; the check view centres
// every line of its drive buttons at both widths.
PT.run(async () => {
  const tile = () => PT.$('#cards article');
  await PT.until('the roll blocker', () => PT.text('#cards .note.warn') === 'type a roll name for this card.');
  PT.expect(tile().querySelector('.go').disabled, 'go enabled without a roll');
  await PT.until('the copy', () => PT.$('#cards article.running .big-num') && PT.text('#cards .now-row .state') === 'copying', 60000);
  const railFits = () => PT.$$('#cards .rail li').every(li => {
    const b = li.querySelector('b'), em = li.querySelector('em');
    return b.offsetHeight < 1.5 * parseFloat(getComputedStyle(b).lineHeight) && em.scrollWidth <= em.clientWidth;
  });
  for (const w of [990, 1180]) {
    await PT.T.invoke('test_resize', { w, h: 800 });
    await PT.pause(300);
    PT.expect(railFits(), `rail at ${w}: ` + PT.$$('#cards .rail li').map(li => li.innerText.replace(/\n/g, '|')).join(' / '));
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
    const drop = PT.$('#checkDrop').getBoundingClientRect();
    const lines = new Map();
    for (const b of PT.$$('#checkDrives button')) {
      const r = b.getBoundingClientRect();
      const line = lines.get(r.top) || { left: Infinity, right: -Infinity };
      lines.set(r.top, { left: Math.min(line.left, r.left), right: Math.max(line.right, r.right) });
    }
    for (const { left, right } of lines.values()) {
      PT.expect(Math.abs((left - drop.left) - (drop.right - right)) <= 1, `buttons from ${left} to ${right} in ${drop.left}..${drop.right} at ${w}`);
    }
    await PT.snap('page-work-check-' + w);
  }
  await PT.report({ rows });
});
