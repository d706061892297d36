// The offload view, the drives column and the project sheet.
'use strict';

const CARD = 'v:2049:CARD';

// Sends the job's events of a whole offload up to "done".
async function offloadTo(page, key, done, o = {}) {
  const job = page.jobOf(key);
  for (const phase of ['scan', 'copy', 'verify', 'report']) await page.event(job, { type: 'phase', phase });
  for (const line of o.log || []) await page.emit('dit-log', { job, style: 'bad', text: line });
  await page.event(job, Object.assign({ type: 'done', result: 'PASS', safe: true, verified: ['/mnt/D1/Show/2026-12-13/A001'],
    message: 'ok', report: '/tmp/logs/A001_report.txt', files: 3, bytes: 1000000, copy_secs: 2, verify_secs: 3,
    hash: 'xxh64', warnings: [] }, done));
}

test('advice: the engine refusal turned into what to do', async () => {
  const cases = [
    ['this card was already offloaded: its file names, sizes and times match the ledger\'s, and its bytes match the verified copy in /mnt/D1/Show/A001 (all 3 files whole)',
      'This card was already offloaded: its bytes match its verified copy where compared. copy it again anyway', 'again'],
    ['a card with the same file names, sizes and times was already offloaded; no verified copy of it could be read',
      'A card with the same file names, sizes and times was already offloaded. None of its copies could be read to tell whether it is this one. copy it again anyway', 'again'],
    ['Never overwriting /mnt/D1/Show/A001: it is not empty. It holds an unfinished attempt; use --retry',
      'A001 has an unfinished copy on a drive from an earlier try. clear it and start over', 'retry'],
    ['roll A001 was used for a DIFFERENT card', 'A001 was already used for a different card on Show. use the next roll name', 'next'],
    ['/mnt/D1/Show/A001 already exists and is not empty. Never overwriting.',
      '/mnt/D1/Show/A001 already exists and is not empty. Never overwriting. Pick another roll name.', null],
    ['/mnt/D1/Show/A001 already exists and is not empty. Never overwriting. It holds C001.MOV, which is not the card\'s file of that name (3 bytes, the card\'s has 5).',
      '/mnt/D1/Show/A001 already exists and is not empty. Never overwriting. It holds C001.MOV, which is not the card\'s file of that name (3 bytes, the card\'s has 5). Pick another roll name.', null],
    ['bad --min-copies: use --hash or --date_x, not -- alone', 'bad min-copies: use hash or date_x, not -- alone', null],
  ];
  for (const [error, shown, fix] of cases) {
    const page = await readyPage({ handlers: { preflight: a => (a.opts.again || a.opts.retry || a.opts.roll === 'A002'
      ? { ok: true, retry_clears: a.opts.retry ? ['/mnt/D1/Show/2026-12-13/A001'] : [] } : { ok: false, error, lines: [] }) } });
    page.handlers.suggest_roll = () => 'A002';
    const tile = page.tile(CARD);
    eq(page.text(tile.querySelector('.note.warn')), shown, error);
    ok(tile.querySelector('.go').disabled, 'go stays disabled');
    if (fix) {
      await page.click(tile.querySelector('[data-act="fix"]'));
      await page.tick(250);
      const sent = page.callsOf('preflight').pop().opts;
      if (fix === 'again') eq(sent.again, true);
      if (fix === 'retry') {
        eq(sent.retry, true);
        has(page.text(page.tile(CARD)), 'will clear the unfinished copy first');
      }
      if (fix === 'next') {
        eq([sent.roll, page.peek().cards.get(CARD).rollTouched, page.tile(CARD).querySelector('.rollin').value], ['A002', true, 'A002']);
        eq(page.callsOf('suggest_roll').pop(), { project: 'Show', taken: [] });
      }
      ok(!page.tile(CARD).querySelector('.go').disabled, 'go enabled after the fix');
    } else {
      eq(tile.querySelector('[data-act="fix"]'), null, 'no link');
    }
    page.frame.remove();
  }
});

test('ready tile: status, roll suggestion, destination line and the go button', async () => {
  const page = await readyPage({ infos: { '/mnt/CARD': info({ camera: 'RED (R3D)', roll: 'R007', size: '1.5 GB', files: 12,
    copies: ['/mnt/X/Old/A001', '/mnt/Y/Old/A001'], drives: 2, offloads: [{ project: 'Old', roll: 'A009', verified: [] },
      { project: 'Old', roll: 'A001', verified: ['/mnt/X/Old/A001'] }, { project: 'Show', roll: 'A004', verified: [] }] }) } });
  const tile = page.tile(CARD);
  eq(tile.className, 'card ready');
  eq(page.text(tile.querySelector('.chip')), 'RED');
  eq(page.text(tile.querySelector('.card-meta')), '1.5 GB · 12 files');
  eq(tile.querySelector('.card-x').title, 'hide');
  eq(tile.querySelector('.rollin').value, 'R007', 'the reel name of the card comes first');
  eq(page.callsOf('suggest_roll'), []);
  eq(page.text(tile.querySelector('.go')), 'offload R007');
  eq(page.text(tile.querySelector('.dest-path')), `goes to Show / ${TODAY} / R007 on 2 drives`);
  eq(page.text(tile.querySelector('.note.info')), 'already offloaded as Old/A001, 2 verified copies. safe to format.');
  // Known by names, sizes and times alone, the card is never called safe.
  const alike = await readyPage({ infos: { '/mnt/CARD': info({ matched: 'listing', copies: ['/mnt/X/Old/A001', '/mnt/Y/Old/A001'],
    drives: 2, offloads: [{ project: 'Old', roll: 'A001', verified: ['/mnt/X/Old/A001', '/mnt/Y/Old/A001'], matched: 'listing' }] }) } });
  eq(alike.text(alike.tile(CARD).querySelector('.note.info')), 'a card with the same file names, sizes and times was offloaded as ' +
    'Old/A001, 2 verified copies. none of them could be read to tell whether it is this card.');
  alike.frame.remove();
  const sent = page.callsOf('preflight')[0].opts;
  eq(sent, { source: '/mnt/CARD', dests: ['/mnt/D1', '/mnt/D2'], project: 'Show', roll: 'R007', date: null, operator: null,
    hash: 'xxh64', min_copies: 2, again: false, retry: false });
  // An empty roll names its blocker.
  await page.type(tile.querySelector('.rollin'), '  ');
  eq(page.text(page.tile(CARD).querySelector('.note.warn')), 'type a roll name for this card.');
  ok(page.tile(CARD).querySelector('.go').disabled);
  // No project: the blocker with its link; the button stays disabled.
  const bare = await openPage({ settings: {}, vols: [vol('CARD', { card: 'RED' }), vol('D1')] });
  await bare.tick(500);
  await bare.key('Escape');
  const t2 = bare.tile(CARD);
  has(bare.text(t2), 'set the project first. set it');
  ok(t2.querySelector('.go').disabled);
  eq(bare.callsOf('preflight'), [], 'no preflight without a project');
  await bare.click(t2.querySelector('[data-act="project"]'));
  ok(!bare.$('#sheet').hidden, 'set it opens the sheet');
});

test('ready tile: reading, an unreadable card, an empty card, one drive under the minimum', async () => {
  let answer;
  const page = await openPage({ settings: { project: 'Show', drives: { D1: true } }, vols: [vol('D1')] });
  page.handlers.card_info = () => new Promise(r => { answer = r; });
  page.vols = [vol('CARD', { card: 'RED' }), vol('D1')];
  await page.tick(1500);
  eq(page.text(page.tile(CARD).querySelector('.note')), 'reading the card ...');
  eq(page.tile(CARD).querySelector('.note').className, 'note info dim');
  answer(info({ empty: true, files: 0 }));
  await page.tick(250);
  eq(page.text(page.tile(CARD).querySelector('.note.warn')), 'this card is empty');
  has(page.text(page.tile(CARD)), "only 1 drive ticked. the card won't be safe to format until it has 2 verified copies.");
  const broken = await openPage({ settings: { project: 'Show', drives: { D1: true } }, vols: [vol('CARD', { card: 'x' }), vol('D1')],
    handlers: { card_info: () => { throw 'cannot read folder /mnt/CARD: Input/output error'; } } });
  await broken.tick(1000);
  eq(broken.text(broken.tile(CARD).querySelector('.note.warn')), 'cannot read folder /mnt/CARD: Input/output error');
  eq(broken.callsOf('preflight'), [], 'no preflight for an unreadable card');
  eq(broken.tile(CARD).querySelector('.card-meta'), null);
});

test('roll field: trimmed roll sent, field and caret kept, five changes in 250 ms give one preflight', async () => {
  const page = await readyPage();
  const field = () => page.tile(CARD).querySelector('.rollin');
  const before = page.callsOf('preflight').length;
  for (const text of ['B', 'B0', 'B00', 'B007', ' B007 ']) {
    await page.type(field(), text);
    await page.tick(40);
  }
  eq(page.callsOf('preflight').length, before, 'nothing sent while typing');
  eq(page.doc.activeElement, field(), 'the field keeps the focus');
  eq(field().value, ' B007 ');
  eq(page.text(page.tile(CARD).querySelector('.go')), 'offload B007');
  ok(page.tile(CARD).querySelector('.go').disabled, 'no good answer while typing');
  await page.tick(250);
  eq(page.callsOf('preflight').length, before + 1);
  eq(page.callsOf('preflight').pop().opts.roll, 'B007');
  eq([field().value, page.doc.activeElement === field()], [' B007 ', true]);
  field().setSelectionRange(2, 3);
  page.fn('poll');
  page.vols = page.vols.concat([vol('D3')]);
  await page.tick(1500);
  eq([page.doc.activeElement === field(), field().selectionStart, field().selectionEnd, field().value], [true, 2, 3, ' B007 '],
    'a full redraw gives back focus and caret');
  ok(!field().closest('article').querySelector('.go').disabled, 'good answer applied');
});

