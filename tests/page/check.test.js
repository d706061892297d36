// The check, seal and history views.
'use strict';

const panels = page => page.$$('#checkOut > div').map(d => d.id);

test('check: two folders dropped at once, the second refused, newest on top', async () => {
  const page = await openPage({ vols: [vol('SHUTTLE')] });
  let busy = false;
  page.handlers.check = () => { if (busy) throw 'something else is running'; busy = true; return null; };
  await page.click('[data-tab="check"]');
  await page.drop('drop', ['/mnt/a', '/mnt/b']);
  eq(page.callsOf('check'), [{ job: 'check-1', path: '/mnt/a' }, { job: 'check-2', path: '/mnt/b' }]);
  eq(panels(page), ['ck-check-2', 'ck-check-1']);
  const second = page.byId('ck-check-2').firstElementChild;
  eq([second.className, page.text(second.querySelector('h4')), page.text(second.querySelector('.path'))],
    ['result bad', 'something else is running', '/mnt/b']);
  const first = page.byId('ck-check-1').firstElementChild;
  eq([first.className, page.text(first.querySelector('h4')), page.text(first.querySelector('.path'))], ['result run', 'checking', '/mnt/a']);
  eq(first.querySelector('.bar.verify i').style.width, '0%');
  eq(first.querySelector('.stats'), null);
  eq(page.sounds, [], 'a refusal plays no chime');
  // The drive buttons check their mount point; ids count on across kinds.
  page.handlers.check = () => null;
  await page.click(page.$('#checkDrives [data-check]'));
  eq(page.callsOf('check').pop(), { job: 'check-3', path: '/mnt/SHUTTLE' });
  page.handlers.pickFolder = () => '/home/me/Sound';
  await page.click('#sealPick');
  eq(page.callsOf('pickFolder').pop(), { title: 'Choose a folder to seal' });
  eq(page.callsOf('seal'), [{ job: 'seal-4', path: '/home/me/Sound' }]);
  page.handlers.pickFolder = () => null;
  await page.click('#checkPick');
  eq(page.callsOf('pickFolder').pop(), { title: 'Choose a drive or roll folder to check' });
  eq(page.callsOf('check').length, 3, 'a cancelled chooser does nothing');
  eq(panels(page), ['ck-seal-4', 'ck-check-3', 'ck-check-2', 'ck-check-1']);
});

test('check: running panel, rolls, results with at most 20 problems, chimes', async () => {
  const page = await openPage();
  page.fn('doCheck')('/mnt/shuttle');
  await page.settle();
  const el = () => page.byId('ck-check-1').firstElementChild;
  await page.emit('dit-progress', { job: 'check-1', snap: { done: 0, total: 0, rate: null, eta: null, file: '', item: 0, items: 0, finished: false, phase: 'verify' } });
  eq(page.text(el().querySelector('h4')), 'checking 0%');
  eq(page.$$('#ck-check-1 .stats span').map(s => s.textContent), ['0 B of 0 B', 'measuring speed', '']);
  await page.tick(1000);
  await page.emit('dit-progress', { job: 'check-1', snap: { done: 2995, total: 4000, rate: 1000, eta: 1.2, file: 'x', item: 1, items: 2, finished: false, phase: 'verify' } });
  eq(page.text(el().querySelector('h4')), 'checking 74%');
  // A third of a second left is not none.
  eq(page.$$('#ck-check-1 .stats span').map(s => s.textContent), ['3.0 KB of 4.0 KB', '3.0 KB/s', 'under 1s left']);
  await page.emit('dit-log', { job: 'check-1', style: 'plain', text: 'hash changed' });
  eq(page.text(el().querySelector('h4')), 'checking 74%', 'a log line shows nothing');
  await page.event('check-1', { type: 'check_roll', roll: '/mnt/shuttle/Show/A002' });
  eq([page.text(el().querySelector('h4')), page.text(el().querySelector('.path')), el().querySelector('.stats')],
    ['checking', '/mnt/shuttle/Show/A002', null]);
  const problems = Array.from({ length: 25 }, (_, i) => `hash changed: clip${i}.mov`);
  await page.event('check-1', { type: 'check_done', message: "1 of 2 failed. Don't trust that copy.", results: [
    { roll: '/mnt/shuttle/Show/A001', ok: true, problems: [], files: 12, bytes: 3000000, source: 'ascmhl' },
    { roll: '/mnt/shuttle/Show/<A002>', ok: false, problems, files: 0, bytes: 0 }] });
  eq(el().className, 'result bad');
  eq(page.text(el().querySelector('h4')), "1 of 2 failed. Don't trust that copy.");
  eq(page.text(el().querySelector('.path')), '/mnt/shuttle');
  const lines = Array.from(el().children).slice(2);
  eq(page.text(lines[0]), 'ok /mnt/shuttle/Show/A001 12 files, 3.0 MB');
  eq(page.text(lines[1].querySelector('b')) + ' ' + page.text(lines[1].querySelector('.path')), 'FAILED /mnt/shuttle/Show/<A002>');
  eq(lines[1].querySelectorAll('.problems li').length, 21);
  eq(page.text(lines[1].querySelector('.problems li:last-child')), '... and 5 more');
  eq(page.sounds.map(s => s.wave), ['square', 'square', 'square']);
  // All good: the good chime; no roll found: failed with the bad chime.
  page.sounds.length = 0;
  page.fn('doCheck')('/mnt/good');
  await page.settle();
  await page.event('check-2', { type: 'check_done', message: 'All 1 copy checks out.', results: [{ roll: '/mnt/good', ok: true, problems: [], files: 1, bytes: 5, source: 's' }] });
  eq(page.byId('ck-check-2').firstElementChild.className, 'result ok');
  eq(page.text(page.byId('ck-check-2').firstElementChild.children[2]), 'ok /mnt/good 1 file, 5 B', 'one file, one noun');
  eq(page.sounds.map(s => s.freq), [660, 990]);
  page.sounds.length = 0;
  page.fn('doCheck')('/mnt/empty');
  await page.settle();
  await page.event('check-3', { type: 'check_done', message: 'No offloads in here: no ASC MHL, no .mhl and no tirn-dit record. Use Seal to make one.', results: [] });
  eq(page.byId('ck-check-3').firstElementChild.className, 'result bad');
  eq(page.sounds.length, 3);
});

