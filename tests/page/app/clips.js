// A card of many real clips on one drive: after the verify the tile shows
// which clip of how many is opened, with the number moving; a stop ends the
// clip check, and the copies keep their verdict (one copy of two: not yet).
// The not-yet tile at 990 and 1180 px.
PT.run(async () => {
  const tile = () => PT.$('#cards article');
  const now = () => PT.text('#cards .rail li.now em') || '';
  const clip = () => { const m = /^clip (\d+) of 120$/.exec(now()); return m ? Number(m[1]) : 0; };
  await PT.until('the clip check', () => PT.text('#cards .now-row .state') === 'opening clips', 120000);
  PT.expect(JSON.stringify(PT.$$('#cards .rail li').map(li => li.className)) === '["done","done","now","next"]', 'rail: ' + PT.text('#cards .rail'));
  await PT.until('a clip number', () => clip() > 0, 30000);
  const first = clip();
  await PT.until('the clip number moving on', () => clip() > first, 30000);
  const second = clip();
  PT.expect(/^clip \d+ of 120$/.test(PT.text(`#stats-${CSS.escape(tile().dataset.key)} span`)), 'stats: ' + PT.text('#cards .stats'));
  await PT.snap('page-work-clips');
  tile().querySelector('[data-act="stop"]').click();
  PT.expect(PT.text('#toast') === 'stopping the clip check. the copies keep their verdict.', 'toast: ' + PT.text('#toast'));
  await PT.until('the verdict', () => /safe|notyet|bad|stopped/.test(tile().className), 60000);
  PT.expect(tile().classList.contains('notyet'), 'verdict: ' + PT.text(tile()));
  const warns = PT.text('#cards .warns') || '';
  PT.expect(/^clip check stopped: \d+ of 120 clips not opened: DCIM\/100MEDIA\/C\d{4}\.MP4/.test(warns), 'warnings: ' + warns);
  await PT.snapWidths('page-work-notyet');
  await PT.report({ clips: [first, second], warns: warns.slice(0, 80) });
});