test('preflight: an answer overtaken by a later request is dropped', async () => {
  const pending = [];
  const page = await readyPage();
  page.handlers.preflight = a => new Promise(r => pending.push([a.opts.roll, r]));
  await page.type(page.tile(CARD).querySelector('.rollin'), 'A005');
  await page.tick(250);
  await page.type(page.tile(CARD).querySelector('.rollin'), 'A006');
  await page.tick(250);
  eq(pending.map(p => p[0]), ['A005', 'A006']);
  pending[1][1]({ ok: false, error: 'second answer' });
  await page.settle();
  pending[0][1]({ ok: false, error: 'first answer' });
  await page.settle();
  has(page.text(page.tile(CARD)), 'second answer');
  lacks(page.text(page.tile(CARD)), 'first answer');
});

test('offload: progress in place, rail, verdict safe with the good chime', async () => {
  const page = await readyPage({ infos: { '/mnt/CARD': info({ camera: 'RED (R3D)' }) } });
  await page.click(page.tile(CARD).querySelector('.go'));
  eq(page.callsOf('start').length, 1);
  const job = page.jobOf(CARD);
  eq(page.callsOf('start')[0].job, job);
  ok(page.tile(CARD).classList.contains('running'));
  eq(page.tile(CARD).querySelector('.card-x'), null, 'no close mark while running');
  eq(page.text(page.tile(CARD).querySelector('.state')), 'starting');
  await page.event(job, { type: 'phase', phase: 'scan' });
  await page.event(job, { type: 'scanned', files: 3, bytes: 1000000, camera: 'RED (R3D)', skipped: 0, warnings: [] });
  await page.tick(2000);
  await page.event(job, { type: 'phase', phase: 'copy' });
  eq(page.text(page.byId('pct-' + CARD)), '0.0%');
  const el = page.tile(CARD);
  const progress = async (done, total, extra = {}) => {
    await page.emit('dit-progress', { job, snap: Object.assign({ done, total, rate: 500000, eta: 1, file: 'A001/clip.R3D', item: 2, items: 3, finished: false, phase: 'copy' }, extra) });
  };
  await progress(996, 10000);
  ok(page.tile(CARD) === el, 'progress does not redraw the tile');
  eq(page.text(page.byId('pct-' + CARD)), '9.9%');
  eq(parseFloat(page.byId('bar-' + CARD).style.width), 10);
  eq(page.$$('#stats-' + CSS.escape(CARD) + ' span').map(s => s.textContent), ['file 2 of 3', '996 B of 10.0 KB', 'measuring speed', '', 'A001/clip.R3D']);
  eq(page.text(el.querySelector('.rail li.now em')), 'file 2 of 3');
  await progress(9960, 10000, { rate: 0 });
  eq(page.text(page.byId('pct-' + CARD)), '99%');
  eq(page.$$('#stats-' + CSS.escape(CARD) + ' span')[3].textContent, '', 'no time left without a rate');
  await page.tick(2000);
  await page.event(job, { type: 'phase', phase: 'verify' });
  ok(page.byId('bar-' + CARD).parentElement.classList.contains('verify'));
  eq(page.$$('#cards .rail li').map(li => li.className), ['done', 'done', 'now', 'next']);
  eq(page.$$('#cards .rail li').map(li => ['.dot', 'b', 'em'].map(p => li.querySelector(p).textContent)), [
    ['', 'read the card', '3 files, 1.0 MB'], ['', 'copy to every drive', '2s at 500.0 KB/s'],
    ['3', 'check every copy', '0 of 3 done'], ['4', 'write checksums', 'ASC MHL and reports']]);
  await page.event(job, { type: 'checked', index: null, label: 'card', ok: true, problems: 0 });
  await page.event(job, { type: 'checked', index: 0, label: 'copy 1 (D1)', ok: true, problems: 0 });
  eq(page.$$('.dests > div').map(d => [d.className, page.text(d)]), [['ok', 'card matches'], ['ok', 'D1 every file matches'], ['', 'D2 reading back']]);
  eq(page.text(page.tile(CARD).querySelector('.rail li.now em')), '2 of 3 done');
  await page.event(job, { type: 'phase', phase: 'report' });
  await page.event(job, { type: 'done', result: 'PASS', safe: true, verified: ['/mnt/D1/Show/2026-12-13/A001', '/mnt/D2/Show/2026-12-13/A001'],
    message: 'ok', report: '/tmp/logs/A001_report.txt', files: 3, bytes: 1000000, copy_secs: 2, verify_secs: 3, hash: 'xxh64', warnings: ['w1'] });
  const t = page.tile(CARD);
  eq(t.className, 'card safe');
  eq(page.text(t.querySelector('.verdict')), 'safe to format');
  eq(page.text(t.querySelector('.why')), 'A001 is on 2 drives, every file checked against the card.');
  eq(page.$$('#cards ol.log li').map(li => page.text(li)), ['read 3 files, 1.0 MB, RED (R3D)', 'copied to 2 drives at once in 2s (500.0 KB/s)',
    'read the card and every copy back from disk, compared every file (xxh64) in 3s', 'wrote an ASC MHL, report and file list into each copy']);
  eq(page.text(t.querySelector('.warns')), 'w1');
  eq(page.$$('#cards .card-foot button').map(b => b.dataset.act), ['eject', 'report', 'reveal']);
  eq(page.sounds.map(s => s.freq), [660, 990]);
  eq(page.peek().current, null);
  await page.click(t.querySelector('[data-act="report"]'));
  await page.click(page.tile(CARD).querySelector('[data-act="reveal"]'));
  eq([page.callsOf('open_path'), page.callsOf('reveal')], [[{ path: '/tmp/logs/A001_report.txt' }], [{ path: '/mnt/D1/Show/2026-12-13/A001' }]]);
});

test('offload: the clip check shows which clip of how many; a stop then keeps the verdict', async () => {
  const page = await readyPage();
  await page.click(page.tile(CARD).querySelector('.go'));
  const job = page.jobOf(CARD);
  for (const phase of ['scan', 'copy', 'verify']) await page.event(job, { type: 'phase', phase });
  for (const index of [null, 0, 1]) await page.event(job, { type: 'checked', index, label: 'x', ok: true, problems: 0 });
  await page.event(job, { type: 'phase', phase: 'clips' });
  const el = page.tile(CARD);
  eq([page.text(el.querySelector('.state')), page.text(el.querySelector('.sub')), page.text(page.byId('pct-' + CARD))],
    ['opening clips', 'every clip on the card is opened to make sure it reads. the copies are checked already', '0.0%']);
  eq(page.$$('#cards .rail li').map(li => li.className), ['done', 'done', 'now', 'next']);
  eq(page.text(el.querySelector('.rail li.now em')), 'opening the clips');
  ok(page.byId('bar-' + CARD).parentElement.classList.contains('verify'));
  await page.tick(12000);
  await page.emit('dit-progress', { job, snap: { phase: 'clips ', done: 3000, total: 9000, rate: 1e9, eta: 4, file: 'A001/C007.MOV', item: 7, items: 90, finished: false } });
  ok(page.tile(CARD) === el, 'progress does not redraw the tile');
  eq(page.text(page.byId('pct-' + CARD)), '6.6%');
  eq(page.text(el.querySelector('.rail li.now em')), 'clip 7 of 90');
  eq(page.$$('#stats-' + CSS.escape(CARD) + ' span').map(s => s.textContent), ['clip 7 of 90', '2m 48s left', 'A001/C007.MOV']);
  eq(page.$$('.dests > div').map(d => [d.className, page.text(d)]), [['ok', 'card matches'], ['ok', 'D1 every file matches'], ['ok', 'D2 every file matches']]);
  await page.click(el.querySelector('[data-act="stop"]'));
  eq([page.callsOf('cancel').length, page.text('#toast'), page.$('#toast').className],
    [1, 'stopping the clip check. the copies keep their verdict.', 'toast on']);
  await page.event(job, { type: 'phase', phase: 'report' });
  has(page.text(page.tile(CARD).querySelector('.rail li.done:nth-child(3) em')), 'card and 2 copies in');
  await page.click(page.tile(CARD).querySelector('[data-act="stop"]'));
  eq([page.text('#toast'), page.$('#toast').className], ['writing the checksums. the offload ends in a moment.', 'toast on']);
  const note = 'clip check stopped: 83 of 90 clips not opened: A001/C008.MOV, A001/C009.MOV';
  await page.event(job, { type: 'done', result: 'PASS', safe: true, verified: ['/mnt/D1/Show/2026-12-13/A001', '/mnt/D2/Show/2026-12-13/A001'],
    message: 'ok', report: null, files: 91, bytes: 9000, copy_secs: 1, verify_secs: 1, hash: 'xxHash64', warnings: [note] });
  eq([page.tile(CARD).className, page.text(page.tile(CARD).querySelector('.warns'))], ['card safe', note]);
});

