// A card of many real clips on one drive: after the verify the tile shows
// which clip of how many is opened, with the number moving, its percentage
// and time left counted in clips, and its statistics on one line so that the
// stop button stays put (at 985 px); a stop ends the clip check, and the
// copies keep their verdict (one copy of two: not yet). The clip check and
// the not-yet tile at 990 and 1180 px.
PT.run(async () => {
  const tile = () => PT.$('#cards article');
  const now = () => PT.text('#cards .rail li.now em') || '';
  const clip = () => { const m = /^clip (\d+) of 120$/.exec(now()); return m ? Number(m[1]) : 0; };
  await PT.T.invoke('test_resize', { w: 985, h: 800 });
  await PT.until('the clip check', () => PT.text('#cards .now-row .state') === 'opening clips', 120000);
  // Each new clip number with what the tile shows beside it, read in the same turn.
  const seen = [];
  await PT.until('clip numbers moving on', () => {
    const n = clip();
    if (n && (!seen.length || n > seen[seen.length - 1].n)) {
      const spans = PT.$$('#cards .stats span').map(el => el.textContent);
      seen.push({ n, pct: PT.text('#cards .big-num'), left: spans[spans.length - 2], hold: LAYOUT.statsHold(document) });
    }
    return seen.length >= 4;
  }, 30000);
  for (const { n, pct, left, hold } of seen) {
    // The clips before the one opened are done; never rounded up.
    const tenths = Math.floor((1000 * (n - 1)) / 120);
    PT.expect(pct === (tenths < 100 ? (tenths / 10).toFixed(1) : String(Math.floor(tenths / 10))) + '%', `clip ${n} of 120 at ${pct}`);
    PT.expect(n === 1 ? left === '' : / left$/.test(left), `clip ${n} of 120 with "${left}"`);
    PT.expect(hold.oneLine && hold.stop === seen[0].hold.stop, `clip ${n} of 120: statistics ${hold.height} px high, stop at ${hold.stop} (first at ${seen[0].hold.stop})`);
  }
  PT.expect(JSON.stringify(PT.$$('#cards .rail li').map(li => li.className)) === '["done","done","now","next"]', 'rail: ' + PT.text('#cards .rail'));
  await PT.until('a clip number', () => clip() > 0, 30000);
  const first = clip();
  await PT.until('the clip number moving on', () => clip() > first, 30000);
  const second = clip();
  PT.expect(/^clip \d+ of 120$/.test(PT.text(`#stats-${CSS.escape(tile().dataset.key)} span`)), 'stats: ' + PT.text('#cards .stats'));
  await PT.snapWidths('page-work-clips');
  tile().querySelector('[data-act="stop"]').click();
  PT.expect(PT.text('#toast') === 'stopping the clip check. the copies keep their verdict.', 'toast: ' + PT.text('#toast'));
  await PT.until('the verdict', () => /safe|notyet|bad|stopped/.test(tile().className), 60000);
  PT.expect(tile().classList.contains('notyet'), 'verdict: ' + PT.text(tile()));
  const warns = PT.text('#cards .warns') || '';
  PT.expect(/^clip check stopped: \d+ of 120 clips not opened: DCIM\/100MEDIA\/C\d{4}\.MP4/.test(warns), 'warnings: ' + warns);
  await PT.snapWidths('page-work-notyet');
  await PT.report({ clips: [first, second], seen: seen.map(x => [x.n, x.pct, x.left, x.hold.stop]), warns: warns.slice(0, 80) });
});
