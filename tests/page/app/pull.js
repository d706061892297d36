// A card pulled while it is offloaded (during the copy, or with PULL_IN
// "clips" in the page's test script, during the clip check): the tile keeps
// its name, camera, size and file count, its header says "card removed", and
// the card information read after the verdict (the empty mount folder) does
// not replace them. Pulled during the copy, the card is not safe to format;
// pulled during the clip check, the copies keep their verdict.
PT.run(async () => {
  const clips = String(await PT.T.invoke('ui_test')).includes('# pull during the clip check');
  const tile = () => PT.$('#cards article');
  const head = () => ['.card-name', '.chip', '.card-meta', '.card-gone'].map(s => PT.text(tile().querySelector(s)));
  // Told when the card information read after the verdict has been judged.
  let reread = false;
  const read = window.rereadCard;
  window.rereadCard = async (...args) => {
    try { await read(...args); } finally { reread = true; }
  };
  await PT.until('the card ready to go', () => tile() && tile().querySelector('.go:not([disabled])'));
  const known = head();
  PT.expect(known[1] && /^\S+ [KMG]?B · 6 files$/.test(known[2]) && known[3] === null, 'header: ' + JSON.stringify(known));
  tile().querySelector('.go').click();
  if (clips) {
    await PT.until('the clip check', () => PT.text('#cards .now-row .state') === 'opening clips', 120000);
  } else {
    await PT.until('the copy under way', () => PT.text('#cards .now-row .state') === 'copying' && /^[1-9]/.test(PT.text('#cards .big-num') || ''), 60000);
  }
  // The test script pulls the card now.
  await PT.report({ pull: true });
  await PT.until('the tile saying the card is gone', () => tile().querySelector('.card-gone'), 60000);
  PT.expect(JSON.stringify(head()) === JSON.stringify(known.slice(0, 3).concat(['card removed'])), 'header: ' + JSON.stringify(head()));
  await PT.snap(clips ? 'page-cards-pullclips-running' : 'page-cards-pull-running');
  await PT.until('the verdict', () => /safe|notyet|bad|stopped/.test(tile().className), 180000);
  if (!/stopped/.test(tile().className)) await PT.until('the card read again', () => reread, 60000);
  const verdict = [tile().className, PT.text(tile().querySelector('.why'))];
  PT.expect(JSON.stringify(head()) === JSON.stringify(known.slice(0, 3).concat(['card removed'])), 'header after the verdict: ' + JSON.stringify(head()));
  PT.expect(clips ? verdict[0] === 'card safe' : verdict[0] !== 'card safe', 'verdict: ' + JSON.stringify(verdict));
  await PT.snapWidths(clips ? 'page-cards-pullclips' : 'page-cards-pull');
  await PT.report({ known, verdict });
});