test('offload: in the clip check the percentage and the time left count clips, not bytes', async () => {
  const page = await readyPage();
  await page.click(page.tile(CARD).querySelector('.go'));
  const job = page.jobOf(CARD);
  for (const phase of ['scan', 'copy', 'verify', 'clips']) await page.event(job, { type: 'phase', phase });
  // [seconds since the clip check began, snapshot, percentage, statistics]; the bytes lag far behind the clips.
  const cases = [
    [5, { item: 1, done: 0, total: 1e9, rate: 1e3, eta: 1e6 }, '0.0%', ['clip 1 of 75', '']],
    [40, { item: 21, done: 4e6, total: 1e9, rate: 1e5, eta: 9e3 }, '26%', ['clip 21 of 75', '1m 50s left']],
    [120, { item: 61, done: 1.6e7, total: 1e9, rate: 1e5, eta: 1483 }, '80%', ['clip 61 of 75', '30s left']],
    [150, { item: 75, done: 1e9, total: 1e9, rate: 1e7, eta: 0, finished: true }, '100%', ['clip 75 of 75', '0s left']],
  ];
  let at = 0;
  for (const [secs, snap, shown, stats] of cases) {
    await page.tick((secs - at) * 1000);
    at = secs;
    await page.emit('dit-progress', { job, snap: Object.assign({ phase: 'clips', file: 'A001/C.MOV', items: 75, finished: false }, snap) });
    eq([page.text(page.byId('pct-' + CARD)), page.$$('#stats-' + CSS.escape(CARD) + ' span').map(s => s.textContent)],
      [shown, stats.concat(['A001/C.MOV'])], `${secs} s`);
    eq(Math.floor(parseFloat(page.byId('bar-' + CARD).style.width)), Math.floor(parseFloat(shown)), `${secs} s: bar`);
  }
  // Drawn anew, the tile shows the same.
  page.fn('renderCards')();
  eq(page.text(page.byId('pct-' + CARD)), '100%');
});

test('stopped tiles: every row shows the state its location ended in', async () => {
  const stop = { type: 'stopped', message: 'STOPPED. The card is NOT offloaded. Do not format it.' };
  const cases = [
    ['refused start', [], [['', 'D1 nothing written'], ['', 'D2 nothing written']]],
    ['during the scan', [{ type: 'phase', phase: 'scan' }, stop], [['', 'D1 nothing written'], ['', 'D2 nothing written']]],
    ['during the copy, one drive failed', [{ type: 'phase', phase: 'copy' }, { type: 'dest_failed', index: 1, name: 'D2', why: 'disk full' }, stop],
      [['', 'D1 copy not finished'], ['dead', 'D2 disk full']]],
    ['during the verify', [{ type: 'phase', phase: 'copy' }, { type: 'phase', phase: 'verify' },
      { type: 'checked', index: 0, label: 'copy 1 (D1)', ok: true, problems: 0 }, stop],
    [['', 'card check not finished'], ['ok', 'D1 every file matches'], ['', 'D2 check not finished']]],
    ['after a bad check', [{ type: 'phase', phase: 'verify' }, { type: 'checked', index: null, label: 'card', ok: false, problems: 1 },
      { type: 'checked', index: 1, label: 'copy 2 (D2)', ok: false, problems: 2 }, stop],
    [['dead', 'card read problem'], ['', 'D1 check not finished'], ['dead', 'D2 check failed']]],
  ];
  for (const [what, events, rows] of cases) {
    const page = await readyPage();
    if (!events.length) page.handlers.start = () => { throw 'another offload is running'; };
    await page.click(page.tile(CARD).querySelector('.go'));
    for (const ev of events) await page.event(page.jobOf(CARD), ev);
    const t = page.tile(CARD);
    eq(t.className, 'card stopped bad', what);
    eq(page.$$('#cards .dests > div').map(d => [d.className, page.text(d)]), rows, what);
    page.frame.remove();
  }
});

test('verdicts: not yet safe with problems, failed, stopped, minimum of one', async () => {
  const log = ['card: read error on A001/x.R3D', 'copy 2 (D2): write failed', 'copy 2 (D2): write failed', 'note: not a problem',
    '  copy 1 (my (disk): wrong', 'copy 12 (D1): bad bytes\nplain line'];
  const page = await readyPage();
  await page.click(page.tile(CARD).querySelector('.go'));
  await offloadTo(page, CARD, { safe: false, verified: ['/mnt/D1/Show/2026-12-13/A001'] }, { log });
  let t = page.tile(CARD);
  eq(t.className, 'card notyet');
  eq(page.text(t.querySelector('.verdict')), "don't format yet");
  eq(page.text(t.querySelector('.why')), 'A001 verified, but only 1 copy. offload it to another drive before formatting.');
  eq(page.$$('#cards .problems li').map(li => li.textContent), ['card: read error on A001/x.R3D', 'copy 2 (D2): write failed',
    'copy 1 (my (disk): wrong', 'copy 12 (D1): bad bytes']);
  has(page.text(t.querySelector('ol.log')), 'wrote an ASC MHL, report and file list into the copy');
  eq(page.sounds.map(s => s.wave), ['square', 'square', 'square']);
  // Fifty problem lines at most.
  const many = await readyPage();
  await many.click(many.tile(CARD).querySelector('.go'));
  await offloadTo(many, CARD, { result: 'FAIL', safe: false, verified: [] }, { log: Array.from({ length: 60 }, (_, i) => `card: bad file ${i}`) });
  eq(many.$$('#cards .problems li').length, 50);
  // Failed: a failed drive, a good one.
  const bad = await readyPage();
  await bad.click(bad.tile(CARD).querySelector('.go'));
  const job = bad.jobOf(CARD);
  await bad.event(job, { type: 'phase', phase: 'copy' });
  await bad.event(job, { type: 'dest_failed', index: 1, name: 'D2', why: 'disk full' });
  eq(bad.$$('.dests > div').map(d => [d.className, bad.text(d)]), [['', 'D1 writing'], ['dead', 'D2 disk full']]);
  await offloadTo(bad, CARD, { result: 'FAIL', safe: false, verified: ['/mnt/D1/Show/2026-12-13/A001'] });
  t = bad.tile(CARD);
  eq(t.className, 'card bad');
  eq(bad.text(t.querySelector('.why')), 'D2 failed. the copy on D1 verified. offload it to another drive before formatting.');
  eq(bad.$$('#cards .card-foot button').map(b => b.dataset.act), ['eject', 'report', 'reveal', 'again']);
  await bad.click(t.querySelector('[data-act="again"]'));
  eq(bad.tile(CARD).className, 'card ready');
  await bad.tick(250);
  eq(bad.callsOf('preflight').pop().opts.retry, true);
  // Stopped, after the stop button.
  await bad.click(bad.tile(CARD).querySelector('.go'));
  await bad.click(bad.tile(CARD).querySelector('[data-act="stop"]'));
  eq([bad.callsOf('cancel').length, bad.text('#toast'), bad.$('#toast').className], [1, 'stopping. the card is not offloaded.', 'toast on bad']);
  ok(bad.tile(CARD).classList.contains('running'), 'running until the job says otherwise');
  await bad.event(bad.jobOf(CARD), { type: 'stopped', message: 'STOPPED. The card is NOT offloaded. Do not format it.' });
  t = bad.tile(CARD);
  eq(t.className, 'card stopped bad');
  eq([bad.text(t.querySelector('.verdict')), bad.text(t.querySelector('.why'))], ['stopped', 'STOPPED. The card is NOT offloaded. Do not format it.']);
  // Minimum of one, one drive: "1 drive".
  const one = await readyPage({ settings: { project: 'Show', minCopies: 1, drives: { D1: true } } });
  eq(one.text('#copies'), '1 copy per card. safe to format once it verifies.');
  await one.click(one.tile(CARD).querySelector('.go'));
  await offloadTo(one, CARD, {});
  eq(one.text(one.tile(CARD).querySelector('.why')), 'A001 is on 1 drive, every file checked against the card.');
});

test('verdicts: the copies of every offload of the card count once per drive, as the shell counts drives', async () => {
  const X = '/mnt/X/Show/2026-12-12/A001', D1 = '/mnt/D1/Show/2026-12-13/A001', D1old = '/mnt/D1/Show/2026-12-12/A001';
  const pass = { safe: false, verified: [D1] };
  const safe = 'A001 is on 1 drive, every file checked against the card. with its earlier offloads the card is on 2 drives.';
  const notyet = 'A001 verified, but only 1 copy. offload it to another drive before formatting.';
  // [what, card information before [copies, drives], drives the preflight counted, the job's end,
  //  card information after ([copies, drives] or a refusal), class, sentence, chime]
  const cases = [
    ['an earlier offload to another drive', [[X], 1], 2, pass, [[X, D1], 2], 'card safe', safe, 660],
    ['the ledger knows an offload the tile did not', [[], 0], 1, pass, [[X, D1], 2], 'card safe', safe, 660],
    ['the same roll folder verified again counts once', [[D1], 1], 1, pass, [[D1], 1], 'card notyet', notyet, 220],
    ['two roll folders on one drive count once', [[D1old], 1], 1, pass, [[D1old, D1], 1], 'card notyet', notyet, 220],
    ['the card can no longer be read', [[X], 1], 2, pass, 'cannot read folder /mnt/CARD: No such file or directory', 'card safe', safe, 660],
    ['the card can no longer be read, its earlier copy on the same drive', [[D1old], 1], 1, pass,
      'cannot read folder /mnt/CARD: No such file or directory', 'card notyet', notyet, 220],
    ['a failed offload stays failed', [[X], 1], 2, { result: 'FAIL', safe: false, verified: [D1] }, [[X, D1], 2], 'card bad', null, 220],
  ];
  for (const [what, before, pfDrives, end, after, cls, why, tone] of cases) {
    let read = 0;
    const page = await readyPage({ settings: { project: 'Show', drives: { D1: true } }, handlers: {
      preflight: () => ({ ok: true, bytes: 1, date: TODAY, files: 1, lines: [], retry_clears: [], card_drives: pfDrives }),
      card_info: () => {
        if (read++ === 0) return info({ copies: before[0], drives: before[1], offloads: before[0].map(v => ({ project: 'Show', roll: 'A001', verified: [v] })) });
        if (typeof after === 'string') throw after;
        return info({ copies: after[0], drives: after[1] });
      } } });
    await page.click(page.tile(CARD).querySelector('.go'));
    await offloadTo(page, CARD, end);
    const t = page.tile(CARD);
    eq([t.className, why === null ? null : page.text(t.querySelector('.why')), page.sounds[0].freq], [cls, why, tone], what);
    eq(page.callsOf('card_info').pop(), { mount: '/mnt/CARD' }, what + ': read again after the job');
    eq(read, 2, what);
    page.frame.remove();
  }
  // Short of three: the roll is on one drive, the card on two.
  const three = await readyPage({ settings: { project: 'Show', minCopies: 3, drives: { D1: true } }, handlers: {
    preflight: () => ({ ok: true, bytes: 1, date: TODAY, files: 1, lines: [], retry_clears: [], card_drives: 2 }),
    card_info: () => info({ copies: [X, D1], drives: 2 }) } });
  await three.click(three.tile(CARD).querySelector('.go'));
  await offloadTo(three, CARD, pass);
  eq([three.tile(CARD).className, three.text(three.tile(CARD).querySelector('.why'))], ['card notyet',
    'A001 is on 1 drive, and the card on only 2 with its earlier offloads. offload it to another drive before formatting.']);
});