test('seal: ends with its message and no result lines, no chime', async () => {
  const page = await openPage();
  await page.click('[data-tab="check"]');
  page.fn('doSeal')('/mnt/sound');
  await page.settle();
  eq(page.text(page.byId('ck-seal-1').querySelector('h4')), 'sealing');
  await page.event('seal-1', { type: 'seal_done', ok: true, message: 'Sealed. Wrote ascmhl/0001_sound_2026-12-13_090000Z.mhl.' });
  const el = page.byId('ck-seal-1').firstElementChild;
  eq([el.className, page.seen(el), el.children.length], ['result ok', 'Sealed. Wrote ascmhl/0001_sound_2026-12-13_090000Z.mhl. /mnt/sound', 2]);
  page.fn('doSeal')('/nope');
  await page.settle();
  await page.event('seal-2', { type: 'seal_done', ok: false, message: 'cannot read folder /nope: No such file or directory' });
  eq(page.byId('ck-seal-2').firstElementChild.className, 'result bad');
  eq(page.sounds, []);
});

test('seal: one that recorded changed or missing files is a warning naming them, never the success mark', async () => {
  const page = await openPage();
  await page.click('[data-tab="check"]');
  // [problems named, in all, shown lines]
  const changed = Array.from({ length: 25 }, (_, i) => `hash changed: A001/C${String(i).padStart(3, '0')}.MOV`);
  const cases = [
    [['missing: A001/C002.MOV'], 1, ['missing: A001/C002.MOV']],
    [changed, 130, changed.slice(0, 20).concat(['... and 110 more'])],
    [changed.slice(0, 3), undefined, changed.slice(0, 3)],
  ];
  let n = 0;
  for (const [problems, unmatched, lines] of cases) {
    n += 1;
    page.fn('doSeal')('/mnt/A001');
    await page.settle();
    await page.event(`seal-${n}`, { type: 'seal_done', ok: true, problems, unmatched,
      message: `Sealed. Wrote ascmhl/0003_A001_2026-12-13_090000Z.mhl. ${unmatched || 3} files no longer match the folder's ASC MHL history.` });
    const el = page.byId(`ck-seal-${n}`).firstElementChild;
    eq(el.className, 'result warn', `${unmatched}`);
    const mark = name => { const d = page.doc.createElement('div'); d.innerHTML = page.fn('icon')(name); return d.innerHTML; };
    eq(el.querySelector('h4 svg').outerHTML, mark('warning-fill'), 'the warning mark');
    ok(mark('warning-fill') !== mark('check'), 'the marks differ');
    eq(Array.from(el.querySelectorAll('.problems li')).map(li => li.textContent), lines);
  }
});

test('check: several rolls show which roll of how many', async () => {
  const page = await openPage();
  page.fn('doCheck')('/mnt/shuttle');
  await page.settle();
  const h4 = () => page.text(page.byId('ck-check-1').querySelector('h4'));
  await page.event('check-1', { type: 'check_roll', roll: '/mnt/shuttle/Show/A002', item: 2, items: 3 });
  eq(h4(), 'checking · roll 2 of 3');
  await page.emit('dit-progress', { job: 'check-1', snap: { done: 500, total: 1000, rate: 1, eta: 1, file: 'f', item: 1, items: 9, finished: false, phase: 'verify' } });
  eq(h4(), 'checking 50% · roll 2 of 3');
  await page.emit('dit-progress', { job: 'check-1', snap: { done: 1000, total: 1000, rate: 1, eta: 1, file: 'f', item: 9, items: 9, finished: true, phase: 'verify' } });
  eq(h4(), 'writing the ASC MHL history · roll 2 of 3');
  await page.event('check-1', { type: 'check_roll', roll: '/mnt/shuttle/Show/A003', item: 1, items: 1 });
  eq(h4(), 'checking', 'one roll is no count');
});

