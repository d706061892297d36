// Page state, start and wiring.
'use strict';

test('start: settings merge with defaults, today on the date, unknown keys kept', async () => {
  const page = await openPage({ settings: { minCopies: 3, date: '2026-12-12', extra: { a: 1 } }, vols: [vol('D1')] });
  const S = page.peek().S;
  eq([S.project, S.date, S.hash, S.minCopies, S.extra], ['', '', 'xxh64', 3, { a: 1 }]);
  eq(page.text('#showDate'), 'today');
  eq(page.$('#showName').className, 'show-name unset');
  eq(page.$('#dayPick').value, TODAY);
  ok(page.doc.body.classList.contains('linux'), 'body carries the os name');
  // The first sight of D1 saves: the whole object, the unknown key with it.
  const saved = page.callsOf('settings_save');
  eq(saved.length, 1);
  eq(saved[0].v.extra, { a: 1 });
  eq(saved[0].v.drives, { D1: true });
  ok(page.$$('[data-icon]').every(e => e.dataset.filled && e.querySelector('svg.i')), 'icons filled');
});

test('start: a stored value that is no object counts as empty; "__proto__" is never merged', async () => {
  for (const stored of [[1, 2], 'text', null, 7]) {
    const page = await openPage({ settings: stored });
    const S = page.peek().S;
    eq([S.project, S.minCopies, S.hash, S.drives, S.roles], ['', 2, 'xxh64', {}, {}], 'stored ' + JSON.stringify(stored));
    page.frame.remove();
  }
  const page = await openPage({ settings: JSON.parse('{"__proto__": {"project": "X", "polluted": 1}, "minCopies": 4, "drives": "", "roles": null}') });
  const S = page.peek().S;
  eq([S.project, S.minCopies, S.polluted, Object.keys(S).includes('__proto__')], ['', 4, undefined, false]);
  ok(Object.getPrototypeOf(S) === page.win.Object.prototype, 'prototype untouched');
  eq([S.drives, S.roles], [{}, {}]);
});

test('start: the project sheet opens by itself 400 ms after start when no project is set', async () => {
  const page = await openPage({ settings: {} });
  await page.tick(399);
  ok(page.$('#sheet').hidden, 'not yet');
  await page.tick(1);
  ok(!page.$('#sheet').hidden, 'open');
  eq(page.text('#logsAt'), 'Tirn DIT 2.1.1 · records in /tmp/logs');
  eq([page.$('#fOperator').value, page.$('#fDate').value, page.$('#fCopies').value], ['op', TODAY, '2']);
  await page.tick(30);
  eq(page.doc.activeElement.id, 'fProject');
  const with_project = await openPage({ settings: { project: 'P' } });
  await with_project.tick(1000);
  ok(with_project.$('#sheet').hidden, 'no sheet with a project');
  eq(with_project.text('#showName'), 'P');
});

test('start: a failed defaults stops start-up before any poll', async () => {
  const page = await openPage({ handlers: { defaults: () => { throw 'broken'; } } });
  await page.tick(5000);
  eq(page.callsOf('volumes').length, 0);
  eq(page.callsOf('settings_load').length, 0);
});

test('poll: every 1500 ms, a rejected volumes call changes nothing', async () => {
  let fail_next = false;
  const page = await openPage({ vols: [vol('D1')], handlers: {} });
  page.handlers.volumes = () => { if (fail_next) throw 'no'; return page.vols; };
  eq(page.callsOf('volumes').length, 1);
  await page.tick(1500);
  eq(page.callsOf('volumes').length, 2);
  fail_next = true;
  await page.tick(1500);
  eq(page.peek().vols.length, 1);
  eq(page.$$('#drives > .drive').length, 1);
});

test('toast: a second toast replaces the first and stays 3200 ms from its own start', async () => {
  const page = await openPage();
  const toast = page.fn('toast');
  toast('first <b>');
  eq([page.text('#toast'), page.$('#toast').className], ['first <b>', 'toast on']);
  await page.tick(2000);
  toast('second', true);
  eq([page.text('#toast'), page.$('#toast').className], ['second', 'toast on bad']);
  await page.tick(1300);
  eq(page.$('#toast').className, 'toast on bad', 'still shown 3300 ms after the first');
  await page.tick(1900);
  eq(page.$('#toast').className, 'toast');
});