test('ready tile: the hint under the minimum counts the drives of the earlier copies', async () => {
  const only1 = "only 1 drive ticked. the card won't be safe to format until it has 2 verified copies.";
  // [what, minimum, drives the preflight counted (or none), the hint]
  const cases = [
    ['no count from the shell: the ticked drives', 2, undefined, only1],
    ['an earlier copy on the ticked drive', 2, 1, only1],
    ['an earlier copy on another drive', 2, 2, null],
    ['short of three with the earlier copy', 3, 2,
      "with its earlier copies the card will be on only 2 drives. the card won't be safe to format until it has 3 verified copies."],
  ];
  for (const [what, min, drives, hint] of cases) {
    const page = await readyPage({ settings: { project: 'Show', minCopies: min, drives: { D1: true } }, handlers: {
      preflight: () => ({ ok: true, bytes: 1, date: TODAY, files: 1, lines: [], retry_clears: [], card_drives: drives }),
      card_info: () => info({ copies: ['/mnt/X/Show/A001'], drives: 1, offloads: [{ project: 'Show', roll: 'A001', verified: ['/mnt/X/Show/A001'] }] }),
    } });
    await page.tick(500);
    const notes = Array.from(page.tile(CARD).querySelectorAll('.note')).map(n => page.text(n));
    const status = `already offloaded as Show/A001, 1 verified copy. not safe to format yet.`;
    eq([notes[0], notes.find(n => n.includes('safe to format until')) || null], [status, hint], what);
    page.frame.remove();
  }
});

test('queue: three cards, one taken out, a refused start moves on', async () => {
  const page = await readyPage({ vols: [vol('A', { card: 'x' }), vol('B', { card: 'x' }), vol('C', { card: 'x' }), vol('D1'), vol('D2')] });
  const key = n => 'v:2049:' + n;
  await page.click(page.tile(key('A')).querySelector('.go'));
  eq(page.text(page.tile(key('B')).querySelector('.go')), 'queue A001');
  await page.click(page.tile(key('B')).querySelector('.go'));
  await page.click(page.tile(key('C')).querySelector('.go'));
  eq(page.peek().queue, [key('B'), key('C')]);
  eq(page.text(page.tile(key('B')).querySelector('.state')), 'waiting');
  eq(page.text(page.tile(key('B')).querySelector('.sub')), 'starts when A001 is done');
  eq(page.$$('#cards article').map(a => a.className), ['card running', 'card queued', 'card queued']);
  await page.click(page.tile(key('B')).querySelector('[data-act="unqueue"]'));
  eq(page.tile(key('B')).className, 'card ready');
  // Later changes of the drives do not reach a queued card.
  await page.click(page.drive('D2'));
  await offloadTo(page, key('A'), {});
  eq(page.callsOf('start').map(s => [s.job.split(':').slice(0, 3).join(':'), s.opts.dests]),
    [[key('A'), ['/mnt/D1', '/mnt/D2']], [key('C'), ['/mnt/D1', '/mnt/D2']]]);
  eq(page.peek().current, key('C'));
  eq(page.tile(key('B')).className, 'card ready', 'a card taken out of the queue stays out');
  // A refused start of the next card stops it and goes on to the one after.
  const q = await readyPage({ vols: [vol('A', { card: 'x' }), vol('B', { card: 'x' }), vol('C', { card: 'x' }), vol('D1')] });
  q.handlers.start = a => { if (a.job.startsWith(key('B'))) throw 'another offload is running'; return null; };
  for (const n of ['A', 'B', 'C']) await q.click(q.tile(key(n)).querySelector('.go'));
  await offloadTo(q, key('A'), {});
  const b = q.tile(key('B'));
  eq([b.className, q.text(b.querySelector('.why'))], ['card stopped bad', 'another offload is running']);
  eq(q.tile(key('C')).className, 'card running');
  eq(q.sounds.length, 2, 'a refused start plays no chime');
});

// The shell's roll suggestion: the first name from A006 on that neither the
// ledger (up to A005) nor a card waiting or running holds.
function suggestFrom(a) {
  for (let n = 6; ; n++) {
    const roll = 'A' + String(n).padStart(3, '0');
    if (!(a.taken || []).includes(roll)) return roll;
  }
}

test('rolls: a card without a reel name never gets a roll that another card here goes under', async () => {
  const key = n => 'v:2049:' + n;
  // The camera card's information comes only after the sound card was offered a name.
  let release;
  const held = new Promise(r => { release = r; });
  const page = await readyPage({
    vols: [vol('ARRI', { card: 'x' }), vol('SOUND', { card: 'x' }), vol('D1'), vol('D2')],
    handlers: {
      suggest_roll: suggestFrom,
      card_info: a => (a.mount === '/mnt/ARRI' ? held.then(() => info({ roll: 'A006', fingerprint: 'arri' }))
        : info({ fingerprint: 'sound' })),
    },
  });
  const roll = n => page.peek().cards.get(key(n)).roll;
  eq(roll('SOUND'), 'A006', 'offered while nothing else holds a name');
  release();
  await page.tick(250);
  eq([roll('ARRI'), roll('SOUND')], ['A006', 'A007'], 'the reel name of the camera card comes first');
  eq(page.tile(key('SOUND')).querySelector('.rollin').value, 'A007');
  eq(page.callsOf('suggest_roll').pop(), { project: 'Show', taken: ['A006'] });

  // Running and queued cards hold their rolls: a card that comes now is offered the next free name.
  await page.click(page.tile(key('ARRI')).querySelector('.go'));
  await page.click(page.tile(key('SOUND')).querySelector('.go'));
  eq(page.$$('#cards article').map(a => a.className), ['card running', 'card queued']);
  page.vols = [vol('ARRI', { card: 'x' }), vol('SOUND', { card: 'x' }), vol('CAM2', { card: 'x' }), vol('D1'), vol('D2')];
  await page.tick(1500);
  eq(roll('CAM2'), 'A008');
  eq(page.callsOf('suggest_roll').pop(), { project: 'Show', taken: ['A006', 'A007'] });
  // Each card's preflight is told the cards that go before it, as they were started.
  const last = m => page.callsOf('preflight').filter(a => a.opts.source === '/mnt/' + m).pop();
  eq(last('SOUND').ahead, [{ fingerprint: 'arri', project: 'Show', roll: 'A006' }]);
  eq(last('SOUND').opts.roll, 'A007');
  eq(last('CAM2').ahead, [{ fingerprint: 'arri', project: 'Show', roll: 'A006' }, { fingerprint: 'sound', project: 'Show', roll: 'A007' }]);
  // After the first card ends, the card now running is the one ahead.
  await offloadTo(page, key('ARRI'), {});
  await page.tick(250);
  eq(page.peek().current, key('SOUND'));
  eq(last('CAM2').ahead, [{ fingerprint: 'sound', project: 'Show', roll: 'A007' }]);
});

test('rolls: a queued card whose roll a card ahead takes goes back to ready with the advice', async () => {
  const key = n => 'v:2049:' + n;
  const refusal = 'roll A006 goes to a DIFFERENT card ahead in the queue for Show. Pick the next roll name.';
  const page = await readyPage({
    vols: [vol('A', { card: 'x' }), vol('B', { card: 'x' }), vol('C', { card: 'x' }), vol('D1'), vol('D2')],
    handlers: {
      suggest_roll: suggestFrom,
      card_info: a => info({ fingerprint: a.mount }),
      // As the shell answers: a DIFFERENT card ahead with the same roll is refused.
      preflight: a => ((a.ahead || []).some(c => c.roll.trim() === a.opts.roll.trim() && c.fingerprint !== a.opts.source)
        ? { ok: false, error: refusal, lines: [] } : { ok: true, bytes: 1, date: TODAY, files: 1, lines: [], retry_clears: [] }),
    },
  });
  eq(['A', 'B', 'C'].map(n => page.peek().cards.get(key(n)).roll), ['A006', 'A007', 'A008']);
  await page.click(page.tile(key('A')).querySelector('.go'));
  await page.click(page.tile(key('B')).querySelector('.go'));
  await page.click(page.tile(key('C')).querySelector('.go'));
  eq(page.$$('#cards article').map(a => a.className), ['card running', 'card queued', 'card queued']);
  // B's roll is now that of a card ahead of C (as after a race or a name typed before the queue moved).
  page.peek().cards.get(key('B')).opts.roll = 'A008';
  page.fn('preflightAll')();
  await page.tick(250);
  eq(page.peek().queue, [key('B')]);
  const c = page.tile(key('C'));
  eq(c.className, 'card ready');
  eq(page.text(c.querySelector('.note.warn')), 'A008 goes to a different card ahead in the queue. use the next roll name');
  ok(c.querySelector('.go').disabled, 'it cannot be queued again as it is');
  await page.click(c.querySelector('[data-act="fix"]'));
  eq(page.callsOf('suggest_roll').pop(), { project: 'Show', taken: ['A006', 'A008'] });
  await page.tick(250);
  eq(page.tile(key('C')).querySelector('.rollin').value, 'A007');
  ok(!page.tile(key('C')).querySelector('.go').disabled, 'a free name lets it go');
});