test('check: refused with a toast while an offload runs, starts once it has ended', async () => {
  const page = await readyPage();
  await page.click(page.tile('v:2049:CARD').querySelector('.go'));
  await page.click('[data-tab="check"]');
  await page.click(page.$('#checkDrives [data-check]'));
  eq([page.text('#toast'), page.$('#toast').className, panels(page), page.callsOf('check')], ['wait for the offload to finish', 'toast on bad', [], []]);
  await page.event(page.jobOf('v:2049:CARD'), { type: 'stopped', message: 'STOPPED.' });
  await page.click(page.$('#checkDrives [data-check]'));
  eq(page.callsOf('check'), [{ job: 'check-1', path: '/mnt/CARD' }]);
});

test('history: badges against the current minimum, none verified, nothing yet', async () => {
  const entries = [
    { end_local: '2026-12-13 18:04:11', roll: 'A002', project: 'Show', camera: 'RED (R3D)', bytes: 2500000, files: 4, result: 'PASS', dests: ['/d1/A002', '/d2/A002'] },
    { end_local: '2026-12-13 17:00:00', roll: 'A001', project: 'Show', result: 'PASS', verified: [], dests: ['/d1/A001'] },
    { roll: '<b>x</b>', result: 'FAIL', dests: ['/d1/x'] },
    // The shell's count of the card's drives so far, over the copies listed.
    { roll: 'A003', result: 'PASS', dests: ['/d1/A003'], card_drives: 2 },
    { roll: 'A004', result: 'PASS', dests: ['/d1/A004', '/d1/A004b'], card_drives: 1 },
    'not an entry',
  ];
  const page = await openPage({ settings: { project: 'Show', minCopies: 2 }, handlers: { history: () => entries } });
  await page.click('[data-tab="history"]');
  const rows = () => page.$$('#hist tbody tr').map(tr => Array.from(tr.children).map(td => page.seen(td)));
  eq(page.$$('#hist th').map(th => [th.textContent, th.className]), [['finished', ''], ['roll', ''], ['camera', ''], ['size', ''], ['copies', ''], ['result', 'r']]);
  eq(rows(), [
    ['2026-12-13 18:04', 'A002 Show', 'RED', '2.5 MB 4 files', '/d1/A002 /d2/A002', 'safe'],
    ['2026-12-13 17:00', 'A001 Show', '', '0 B 0 files', 'none verified', '0 copies'],
    ['', '<b>x</b>', '', '0 B 0 files', 'none verified', 'FAIL'],
    ['', 'A003', '', '0 B 0 files', '/d1/A003', 'safe'],
    ['', 'A004', '', '0 B 0 files', '/d1/A004 /d1/A004b', '1 copy'],
    ['', '', '', '0 B 0 files', 'none verified', 'FAIL'],
  ]);
  eq(page.$$('#hist .res').map(r => r.className), ['res safe', 'res pass', 'res fail', 'res safe', 'res pass', 'res fail']);
  await page.click('#show');
  page.$('#fCopies').value = '3';
  await page.click('#sheetDone');
  await page.click('[data-tab="history"]');
  eq(rows()[0][5], '2 copies', 'the label follows the minimum set now');
  eq(page.callsOf('history').length, 2);
  const empty = await openPage();
  await empty.click('[data-tab="history"]');
  eq(empty.seen('#hist'), 'nothing yet every card offloaded on this computer shows up here.');
});

test('day report: the note, its failure toast, a new day clears the note', async () => {
  const page = await openPage();
  await page.click('[data-tab="history"]');
  await page.click('#dayReport');
  eq(page.callsOf('day_report'), [{ day: TODAY }]);
  eq(page.text('#dayNote'), `saved /tmp/logs/day-reports/tirn-dit_${TODAY}.html and a .csv next to it`);
  page.handlers.day_report = a => { throw 'no offloads on ' + a.day; };
  page.$('#dayPick').value = '2026-12-01';
  page.$('#dayPick').dispatchEvent(new page.win.Event('change', { bubbles: true }));
  eq(page.text('#dayNote'), '');
  await page.click('#dayReport');
  eq([page.text('#toast'), page.$('#toast').className, page.text('#dayNote')], ['no offloads on 2026-12-01', 'toast on bad', '']);
  page.$('#dayPick').value = '';
  await page.click('#dayReport');
  eq(page.callsOf('day_report').pop(), { day: TODAY });
});
