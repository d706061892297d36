// Focus you can see in the real window: the quit sheet rings the button that
// Enter would press, from the moment it opens, and the ring follows every Tab,
// the page's own test-script keys and a real key alike. The pointer was used
// last and the window has had no key yet when the sheet opens.
PT.run(async () => {
  const ring = id => {
    const el = PT.$('#' + id);
    const cs = getComputedStyle(el);
    return document.activeElement === el && cs.outlineStyle === 'solid' && parseFloat(cs.outlineWidth) >= 2 &&
      cs.outlineColor === 'rgb(255, 40, 0)';
  };
  const key = k => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  await PT.until('the page', () => PT.$('#drives .drive') || !PT.$('#drivesEmpty').hidden);
  // A click on the check tab, again until the window, once shown, takes it.
  await document.fonts.ready;
  for (let i = 0; i < 20 && !PT.$('#v-check.on'); i++) {
    const tab = PT.$('[data-tab="check"]').getBoundingClientRect();
    await PT.T.invoke('test_click', { x: Math.round(tab.left + tab.width / 2), y: Math.round(tab.top + tab.height / 2) });
    try { await PT.until('the check view', () => PT.$('#v-check.on'), 1000); } catch (e) { /* not shown yet */ }
  }
  PT.expect(PT.$('#v-check.on'), 'the click never reached the check tab');
  await PT.T.invoke('test_busy', { v: true });
  await PT.T.invoke('test_close');
  await PT.until('the quit sheet', () => !PT.$('#quitSheet').hidden);
  PT.expect(ring('quitNo'), 'the sheet opened without a ring on keep going');
  await PT.snap('page-keys-quit');
  key('Tab');
  PT.expect(ring('quitYes') && !ring('quitNo'), 'no ring on stop and quit after a Tab');
  await PT.snap('page-keys-quit-tab');
  await PT.T.invoke('test_key', { key: 'Tab' });
  await PT.until('a real Tab', () => document.activeElement.id === 'quitNo');
  PT.expect(ring('quitNo'), 'no ring on keep going after a real Tab');
  await PT.T.invoke('test_key', { key: 'Escape' });
  await PT.until('the sheet to close', () => PT.$('#quitSheet').hidden);
  await PT.T.invoke('test_busy', { v: false });
  await PT.report({ quit: 'ringed' });
});