test('rolls: a card the ledger knows is offered the roll of its last verified offload of the project', async () => {
  const offloads = [
    { project: 'Show', roll: 'D001', verified: ['/mnt/X/Show/2026-12-12/D001'] },
    { project: 'Show', roll: 'D007', verified: [] },  // a failed attempt leaves no copy
    { project: 'Other', roll: 'Z009', verified: ['/mnt/X/Other/2026-12-12/Z009'] },
  ];
  const cases = [
    [{ offloads }, 'D001'],
    [{ offloads, roll: 'A006' }, 'D001'],  // before the reel name
    [{ offloads: offloads.concat([{ project: 'Show', roll: 'D002', verified: ['/mnt/Y/Show/2026-12-13/D002'] }]) }, 'D002'],
    [{ offloads: offloads.slice(1) }, 'A006'],  // nothing verified in this project: the next name
  ];
  for (const [known, want] of cases) {
    const page = await readyPage({ infos: { '/mnt/CARD': info(known) }, handlers: { suggest_roll: suggestFrom } });
    eq(page.tile(CARD).querySelector('.rollin').value, want, JSON.stringify(known));
    eq(page.callsOf('suggest_roll').length, want === 'A006' ? 1 : 0);
    page.frame.remove();
  }
});

test('percentages never read 100 while work remains', async () => {
  const page = await readyPage();
  await page.click(page.tile(CARD).querySelector('.go'));
  const job = page.jobOf(CARD);
  for (const phase of ['scan', 'copy']) await page.event(job, { type: 'phase', phase });
  const shown = () => page.text(page.byId('pct-' + CARD));
  // [done, total, shown]: one decimal below 10, none from 10 on, never rounded up.
  const bytes = [[0, 0, '0.0%'], [99, 1000, '9.9%'], [9999, 100000, '9.9%'], [1000, 10000, '10%'], [9950, 10000, '99%'],
    [1.3999e9, 1.4e9, '99%'], [1e15 - 1, 1e15, '99%'], [1e6, 1e6, 'flushing to the drives']];
  for (const [done, total, want] of bytes) {
    await page.emit('dit-progress', { job, snap: { done, total, rate: 1, eta: 1, file: 'f', item: 1, items: 3, finished: false, phase: 'copy' } });
    eq(shown(), want, `copy ${done} of ${total}`);
  }
  await page.event(job, { type: 'phase', phase: 'verify' });
  await page.emit('dit-progress', { job, snap: { done: 2e9 - 1, total: 2e9, rate: 1, eta: 1, file: 'f', item: 1, items: 3, finished: false, phase: 'verify' } });
  eq(shown(), '99%', 'verify');
  await page.event(job, { type: 'phase', phase: 'clips' });
  const clips = [[200, false, '99%'], [200, true, '100%'], [2, false, '0.5%']];
  for (const [item, finished, want] of clips) {
    await page.emit('dit-progress', { job, snap: { done: 1, total: 1, rate: 1, eta: 1, file: 'f', item, items: 200, finished, phase: 'clips' } });
    eq(shown(), want, `clip ${item} of 200${finished ? ', finished' : ''}`);
    page.fn('renderCards')();
    eq(shown(), want, `clip ${item} of 200 drawn anew`);
  }
  // The check and the seal panels.
  for (const kind of ['check', 'seal']) {
    const p = await openPage();
    p.fn(kind === 'check' ? 'doCheck' : 'doSeal')('/mnt/shuttle');
    await p.settle();
    const h4 = () => p.text(p.byId(`ck-${kind}-1`).querySelector('h4'));
    const word = kind === 'check' ? 'checking' : 'sealing';
    for (const [done, total, want] of [[1999, 2000, `${word} 99%`], [2000, 2000, 'writing the ASC MHL history'], [19, 2000, `${word} 0%`]]) {
      await p.emit('dit-progress', { job: `${kind}-1`, snap: { done, total, rate: 1, eta: 1, file: 'f', item: 1, items: 1, finished: false, phase: 'verify' } });
      eq(h4(), want, `${kind} ${done} of ${total}`);
    }
    p.frame.remove();
  }
});

test('volumes: cards come and go, close and hide, gone while queued or running', async () => {
  const page = await readyPage({ vols: [vol('A', { card: 'x' }), vol('B', { card: 'x' }), vol('D1'), vol('D2')] });
  const key = n => 'v:2049:' + n;
  await page.click(page.tile(key('A')).querySelector('.go'));
  await page.click(page.tile(key('B')).querySelector('.go'));
  page.vols = [vol('D1'), vol('D2')];
  await page.tick(1500);
  eq(page.$$('#cards article').map(a => a.dataset.key), [key('A')], 'the queued card left with its volume');
  eq(page.peek().queue, []);
  ok(page.peek().cards.get(key('A')).gone, 'the running card is marked gone');
  await offloadTo(page, key('A'), {});
  has(page.text(page.tile(key('A')).querySelector('.why')), '(card removed)');
  eq(page.$$('#cards .card-foot button').map(b => b.dataset.act), ['report', 'reveal'], 'no eject for a gone card');
  page.vols = [vol('A', { card: 'x', mount: '/media/A2' }), vol('D1'), vol('D2')];
  await page.tick(1500);
  eq([page.peek().cards.get(key('A')).gone, page.peek().cards.get(key('A')).mount], [false, '/media/A2']);
  // Closing a finished tile while the card is there brings it back as a new ready tile at the end.
  page.vols = [vol('A', { card: 'x' }), vol('B', { card: 'x' }), vol('D1'), vol('D2')];
  await page.tick(1500);
  await page.click(page.tile(key('A')).querySelector('.card-x'));
  eq(page.$$('#cards article').map(a => a.dataset.key), [key('B')]);
  const infos = page.callsOf('card_info').length;
  await page.tick(1500);
  eq(page.$$('#cards article').map(a => [a.dataset.key, a.className]), [[key('B'), 'card ready'], [key('A'), 'card ready']]);
  eq(page.callsOf('card_info').length, infos + 1, 'its card information is read anew');
  // Hiding a ready tile turns the volume into a drive.
  await page.click(page.tile(key('B')).querySelector('.card-x'));
  eq(page.peek().S.roles['2049:B'], 'drive');
  eq(page.callsOf('settings_save').pop().v.roles['2049:B'], 'drive');
  eq(page.$$('#drives .drive').map(d => d.dataset.name), ['B', 'D1', 'D2']);
  ok(!page.drive('B').classList.contains('on'), 'a new drive starts unticked');
  // "this is a card" makes it a card again.
  await page.click(page.drive('B').querySelector('[data-card]'));
  eq(page.peek().S.roles['2049:B'], 'card');
  eq(page.$$('#drives .drive').map(d => d.dataset.name), ['D1', 'D2']);
  ok(page.tile(key('B')), 'its card tile is back');
});

test('eject: success removes the tile, a refusal keeps it', async () => {
  const page = await readyPage({ settings: { project: 'Show', minCopies: 1, drives: { D1: true } } });
  await page.click(page.tile(CARD).querySelector('.go'));
  await offloadTo(page, CARD, {});
  page.handlers.eject = () => { throw 'udisksctl: device is busy'; };
  await page.click(page.tile(CARD).querySelector('[data-act="eject"]'));
  eq([page.text('#toast'), page.$('#toast').className], ['udisksctl: device is busy', 'toast on bad']);
  ok(page.tile(CARD), 'the tile stays');
  page.handlers.eject = () => null;
  await page.click(page.tile(CARD).querySelector('[data-act="eject"]'));
  eq(page.callsOf('eject').pop(), { mount: '/mnt/CARD' });
  eq([page.text('#toast'), page.$('#toast').className], ['CARD ejected. pull it out.', 'toast on']);
  eq(page.tile(CARD), null);
});

test('drives: first-run ticks up to the minimum, read-only never ticked, later drives unticked', async () => {
  const page = await openPage({ settings: { project: 'Show' }, vols: [vol('RO', { read_only: true, internal: true }), vol('D1'), vol('D2'), vol('D3')] });
  eq(page.peek().S.drives, { RO: false, D1: true, D2: true, D3: false });
  eq(page.callsOf('settings_save').length, 1);
  eq(page.$$('#drives .drive').map(d => d.className), ['drive off blocked', 'drive on', 'drive on', 'drive off']);
  eq(page.text(page.drive('RO').querySelector('.drive-warn')), 'read-only');
  await page.click(page.drive('RO'));
  eq(page.peek().S.drives.RO, false, 'a click on a read-only drive changes nothing');
  eq(page.callsOf('settings_save').length, 1);
  eq(page.text('#copies'), '2 copies per card. safe to format once both verify.');
  await page.click(page.drive('D2'));
  eq([page.text('#copies'), page.$('#copies').className], ["1 copy per card. a card needs 2 verified copies before it's safe to format.", 'copies warn']);
  page.vols = page.vols.concat([vol('D4')]);
  await page.tick(1500);
  eq(page.peek().S.drives.D4, false, 'a drive seen later starts unticked');
  const same = await openPage({ settings: { project: 'Show', drives: { Twin: true } }, vols: [vol('Twin', { id: '1:a' }), vol('Twin', { id: '2:b', mount: '/mnt/Twin2' })] });
  eq(same.$$('#drives .drive').map(d => d.className), ['drive on', 'drive on']);
  await same.click(same.$$('#drives .drive')[1]);
  eq(same.$$('#drives .drive').map(d => d.className), ['drive off', 'drive off'], 'one name, one tick');
  eq(same.text('#copies'), 'no drive ticked.');
  const none = await openPage({ settings: { project: 'Show' } });
  eq([none.text('#copies'), none.$('#drivesEmpty').hidden], ['', false]);
});