test('texts: human, dur, esc and icons', async () => {
  const page = await openPage();
  const { human, dur, esc, icon } = page.win.__fns();
  const sizes = [[0, '0 B'], [999, '999 B'], [1000, '1.0 KB'], [1234567, '1.2 MB'], [999999, '1000.0 KB'],
    [5e15, '5000.0 TB'], [-1500, '-1.5 KB'], [12.5, '12.5 B'], [null, '0 B']];
  for (const [n, text] of sizes) eq(human(n), text, 'human ' + n);
  const durs = [[3725, '1h 02m'], [125, '2m 05s'], [59.6, '1m 00s'], [7, '7s'], [undefined, '0s'], [3599.6, '1h 00m'],
    [60, '1m 00s'], [0.4, 'under 1s'], [0.01, 'under 1s'], [0, '0s'], [0.5, '1s'], [-5, '0s'], [null, '0s']];
  for (const [s, text] of durs) eq(dur(s), text, 'dur ' + s);
  eq(esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  eq([esc(null), esc(undefined), esc(0)], ['', '', '0']);
  eq(icon('no-such-icon'), '<svg class="i" viewBox="0 0 16 16" aria-hidden="true"></svg>');
  eq(icon('constructor'), '<svg class="i" viewBox="0 0 16 16" aria-hidden="true"></svg>');
  has(icon('check'), '<path');
});

test('chime: the notes of the good and the bad end', async () => {
  const page = await openPage();
  const round = x => +x.toFixed(4);
  const notes = () => page.sounds.map(s => [s.wave, s.freq, round(s.start), round(s.gain0[0]), round(s.gain0[1]),
    s.ramps.map(r => [r[0], round(r[1])]), round(s.stop)]);
  page.fn('chime')(true);
  eq(notes(), [
    ['sine', 660, 10, 0.0001, 10, [[0.25, 10.02], [0.0001, 10.5]], 10.6],
    ['sine', 990, 10.16, 0.0001, 10.16, [[0.25, 10.18], [0.0001, 10.66]], 10.76],
  ], 'good chime');
  page.sounds.length = 0;
  page.fn('chime')(false);
  eq(notes(), [
    ['square', 220, 10, 0.0001, 10, [[0.08, 10.02], [0.0001, 10.22]], 10.6],
    ['square', 220, 10.28, 0.0001, 10.28, [[0.08, 10.3], [0.0001, 10.5]], 10.88],
    ['square', 220, 10.56, 0.0001, 10.56, [[0.08, 10.58], [0.0001, 10.78]], 11.16],
  ], 'bad chime');
  // A broken audio output is silent.
  const broken = await openPage();
  broken.win.AudioContext = function () { throw new Error('no audio'); };
  broken.fn('chime')(true);
});

test('tabs: switching views, history fetched and check drives drawn on every opening', async () => {
  const page = await openPage({ vols: [vol('D1'), vol('CARD', { card: 'RED' })] });
  await page.click('[data-tab="history"]');
  eq(page.$$('.view.on').map(v => v.id), ['v-history']);
  eq(page.$$('[data-tab].on').map(b => b.dataset.tab), ['history']);
  await page.click('[data-tab="offload"]');
  await page.click('[data-tab="history"]');
  eq(page.callsOf('history').length, 2);
  await page.click('[data-tab="check"]');
  eq(page.$$('#checkDrives [data-check]').map(b => b.dataset.check), ['/mnt/D1', '/mnt/CARD']);
});

test('keys: Space toggles a drive row, Enter on it starts the first ready card', async () => {
  const page = await readyPage({ settings: { project: 'Show', drives: { D1: true, D2: false } } });
  const row = page.drive('D2');
  row.focus();
  await page.key(' ');
  eq(page.peek().S.drives.D2, true);
  ok(page.drive('D2').classList.contains('on'));
  eq(page.doc.activeElement.dataset.name, 'D2', 'the row keeps the focus after the redraw');
  await page.tick(250);
  await page.key('Enter');
  eq(page.callsOf('start').length, 1);
  eq(page.callsOf('start')[0].opts.dests, ['/mnt/D1', '/mnt/D2']);
});

test('keys: Enter in another input does nothing; Enter on a focused button does what the button does', async () => {
  const page = await readyPage();
  await page.click('[data-tab="history"]');
  page.$('#dayPick').focus();
  eq(page.doc.activeElement.id, 'dayPick');
  await page.key('Enter');
  eq(page.callsOf('start').length, 0, 'no start from the day field');
  await page.click('[data-tab="offload"]');
  page.$('#quitSheet').hidden = false;
  page.$('#quitYes').focus();
  await page.key('Enter');
  eq(page.callsOf('quit').length, 1);
  eq(page.callsOf('start').length, 0, 'Enter on stop and quit starts no card');
  page.$('#quitNo').focus();
  await page.key('Enter');
  ok(page.$('#quitSheet').hidden, 'keep going hides the sheet');
  page.doc.activeElement.blur();
  await page.key('Enter');
  eq(page.callsOf('start').length, 1, 'Enter with the focus nowhere starts the ready card');
});

test('sheet: Escape and Enter keep what was typed, a select keeps Enter, the backdrop closes it', async () => {
  const page = await openPage({ settings: { project: 'Old' } });
  await page.click('#show');
  page.$('#fProject').value = '  New Show ';
  page.$('#fOperator').value = ' Ann ';
  page.$('#fCopies').value = '3';
  page.$('#fHash').value = 'md5';
  page.$('#fDate').value = TODAY;
  page.$('#fCopies').focus();
  await page.key('Enter');
  ok(!page.$('#sheet').hidden, 'Enter on a select keeps the sheet');
  await page.key('Escape');
  ok(page.$('#sheet').hidden, 'Escape closes');
  const S = page.peek().S;
  eq([S.project, S.operator, S.minCopies, S.hash, S.date], ['New Show', 'Ann', 3, 'md5', '']);
  eq(page.callsOf('settings_save').pop().v.project, 'New Show');
  eq(page.text('#showName'), 'New Show');
  await page.click('#show');
  page.$('#fDate').value = '2026-12-24';
  await page.click('#sheet');
  ok(page.$('#sheet').hidden, 'a click on the backdrop closes');
  eq(page.peek().S.date, '2026-12-24');
  eq(page.text('#showDate'), '2026-12-24');
  await page.click('#show');
  await page.click('#sheetTitle');
  ok(!page.$('#sheet').hidden, 'a click inside the card keeps it');
});

test('drops: a folder card on the offload view, a check on the check view, nothing on history', async () => {
  const page = await openPage();
  await page.drop('enter', []);
  ok(page.$('#veil').classList.contains('on'), 'veil on');
  await page.drop('drop', ['/media/shoot/day 1/A001/', 'C:\\cards\\B002\\']);
  ok(!page.$('#veil').classList.contains('on'), 'veil off');
  eq(page.$$('#cards > article').map(a => [a.dataset.key, page.text(a.querySelector('.card-name'))]),
    [['f:/media/shoot/day 1/A001/', 'A001'], ['f:C:\\cards\\B002\\', 'B002']]);
  eq(page.callsOf('card_info').map(a => a.mount), ['/media/shoot/day 1/A001/', 'C:\\cards\\B002\\']);
  await page.drop('drop', ['/media/shoot/day 1/A001/']);
  eq(page.$$('#cards > article').length, 2, 'the same folder is added once');
  await page.click('[data-tab="check"]');
  await page.drop('over', []);
  ok(page.$('#checkDrop').classList.contains('hot'));
  await page.drop('leave', []);
  ok(!page.$('#checkDrop').classList.contains('hot'));
  await page.drop('drop', ['/media/shuttle']);
  eq(page.callsOf('check').map(a => a.path), ['/media/shuttle']);
  await page.click('[data-tab="history"]');
  await page.drop('over', []);
  ok(!page.$('#veil').classList.contains('on') && !page.$('#checkDrop').classList.contains('hot'), 'no marks on history');
  await page.drop('drop', ['/x']);
  eq([page.callsOf('check').length, page.$$('#cards > article').length], [1, 2]);
});

test('quit sheet: says what runs, takes the focus, Escape keeps going, closes when the job ends', async () => {
  const sheet = page => [page.$('#quitSheet').hidden, page.text('#quitTitle'), page.text('#quitText'), page.text('#quitYes')];
  const page = await readyPage();
  // An offload: the card is not offloaded.
  await page.click(page.tile('v:2049:CARD').querySelector('.go'));
  const go = page.tile('v:2049:CARD');
  go.querySelector('[data-act="stop"]').focus();
  await page.emit('dit-confirm-quit', null);
  eq(sheet(page), [false, 'an offload is running', 'quitting now stops it. the card will not be offloaded and must not be formatted.', 'stop and quit']);
  eq(page.doc.activeElement.id, 'quitNo', 'the focus moves into the sheet');
  await page.key('Tab');
  eq(page.doc.activeElement.id, 'quitYes');
  await page.key('Tab');
  eq(page.doc.activeElement.id, 'quitNo', 'Tab stays on the sheet');
  await page.key('Enter', page.doc.body);
  ok(page.$('#quitSheet').hidden, 'Enter on keep going closes it');
  eq(page.callsOf('start').length, 1, 'no key reaches the page behind the sheet');
  await page.emit('dit-confirm-quit', null);
  await page.key('Escape');
  ok(page.$('#quitSheet').hidden, 'Escape keeps going');
  eq(page.doc.activeElement.dataset.act, 'stop', 'the focus goes back');
  eq(page.callsOf('quit').length, 0);
  await page.emit('dit-confirm-quit', null);
  await page.event(page.jobOf('v:2049:CARD'), { type: 'stopped', message: 'STOPPED.' });
  ok(page.$('#quitSheet').hidden, 'the end of the job closes it');
  // A check, then a seal: their own words; stop and quit calls quit.
  page.fn('doCheck')('/mnt/shuttle');
  await page.settle();
  await page.emit('dit-confirm-quit', null);
  eq(sheet(page), [false, 'a check is running', 'quitting now stops it. the copies it has not finished are not checked: check them again later.', 'stop and quit']);
  await page.event('check-1', { type: 'check_done', message: 'All 1 copy checks out.', results: [] });
  ok(page.$('#quitSheet').hidden);
  page.fn('doSeal')('/mnt/sound');
  await page.settle();
  await page.emit('dit-confirm-quit', null);
  eq(sheet(page), [false, 'a seal is running', "a seal can't be stopped. quitting now leaves it unfinished: seal the folder again later.", 'quit anyway']);
  await page.click('#quitYes');
  eq(page.callsOf('quit').length, 1);
  await page.event('seal-2', { type: 'seal_done', ok: true, message: 'Sealed.' });
  ok(page.$('#quitSheet').hidden);
  // Nothing running here any more while the shell still holds the close: the job is finishing.
  await page.emit('dit-confirm-quit', null);
  eq(sheet(page).slice(0, 2), [false, 'a job is finishing']);
  await page.click('#quitNo');
  ok(page.$('#quitSheet').hidden);
});

test('focus: every control with the keyboard focus shows a ring that stands off its ground', async () => {
  const page = await readyPage({ vols: [vol('A', { card: 'x' }), vol('B', { card: 'x' }), vol('CARD', { card: 'x' }), vol('D1'), vol('D2')] });
  const key = n => 'v:2049:' + n;
  await page.click(page.tile(key('A')).querySelector('.go'));
  await page.event(page.jobOf(key('A')), { type: 'stopped', message: 'STOPPED.' });
  await page.click(page.tile(key('B')).querySelector('.go'));
  await offloadTo(page, key('B'), {});
  const css = el => page.win.getComputedStyle(el);
  // The colour under an element: the first ground that is not transparent.
  const ground = el => {
    for (let e = el; e; e = e.parentElement) if (css(e).backgroundColor !== 'rgba(0, 0, 0, 0)') return css(e).backgroundColor;
    return css(page.doc.body).backgroundColor;
  };
  const ring = el => {
    const cs = css(el);
    if (el.classList.contains('rollin')) return cs.borderBottomColor !== ground(el.parentElement) && cs.borderBottomColor === 'rgb(255, 40, 0)';
    return cs.outlineStyle === 'solid' && parseFloat(cs.outlineWidth) >= 2 && cs.outlineColor !== ground(el.parentElement);
  };
  const controls = () => [
    ['a tab', page.$('[data-tab="check"]')], ['the project button', page.$('#show')], ['a drive row', page.drive('D1')],
    ['a ready roll field', page.tile(key('CARD')).querySelector('.rollin')], ['a go button', page.tile(key('CARD')).querySelector('.go')],
    ['a close mark', page.tile(key('CARD')).querySelector('.card-x')],
    ['a stopped tile: try again', page.tile(key('A')).querySelector('[data-act="again"]')],
    ['a stopped tile: close mark', page.tile(key('A')).querySelector('.card-x')],
    ['a safe tile: report', page.tile(key('B')).querySelector('[data-act="report"]')],
  ];
  for (const [what, el] of controls()) {
    await page.key('Tab', page.doc.body);
    el.focus();
    ok(ring(el), `${what}: outline ${css(el).outlineStyle} ${css(el).outlineColor} on ${ground(el.parentElement)}`);
  }
  await page.emit('dit-confirm-quit', null);
  for (const id of ['quitNo', 'quitYes']) {
    eq(page.doc.activeElement.id, id);
    ok(ring(page.byId(id)), `${id}: outline ${css(page.byId(id)).outlineStyle} ${css(page.byId(id)).outlineColor}`);
    await page.key('Tab');
  }
});

test('test script: wait, until giving up, type, key, and an invalid selector ending it', async () => {
  const script = [
    '# a comment', '', '  wait abc  ', 'until #never-there', 'click #show', 'wait 100',
    'type #fProject Night  Shoot', 'key Escape', 'tab history', 'click [[[', 'click #show',
  ].join('\n');
  const page = await openPage({ settings: { project: 'P' }, script });
  const inputs = [];
  page.doc.addEventListener('input', e => inputs.push(e.target.id));
  await page.tick(599000);
  ok(page.$('#sheet').hidden, 'still waiting for the element');
  await page.tick(1050);
  ok(!page.$('#sheet').hidden, 'until gave up and the script went on');
  eq(inputs, [], 'the wait after the click is still running');
  await page.tick(100);
  eq(inputs, ['fProject']);
  eq(page.peek().S.project, 'Night  Shoot');
  ok(page.$('#sheet').hidden, 'Escape went to the focused field and closed the sheet');
  eq(page.$$('.view.on').map(v => v.id), ['v-history']);
  await page.tick(5000);
  ok(page.$('#sheet').hidden, 'nothing after the invalid selector ran');
});

test('update check: only a newer x.y.z version text shows the button', async () => {
  const page = await openPage();
  const newer = page.fn('newerVersion');
  eq([newer('2.1.10', '2.1.9'), newer('2.1.1', '2.1.1'), newer('3.0.0', '2.9.9'), newer('2.0.9', '2.1.0'), newer('2.1.1', '2.x.0')],
    [true, false, true, false, true]);
  const cases = [
    [{ ok: true, text: ' 2.1.10\n' }, 'update to 2.1.10'],
    [{ ok: true, text: '2.1' }, null],
    [{ ok: true, text: 'v2.2.0' }, null],
    [{ ok: true, text: '2.1.1' }, null],
    [{ ok: false, text: '9.9.9' }, null],
  ];
  for (const [answer, shown] of cases) {
    const p = await openPage({ handlers: { fetch: () => ({ ok: answer.ok, text: () => Promise.resolve(answer.text) }) } });
    eq(p.callsOf('fetch'), [{ url: 'https://tirn.app/dit/version.txt', cache: 'no-store' }]);
    eq(p.$('#update').hidden ? null : p.text('#update'), shown, JSON.stringify(answer));
    if (shown) {
      await p.click('#update');
      eq(p.callsOf('open_url'), [{ url: 'https://tirn.app/tools/dit' }]);
    }
    p.frame.remove();
  }
});

test('routing: events go by job id, panels first; unknown ids are dropped', async () => {
  const page = await readyPage();
  await page.click('.go');
  const job = page.jobOf('v:2049:CARD');
  ok(job.startsWith('v:2049:CARD:'), 'job id is the key, a colon and the clock');
  await page.emit('dit-log', { job: 'nobody', style: 'plain', text: 'card: lost' });
  await page.emit('dit-event', { job: 'nobody', event: { type: 'phase', phase: 'copy' } });
  await page.emit('dit-progress', { job: 'nobody', snap: { done: 1, total: 2 } });
  eq(page.peek().cards.get('v:2049:CARD').phase, null);
  await page.emit('dit-log', { job, style: 'bad', text: 'card: read error on A.R3D' });
  eq(page.peek().cards.get('v:2049:CARD').log, ['card: read error on A.R3D']);
});

test('layout: rail labels on one line and details whole at every width; the not-yet chip keeps its box', async () => {
  for (const width of [900, 981, 990, 1100, 1160, 1161, 1180, 1400]) {
    const page = await readyPage({ width });
    await page.click(page.tile('v:2049:CARD').querySelector('.go'));
    const job = page.jobOf('v:2049:CARD');
    await page.event(job, { type: 'phase', phase: 'scan' });
    await page.event(job, { type: 'scanned', files: 1340, bytes: 512e9, camera: 'x', skipped: 0, warnings: [] });
    await page.event(job, { type: 'phase', phase: 'copy' });
    await page.emit('dit-progress', { job, snap: { phase: 'copy  ', done: 5, total: 10, rate: 1, eta: 1, file: 'f', item: 1288, items: 1340, finished: false } });
    ok(LAYOUT.railFits(page.doc), 'copy phase at ' + width + ': ' + LAYOUT.railText(page.doc));
    await page.tick(125000);
    await page.event(job, { type: 'phase', phase: 'verify' });
    await page.tick(3000);
    await page.event(job, { type: 'phase', phase: 'report' });
    ok(LAYOUT.railFits(page.doc), 'report phase at ' + width + ': ' + LAYOUT.railText(page.doc));
    page.frame.remove();
  }
  const page = await readyPage({ settings: { project: 'Show', drives: { D1: true } }, infos: { '/mnt/CARD': info({ camera: 'RED (R3D)' }) } });
  await page.click(page.tile('v:2049:CARD').querySelector('.go'));
  await page.event(page.jobOf('v:2049:CARD'), { type: 'done', result: 'PASS', safe: false, verified: ['/mnt/D1/x'], message: 'm',
    report: null, files: 1, bytes: 1, copy_secs: 1, verify_secs: 1, hash: 'xxHash64', warnings: [] });
  const tile = page.tile('v:2049:CARD');
  eq(tile.className, 'card notyet');
  const ground = el => page.win.getComputedStyle(el).backgroundColor;
  ok(ground(tile.querySelector('.chip')) !== ground(tile), 'chip ground ' + ground(tile.querySelector('.chip')) + ' on tile ' + ground(tile));
});

test('layout: the statistics keep one line as they grow, so stop stays put', async () => {
  const long = 'A001/CLIPS/A001_SECOND_UNIT_NIGHT_EXTERIOR/A001C012_230101_R1AB_WITH_A_VERY_LONG_NAME.R3D';
  const snaps = [
    { done: 5, total: 10, rate: 1, eta: 1, file: 'f', item: 1, items: 9 },
    { done: 999.9e9, total: 999.9e9, rate: 999.9e6, eta: 86000, file: long, item: 12345, items: 99999 },
  ];
  for (const width of [900, 985, 1180]) {
    for (const phase of ['copy', 'clips']) {
      const page = await readyPage({ width });
      await page.click(page.tile('v:2049:CARD').querySelector('.go'));
      const job = page.jobOf('v:2049:CARD');
      for (const p of ['scan', 'copy', 'verify', 'clips'].slice(0, phase === 'copy' ? 2 : 4)) await page.event(job, { type: 'phase', phase: p });
      const where = `${phase} at ${width}`;
      const start = LAYOUT.statsHold(page.doc).stop;
      for (const snap of snaps) {
        await page.tick(7000);
        await page.emit('dit-progress', { job, snap: Object.assign({ phase, finished: false }, snap) });
        const hold = LAYOUT.statsHold(page.doc);
        ok(hold.oneLine, `${where}: statistics ${hold.height} px high: ${page.text('#cards .stats')}`);
        eq(hold.stop, start, `${where}: stop moved with ${page.text('#cards .stats')}`);
      }
      page.frame.remove();
    }
  }
});

test('layout: the check view centres its drive buttons, every line of them', async () => {
  const names = ['SHUTTLE_A', 'SHUTTLE_B', 'BACKUP_C', 'RAID_D', 'ARCHIVE_E', 'TRANSFER_F', 'CARD_G', 'DRIVE_H'];
  for (const width of [990, 1180]) {
    const page = await openPage({ width, vols: names.map(n => vol(n)) });
    await page.click('[data-tab="check"]');
    const lines = LAYOUT.driveLines(page.doc);
    ok(lines.length >= 2, 'the buttons wrap at ' + width);
    for (const { left, right } of lines) ok(Math.abs(left - right) <= 1, `a line with ${left} px on its left and ${right} on its right at ${width}`);
    page.frame.remove();
  }
});

test('layout: one column at 980 px, two at 981; hidden always wins', async () => {
  for (const [width, display] of [[980, 'block'], [981, 'grid']]) {
    const page = await openPage({ width });
    eq(page.win.getComputedStyle(page.$('#v-offload')).display, display, 'width ' + width);
    page.frame.remove();
  }
  const page = await openPage();
  page.$('#update').className = 'update btn';
  eq(page.win.getComputedStyle(page.$('#update')).display, 'none');
  eq(page.win.getComputedStyle(page.$('#sheet')).display, 'none');
  page.$('#sheet').hidden = false;
  eq(page.win.getComputedStyle(page.$('#sheet')).display, 'flex');
});
