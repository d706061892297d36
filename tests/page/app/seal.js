// A check of one copy says "All 1 copy checks out."; then a seal of a large
// folder: a close request during it shows the seal's own words with the
// focus on "keep going", Escape keeps going, and the sheet shown again
// closes by itself when the seal ends. When the page's test script says
// "# quit during the seal", "quit anyway" ends the program during the seal.
PT.run(async () => {
  const quit = String(await PT.T.invoke('ui_test')).includes('# quit during the seal');
  if (!quit) {
    await PT.until('the check', () => PT.$('#checkOut .result.ok, #checkOut .result.bad'), 60000);
    PT.expect(PT.text('#checkOut .result h4') === 'All 1 copy checks out.', 'check: ' + PT.text('#checkOut .result'));
  }
  PT.$('#sealPick').click();
  await PT.choose('/mnt/SEALME');
  // When the seal does not start, say what the page shows instead (a toast,
  // a refusal in the panel, or nothing: the chooser answered no folder).
  await PT.until('the seal', () => PT.text('#checkOut .result.run h4') && PT.text('#checkOut .result.run h4').startsWith('sealing'))
    .catch(e => { throw new Error(e.message + ': ' + JSON.stringify({ panel: PT.text('#checkOut'), toast: PT.text('#toast') })); });
  await PT.T.invoke('test_close');
  await PT.until('the quit sheet', () => !PT.$('#quitSheet').hidden, 20000);
  const words = [PT.text('#quitTitle'), PT.text('#quitText'), PT.text('#quitYes')];
  PT.expect(JSON.stringify(words) === JSON.stringify(['a seal is running', "a seal can't be stopped. quitting now leaves it unfinished: seal the folder again later.", 'quit anyway']),
    'sheet: ' + JSON.stringify(words));
  PT.expect(document.activeElement === PT.$('#quitNo'), 'focus on ' + (document.activeElement && document.activeElement.id));
  await PT.snap('page-work-quit-seal');
  if (quit) {
    PT.$('#quitYes').click();
    return;
  }
  document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  PT.expect(PT.$('#quitSheet').hidden, 'Escape keeps going');
  await PT.T.invoke('test_close');
  await PT.until('the quit sheet again', () => !PT.$('#quitSheet').hidden, 20000);
  PT.expect(PT.$('#checkOut .result.run'), 'the seal ended before the second question');
  await PT.until('the seal to end', () => !PT.$('#checkOut .result.run'), 180000);
  PT.expect(PT.$('#quitSheet').hidden, 'the sheet stays after the seal');
  PT.expect(PT.$('#checkOut .result.ok'), 'seal: ' + PT.text('#checkOut .result'));
  await PT.report({ sealed: PT.text('#checkOut .result h4') });
});