test('drives: space bars, room boundary, FAT32 and the texts', async () => {
  const need = 10000000000;
  const page = await readyPage({
    settings: { project: 'Show', drives: { EXACT: true, SHORT: true, FAT: true, EXFAT: true, HOME: true } },
    vols: [vol('CARD', { card: 'x' }), vol('EXACT', { free: 10164000000, total: 20000000000, fs: 'ext4', bus: null }),
      vol('SHORT', { free: 10163999999, total: 20000000000 }), vol('FAT', { fs: 'FAT32', free: 4e13, total: 8e13 }),
      vol('EXFAT', { fs: 'exFAT', free: 4e13, total: 8e13 }), vol('HOME', { internal: true, fs: 'msdos', free: 4e13, total: 8e13 })],
    infos: { '/mnt/CARD': info({ bytes: need }) },
  });
  const warn = n => [page.text(page.drive(n).querySelector('.drive-free span')), page.text(page.drive(n).querySelector('.drive-warn'))];
  eq(['EXACT', 'SHORT', 'FAT', 'EXFAT', 'HOME'].map(warn), [['10.2 GB free of 20.0 GB', null], ['10.2 GB free of 20.0 GB', 'not enough room'],
    ['40.0 TB free of 80.0 TB', 'FAT32: no files over 4 GB'], ['40.0 TB free of 80.0 TB', null], ['40.0 TB free of 80.0 TB', 'this computer']]);
  eq(page.text(page.drive('EXACT').querySelector('.drive-fs')), 'ext4');
  eq(page.text(page.drive('FAT').querySelector('.drive-fs')), 'FAT32 · usb');
  const bar = page.drive('EXACT').querySelector('.space');
  eq([bar.querySelector('i').style.width, bar.querySelector('b').style.left, bar.querySelector('b').style.width].map(parseFloat), [49.2, 49.2, 50]);
  await page.click(page.drive('EXACT'));
  eq(page.drive('EXACT').querySelector('.space b'), null, 'no need bar on an unticked drive');
  eq(page.text('#copies'), '4 copies per card. safe to format once all verify.');
});

test('project sheet: closing re-suggests untouched rolls and runs the preflight again', async () => {
  const page = await readyPage({ vols: [vol('A', { card: 'x' }), vol('B', { card: 'x' }), vol('D1')] });
  page.handlers.suggest_roll = a => (a.project === 'Next' ? 'N001' : 'A001');
  await page.type(page.tile('v:2049:B').querySelector('.rollin'), 'B042');
  page.doc.activeElement.blur();
  await page.click('#show');
  page.$('#fProject').value = ' Next ';
  await page.click('#sheetDone');
  await page.tick(250);
  eq(page.$$('#cards .rollin').map(f => f.value), ['N001', 'B042']);
  eq(page.callsOf('preflight').slice(-2).map(c => [c.opts.project, c.opts.roll]), [['Next', 'N001'], ['Next', 'B042']]);
  eq(page.text('#showName'), 'Next');
});

test('outside texts show as text: a drive named <b>x"y and a dropped path with quotes and spaces', async () => {
  const evil = '<b>x"y';
  const path = `/media/it's a "shoot"/<i>roll 1`;
  const page = await openPage({ settings: { project: 'Show <script>' }, vols: [vol(evil, { id: '9:"><img>' }), vol('D2')] });
  eq(page.drive(evil).querySelector('.drive-name').textContent, evil);
  eq(page.peek().S.drives[evil], true);
  await page.drop('drop', [path]);
  await page.tick(250);
  const tile = page.tile('f:' + path);
  ok(tile, 'the tile is found by its key');
  eq(tile.querySelector('.card-name').textContent, '<i>roll 1');
  eq(tile.querySelector('.card-x').title, 'remove');
  eq(page.byId('roll-f:' + path), tile.querySelector('.rollin'));
  has(page.text(tile.querySelector('.dest-path')), 'Show <script> /');
  eq(page.$$('#cards img, #cards i, #drives b:not([style]) , #drives img').filter(e => !e.closest('.space')).length, 0, 'no markup from data');
  await page.click(tile.querySelector('.go'));
  eq(page.callsOf('start')[0].opts.source, path);
  eq(page.callsOf('start')[0].opts.dests, ['/mnt/' + evil, '/mnt/D2']);
  await page.click(page.drive(evil));
  eq(page.peek().S.drives[evil], false);
});

test('rolls: cards with one reel name: the second gets the next free roll and says why', async () => {
  const key = n => 'v:2049:' + n;
  const reels = { RX: 'B002', RY: 'B002', RZ: 'B003', RW: 'B003' };
  const page = await readyPage({
    vols: Object.keys(reels).map(n => vol(n, { card: 'x' })).concat([vol('D1'), vol('D2')]),
    handlers: { suggest_roll: suggestFrom, card_info: a => info({ roll: reels[a.mount.slice(5)], fingerprint: a.mount }) },
  });
  const rolls = () => Object.keys(reels).map(n => page.peek().cards.get(key(n)).roll);
  eq(rolls(), ['B002', 'A006', 'B003', 'A007'], 'one card per name; the next free rolls pass over every reel name');
  for (const args of page.callsOf('suggest_roll')) {
    ok(args.taken.includes('B002') && args.taken.includes('B003'), 'every reel name here is taken: ' + JSON.stringify(args));
  }
  eq(page.text(page.tile(key('RY')).querySelector('.note.info')),
    'its clips say B002, which RX goes under. this card gets the next free roll, A006.');
  eq(page.tile(key('RX')).querySelector('.note.info'), null, 'the first card says nothing');
  // "use the next roll name" passes over every roll and reel name another card holds.
  page.handlers.preflight = () => ({ ok: false, error: 'roll A007 was used for a DIFFERENT card', lines: [] });
  page.fn('preflightAll')();
  await page.tick(250);
  await page.click(page.tile(key('RW')).querySelector('[data-act="fix"]'));
  eq(page.callsOf('suggest_roll').pop(), { project: 'Show', taken: ['B002', 'A006', 'B003'] });
  eq(page.peek().cards.get(key('RW')).roll, 'A007');
});

test('rolls: who keeps a reel name: a started or typed roll, then a card that went under it, then the order shown', async () => {
  const key = n => 'v:2049:' + n;
  const went = { offloads: [{ project: 'Show', roll: 'B002', verified: ['/mnt/X/Show/2026-12-12/B002'] }] };
  // [what, the cards in the order they come (name, its information), what each is offered, who says why]
  const cases = [
    ['a card that went under the name comes first', [['RX', { roll: 'B002' }], ['OLD', went]], ['A006', 'B002'],
      ['RX', 'its clips say B002, which OLD goes under. this card gets the next free roll, A006.']],
    ['a typed roll holds the name', [['TYPED', {}], ['RX', { roll: 'B002' }]], ['B002', 'A006'],
      ['RX', 'its clips say B002, which TYPED goes under. this card gets the next free roll, A006.']],
    ['a running card holds the name', [['RUN', {}], ['OLD', went]], ['B002', 'A006'],
      ['OLD', 'it went under B002 before, which RUN goes under. this card gets the next free roll, A006.']],
  ];
  for (const [what, list, want, [who, why]] of cases) {
    const page = await readyPage({
      vols: [vol(list[0][0], { card: 'x' }), vol('D1'), vol('D2')],
      handlers: { suggest_roll: suggestFrom, card_info: a => info(Object.assign({ fingerprint: a.mount }, list.find(c => '/mnt/' + c[0] === a.mount)[1])) },
    });
    const first = page.tile(key(list[0][0]));
    if (list[0][0] === 'TYPED') await page.type(first.querySelector('.rollin'), 'B002');
    if (list[0][0] === 'RUN') {
      await page.type(first.querySelector('.rollin'), 'B002');
      await page.tick(250);
      await page.click(page.tile(key('RUN')).querySelector('.go'));
      eq(page.tile(key('RUN')).className, 'card running', what);
    }
    page.vols = [vol(list[0][0], { card: 'x' }), vol(list[1][0], { card: 'x' }), vol('D1'), vol('D2')];
    await page.tick(1500);
    eq(list.map(([n]) => page.peek().cards.get(key(n)).roll), want, what);
    eq(page.text(page.tile(key(who)).querySelector('.note.info')), why, what);
    page.frame.remove();
  }
});

test('a pulled card: its tile keeps the card it knew and says it is gone; a reading of something else is not taken', async () => {
  const red = info({ camera: 'RED (R3D)', size: '36.0 MB', files: 6, fingerprint: 'red' });
  // The mount folder of a pulled card reads as an empty card.
  const empty = info({ size: '0 B', files: 0, bytes: 0, empty: true, fingerprint: 'none' });
  let pulled = false;
  const page = await readyPage({ handlers: { card_info: () => (pulled ? empty : red) } });
  const head = () => ['.card-name', '.chip', '.card-meta', '.card-gone'].map(s => page.text(page.tile(CARD).querySelector(s)));
  eq(head(), ['CARD', 'RED', '36.0 MB · 6 files', null]);
  await page.click(page.tile(CARD).querySelector('.go'));
  pulled = true;
  page.vols = [vol('D1'), vol('D2')];
  await page.tick(1500);
  eq(head(), ['CARD', 'RED', '36.0 MB · 6 files', 'card removed'], 'while running');
  await offloadTo(page, CARD, { result: 'FAIL', safe: false, verified: [] });
  await page.settle();
  eq(page.callsOf('card_info').length, 2, 'the card was read again after the verdict');
  eq(head(), ['CARD', 'RED', '36.0 MB · 6 files', 'card removed'], 'after the verdict');
  // The same card read again is taken.
  pulled = false;
  red.size = '36.1 MB';
  page.vols = [vol('CARD', { card: 'RED' }), vol('D1'), vol('D2')];
  await page.tick(1500);
  await page.click(page.tile(CARD).querySelector('[data-act="again"]'));
  await page.tick(250);
  await page.click(page.tile(CARD).querySelector('.go'));
  await offloadTo(page, CARD, {});
  eq(head(), ['CARD', 'RED', '36.1 MB · 6 files', null]);
});

// The volume id is the device number and the file-system UUID: another card
// in the same reader may share both (a cloned card, a card without a UUID),
// and the verdict of the pulled card must never show on it.
test('another card put in where a pulled one was, under the same volume id, gets a tile of its own', async () => {
  const red = info({ camera: 'RED (R3D)', size: '36.0 MB', files: 6, fingerprint: 'red' });
  const clone = info({ camera: 'RED (R3D)', size: '12.0 MB', files: 2, fingerprint: 'clone' });
  let inReader = red;
  const page = await readyPage({ handlers: { card_info: () => inReader } });
  await page.click(page.tile(CARD).querySelector('.go'));
  await offloadTo(page, CARD, {});
  await page.settle();
  const old = page.peek().cards.get(CARD);
  eq(old.state, 'safe');
  page.vols = [vol('D1'), vol('D2')];
  await page.tick(1500);
  ok(old.gone, 'the pulled card is gone');
  inReader = clone;
  page.vols = [vol('CARD', { card: 'RED' }), vol('D1'), vol('D2')];
  await page.tick(1500);
  await page.settle();
  const now = page.peek().cards.get(CARD);
  ok(now !== old, 'the card in the reader has a tile of its own');
  eq([now.state, now.gone, page.text(page.tile(CARD).querySelector('.card-meta'))], ['ready', false, '12.0 MB · 2 files']);
  eq([old.state, old.gone], ['safe', true], 'the pulled card keeps its verdict, gone');
  eq(page.$$('#cards article').length, 2);
  // The pulled card put back takes its own tile again.
  inReader = red;
  page.vols = [vol('D1'), vol('D2')];
  await page.tick(1500);
  page.vols = [vol('CARD', { card: 'RED' }), vol('D1'), vol('D2')];
  await page.tick(1500);
  await page.settle();
  eq([old.gone, page.$$('#cards article').length], [false, 1]);
});

// Every tile drawn is a tile of the page's state, and the other way round.
function tilesAgree(page, what) {
  eq(page.$$('#cards > article').map(a => a.dataset.key), Array.from(page.peek().cards.keys()), what + ': tiles on screen');
}

// A card pulled and put back may come back under another volume id: a FUSE
// mount gets a new device number each time, and so does a reader that
// comes back as another disk.
test('a pulled card put back under another volume id takes back its own tile, roll and unfinished attempt', async () => {
  const red = info({ camera: 'ARRI or Sony (MXF)', roll: 'D005', size: '36.0 MB', files: 6, fingerprint: 'red' });
  const other = info({ roll: 'E006', size: '12.0 MB', files: 2, fingerprint: 'other' });
  const page = await readyPage({ handlers: { card_info: a => (a.mount === '/mnt/OTHER' ? other : red) } });
  eq(page.peek().cards.get(CARD).roll, 'D005');
  await page.click(page.tile(CARD).querySelector('.go'));
  const job = page.jobOf(CARD);
  for (const phase of ['scan', 'copy']) await page.event(job, { type: 'phase', phase });
  page.vols = [vol('D1'), vol('D2')];
  await page.tick(1500);
  await page.event(job, { type: 'stopped', message: 'card: cannot read A001/C003.mxf: No such device. The card is NOT offloaded. Do not format it.' });
  const old = page.peek().cards.get(CARD);
  eq([old.state, old.gone], ['stopped', true]);
  // Nobody pressed stop; a pulled card is no card to try again until it is back.
  eq(page.text(page.tile(CARD).querySelector('.verdict')), 'not offloaded');
  eq(page.tile(CARD).querySelector('[data-act="again"]'), null, 'no "try again" while the card is out');
  // Another card put in meanwhile gets a tile of its own.
  page.vols = [vol('OTHER', { card: 'ARRI', id: '2071:other' }), vol('D1'), vol('D2')];
  await page.tick(1500);
  eq(page.$$('#cards article').map(a => [a.dataset.key, a.className]), [[CARD, 'card stopped bad'], ['v:2071:other', 'card ready']]);
  // The card back, under a new device number and mount point.
  page.vols = [vol('CARD', { card: 'ARRI', id: '2070:CARD', mount: '/media/CARD' }), vol('D1'), vol('D2')];
  await page.tick(1500);
  const back = page.peek().cards.get('v:2070:CARD');
  ok(back === old, 'the card takes back its own tile');
  eq([back.state, back.gone, back.roll, back.mount], ['stopped', false, 'D005', '/media/CARD']);
  eq(page.$$('#cards article').map(a => a.dataset.key), ['v:2070:CARD'], 'one tile for the card, in its place');
  eq(page.callsOf('suggest_roll'), [], 'no other roll offered');
  await page.click(page.tile('v:2070:CARD').querySelector('[data-act="again"]'));
  await page.tick(250);
  const sent = page.callsOf('preflight').pop().opts;
  eq([sent.source, sent.roll, sent.retry], ['/media/CARD', 'D005', true], 'the unfinished attempt is cleared under its roll');
  await page.tick(3000);
  tilesAgree(page, 'after two more polls');
  await page.click(page.tile('v:2070:CARD').querySelector('.go'));
  eq(page.callsOf('start').pop().opts.roll, 'D005', 'the button does what it says');
});

// The DIT ticked the drive as a destination; its folders do not make it a card.
test('a ticked drive that gets a top-level Sound folder stays a drive, also plugged in again or after a restart', async () => {
  const key = id => 'v:' + id;
  const page = await readyPage();
  page.vols = [vol('CARD', { card: 'RED' }), vol('D1'), vol('D2', { card: 'Sound' })];
  await page.tick(1500);
  eq(page.$$('#drives .drive').map(d => [d.dataset.name, d.className]), [['D1', 'drive on'], ['D2', 'drive on']]);
  eq(page.tile(key('2049:D2')), null, 'no card tile for the drive');
  eq(page.callsOf('start'), []);
  eq(page.text(page.drive('D2').querySelector('.drive-actions')), 'looks like a card (Sound) this is a card', 'the window asks');
  await page.click(page.tile(CARD).querySelector('.go'));
  eq(page.callsOf('start').pop().opts.dests, ['/mnt/D1', '/mnt/D2']);
  // Plugged in again under another device number, the same file system.
  page.vols = [vol('CARD', { card: 'RED' }), vol('D1'), vol('D2', { card: 'Sound', id: '2081:D2' })];
  await page.tick(1500);
  eq([page.drive('D2') && page.drive('D2').className, page.tile(key('2081:D2'))], ['drive on', null]);
  // After a restart, with what was saved.
  const again = await openPage({ settings: page.callsOf('settings_save').pop().v,
    vols: [vol('D1'), vol('D2', { card: 'Sound', id: '2090:D2' })] });
  await again.tick(1500);
  eq([again.drive('D2') && again.drive('D2').className, again.$$('#cards article').length], ['drive on', 0]);
  // A card named as a ticked drive is still a card: the tick is by name, the drive by its file system.
  again.vols = [vol('D1'), vol('D2', { card: 'Sound', id: '2090:D2' }), vol('D1', { card: 'RED', id: '2091:cam', mount: '/mnt/cam' })];
  await again.tick(1500);
  eq(again.$$('#cards article').map(a => a.dataset.key), [key('2091:cam')]);
  // "this is a card" still makes it one.
  await again.click(again.drive('D2').querySelector('[data-card]'));
  await again.tick(250);
  ok(again.tile(key('2090:D2')), 'the DIT says it is a card');
  // A drive without a UUID stays a drive while it is plugged in; a card that
  // comes later under its device number is a card.
  const bare = await readyPage({ settings: { project: 'Show', drives: { D1: true, NOID: true } },
    vols: [vol('D1'), vol('NOID', { id: '46:' })] });
  bare.vols = [vol('D1'), vol('NOID', { id: '46:', card: 'Sound' })];
  await bare.tick(1500);
  eq([bare.drive('NOID') && bare.drive('NOID').className, bare.$$('#cards article').length], ['drive on', 0]);
  ok(!('46:' in bare.peek().S.roles), 'nothing stored under a device number alone');
  bare.vols = [vol('D1')];
  await bare.tick(1500);
  bare.vols = [vol('D1'), vol('CAM', { id: '46:', card: 'Sony' })];
  await bare.tick(1500);
  ok(bare.tile(key('46:')), 'the card under the same device number');
});

// A role goes under what names the volume's file system for as long as it
// lasts. A volume named by its device number alone keeps the role the DIT
// gave it while it stays plugged in; the number goes to the next volume
// with nothing of it.
test('roles: stored only under a file system, held while a volume without one is plugged in', async () => {
  const key = id => 'v:' + id;
  const saved = page => (page.callsOf('settings_save').pop() || { v: page.peek().S }).v.roles;
  // Roles an older build stored under a device number alone are let go.
  const page = await readyPage({ settings: { project: 'Show', drives: { D1: true }, roles: { '1792:': 'drive', '2049:OLD': 'drive' } },
    vols: [vol('D1'), vol('CAM', { id: '1792:', card: 'Sony' })] });
  ok(page.tile(key('1792:')), 'the card under the stored number has its tile');
  eq(page.peek().S.roles, { '2049:OLD': 'drive', '2049:D1': 'drive' }, 'the ticked drive is stored as one');
  // Hiding its tile makes it a drive while it is plugged in, and stores nothing.
  await page.click(page.tile(key('1792:')).querySelector('.card-x'));
  await page.tick(1500);
  eq([!!page.drive('CAM'), page.tile(key('1792:'))], [true, null], 'a drive after a poll');
  ok(!('1792:' in saved(page)), 'nothing stored under the number: ' + JSON.stringify(saved(page)));
  // Pulled; the next card the system gives that number is a card.
  page.vols = [vol('D1')];
  await page.tick(1500);
  page.vols = [vol('D1'), vol('CAM2', { id: '1792:', card: 'RED' })];
  await page.tick(1500);
  ok(page.tile(key('1792:')), 'the next card under the number has its tile');
  // "this is a card" on a drive without a UUID holds while it is plugged in.
  page.vols = [vol('D1'), vol('CAM2', { id: '1792:', card: 'RED' }), vol('NOID', { id: '46:' })];
  await page.tick(1500);
  await page.click(page.drive('NOID').querySelector('[data-card]'));
  await page.tick(250);
  ok(page.tile(key('46:')) && !page.drive('NOID'), 'the DIT says it is a card');
  ok(!('46:' in saved(page)), 'nothing stored under 46:');
  page.vols = [vol('D1')];
  await page.tick(1500);
  page.vols = [vol('D1'), vol('NOID2', { id: '46:' })];
  await page.tick(1500);
  ok(page.drive('NOID2') && !page.tile(key('46:')), 'the next volume under 46: is a drive');
  // With a UUID the role is stored, once per file system.
  page.vols = [vol('D1'), vol('CAM3', { id: '1800:u-1', card: 'RED' })];
  await page.tick(1500);
  await page.click(page.tile(key('1800:u-1')).querySelector('.card-x'));
  eq(saved(page), { '2049:OLD': 'drive', '2049:D1': 'drive', '1800:u-1': 'drive' });
  page.vols = [vol('D1'), vol('CAM3', { id: '1801:u-1', card: 'RED' })];
  await page.tick(1500);
  await page.click(page.drive('CAM3').querySelector('[data-card]'));
  eq(saved(page), { '2049:OLD': 'drive', '2049:D1': 'drive', '1801:u-1': 'card' });
});

test('a time under a second reads "under 1s", and no time reads 0s before the end', async () => {
  const page = await readyPage();
  await page.click(page.tile(CARD).querySelector('.go'));
  const job = page.jobOf(CARD);
  for (const phase of ['scan', 'copy', 'verify']) await page.event(job, { type: 'phase', phase });
  const stats = () => page.$$('#stats-' + CSS.escape(CARD) + ' span').map(s => s.textContent);
  // [seconds on, bytes done of 1.5 GB, speed, time left]: at 690.6 MB/s, 0.2 GB take 0.29 s.
  for (const [secs, done, speed, left] of [[0, 6.094e8, 'measuring speed', ''], [1, 1.3e9, '690.6 MB/s', 'under 1s left'],
    [2, 1.49e9, '440.3 MB/s', 'under 1s left']]) {
    await page.tick(secs ? 1000 : 0);
    await page.emit('dit-progress', { job, snap: { done, total: 1.5e9, rate: 1e9, eta: 0.2, file: 'f', item: 1, items: 3, finished: false, phase: 'verify' } });
    eq(stats().slice(1, 3), [speed, left], `${secs} s`);
  }
  await offloadTo(page, CARD, { copy_secs: 0.3, verify_secs: 0.4 });
  eq(page.$$('#cards ol.log li').slice(1, 3).map(li => page.text(li)), ['copied to 2 drives at once in under 1s (3.3 MB/s)',
    'read the card and every copy back from disk, compared every file (xxh64) in under 1s']);
});

// Two cards may share one identity (names, sizes and times alike); the
// note on a card names the offload whose roll the card is offered.
test('a card offloaded under two rolls is offered the roll its note names', async () => {
  const offloads = [{ project: 'Show', roll: 'A004', verified: ['/mnt/D1/Show/2026-12-12/A004'] },
    { project: 'Show', roll: 'A005', verified: ['/mnt/D1/Show/2026-12-12/A005'] }];
  const page = await readyPage({ infos: { '/mnt/CARD': info({ offloads, copies: offloads.map(o => o.verified[0]), drives: 1 }) } });
  eq([page.tile(CARD).querySelector('.rollin').value, page.text(page.tile(CARD).querySelector('.note.info'))],
    ['A005', 'already offloaded as Show/A005, 1 verified copy. not safe to format yet.']);
});

// A click on a tile below never lands on nothing because the tile above
// changed its step.
test('a running tile keeps its height from step to step', async () => {
  const page = await readyPage({ vols: [vol('A', { card: 'x' }), vol('B', { card: 'x' }), vol('D1'), vol('D2')] });
  const key = n => 'v:2049:' + n;
  await page.click(page.tile(key('A')).querySelector('.go'));
  const job = page.jobOf(key('A'));
  const heights = [];
  const at = what => heights.push([what, page.tile(key('A')).getBoundingClientRect().height, page.tile(key('B')).getBoundingClientRect().top]);
  at('starting');
  for (const phase of ['scan', 'copy', 'verify', 'clips', 'report']) {
    await page.event(job, { type: 'phase', phase });
    at(phase);
    if (phase === 'copy' || phase === 'verify') {
      await page.emit('dit-progress', { job, snap: { done: 5, total: 10, rate: 1, eta: 5, file: 'A001/C001.MOV', item: 1, items: 2, finished: false, phase } });
      at(phase + ' moving');
    }
    if (phase === 'verify') {
      await page.event(job, { type: 'checked', index: null, label: 'card', ok: true, problems: 0 });
      await page.event(job, { type: 'dest_failed', index: 1, name: 'D2', why: 'cannot write A001/C001.MOV: No space left on device. The drive is full; free some room on it or take another.' });
      at('verify, a drive failed');
    }
  }
  const first = heights[0];
  for (const h of heights) eq([h[1], h[2]], [first[1], first[2]], h[0]);
});

test('engine texts that name a switch show the window\'s own controls', async () => {
  const page = await readyPage();
  const words = page.fn('windowWords');
  const cases = [
    ['STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to start this roll over.',
      'STOPPED. The card is NOT offloaded. Do not format it. Press "try again" to start this roll over.'],
    ['this card was already offloaded. Re-run with --again to copy it again anyway.',
      'this card was already offloaded. Press "copy it again anyway".'],
    ['It looks like an unfinished attempt: re-run with --retry to clear it and start over.',
      'It looks like an unfinished attempt: press "clear it and start over".'],
    ['bad --min-copies: use --hash, not -- alone', 'bad min-copies: use hash, not -- alone'],
  ];
  for (const [engine, shown] of cases) eq(words(engine), shown);
  await page.click(page.tile(CARD).querySelector('.go'));
  await page.event(page.jobOf(CARD), { type: 'stopped', message: cases[0][0] });
  eq(page.text(page.tile(CARD).querySelector('.why')), cases[0][1]);
  ok(page.tile(CARD).querySelector('[data-act="again"]'), 'the button it names is there');
});

test('once the bytes have all moved the tile names the step that remains', async () => {
  const page = await readyPage();
  await page.click(page.tile(CARD).querySelector('.go'));
  const job = page.jobOf(CARD);
  const num = () => page.byId('pct-' + CARD);
  const stats = () => page.$$('#stats-' + CSS.escape(CARD) + ' span').map(s => s.textContent);
  // [phase, done, total, shown, a step]
  const cases = [
    ['copy', 999, 1000, '99%', false],
    ['copy', 1000, 1000, 'flushing to the drives', true],
    ['verify', 2e9 - 1, 2e9, '99%', false],
    ['verify', 2e9, 2e9, 'comparing the last files', true],
  ];
  for (const [phase, done, total, shown, step] of cases) {
    if (page.peek().cards.get(CARD).phase !== phase) await page.event(job, { type: 'phase', phase });
    await page.tick(2000);
    await page.emit('dit-progress', { job, snap: { done, total, rate: 5e8, eta: 0, file: 'f', item: 1, items: 3, finished: false, phase } });
    eq([page.text(num()), num().classList.contains('step')], [shown, step], `${phase} ${done} of ${total}`);
    if (step) eq(stats().slice(-4, -1), [`${page.fn('human')(total)} of ${page.fn('human')(total)}`, '', ''], 'no speed, no time left');
    page.fn('renderCards')();
    eq(page.text(num()), shown, `${phase} ${done} of ${total} drawn anew`);
  }
});

test('speed and time left come from the last seconds on the page clock, not from where the phase started', async () => {
  const page = await readyPage();
  await page.click(page.tile(CARD).querySelector('.go'));
  const job = page.jobOf(CARD);
  for (const phase of ['scan', 'copy']) await page.event(job, { type: 'phase', phase });
  const shown = () => page.$$('#stats-' + CSS.escape(CARD) + ' span').slice(-3, -1).map(s => s.textContent);
  const total = 1e9;
  // [seconds on, bytes done (none: no snapshot), speed and time left]; the engine's own rate and
  // time left would say 488.7 MB/s and 0s: a retried copy starts with a quarter skipped.
  const cases = [
    [0, 2.5e8, ['measuring speed', '']],
    [0.5, 2.55e8, ['measuring speed', '']],
    [1, 2.6e8, ['10.0 MB/s', '1m 14s left']],
    [2, 2.7e8, ['10.0 MB/s', '1m 13s left']],
    [5, null, ['no data for 3s', '']],
    [6, 2.7e8, ['no data for 4s', '']],
    [7, 3.2e8, ['10.0 MB/s', '1m 08s left']],
    [8, 3.7e8, ['20.0 MB/s', '32s left']],
    [12, 7.7e8, ['90.0 MB/s', '3s left']],
  ];
  let at = 0;
  for (const [secs, done, want] of cases) {
    await page.tick((secs - at) * 1000);
    at = secs;
    if (done !== null) await page.emit('dit-progress', { job, snap: { done, total, rate: 488.7e6, eta: 0, file: 'f', item: 1, items: 3, finished: false, phase: 'copy' } });
    // The page paints the speed anew every second; here at the very moment.
    else page.fn('repaintPace')();
    eq(shown(), want, `${secs} s`);
  }
});
