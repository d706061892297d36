// Scenes of the page for screenshots: shots.html?scene=NAME.
'use strict';

const SCENES = {
  async sheet() {
    await openPage({ settings: {}, vols: [vol('SHUTTLE_A', { free: 3.1e12, total: 4e12 }), vol('RAID', { free: 9e12, total: 16e12, fs: 'exfat', bus: 'thunderbolt' })] });
    const p = opened[0];
    await p.tick(500);
  },
  async ready() {
    const p = await readyPage({ vols: [vol('A7S_CARD', { card: 'Sony' }), vol('SHUTTLE_A', { free: 3.1e12, total: 4e12 }),
      vol('RAID', { free: 9e12, total: 16e12, fs: 'exfat', bus: 'thunderbolt' }), vol('OLD', { fs: 'FAT32', free: 2e11, total: 5e11 })],
      settings: { project: 'The Long Winter', drives: { SHUTTLE_A: true, RAID: true } },
      infos: { '/mnt/A7S_CARD': info({ bytes: 128e9, size: '128.0 GB', files: 214, camera: 'Sony (XAVC)', roll: 'A014' }) } });
    void p;
  },
  async running() {
    const p = await readyPage({ vols: [vol('A7S_CARD', { card: 'Sony' }), vol('B_CARD', { card: 'RED' }), vol('SHUTTLE_A', { free: 3.1e12, total: 4e12 }),
      vol('RAID', { free: 9e12, total: 16e12, fs: 'exfat', bus: 'thunderbolt' })],
      settings: { project: 'The Long Winter', drives: { SHUTTLE_A: true, RAID: true } },
      infos: { '/mnt/A7S_CARD': info({ bytes: 128e9, size: '128.0 GB', files: 214, camera: 'Sony (XAVC)', roll: 'A014' }) } });
    const key = 'v:2049:A7S_CARD';
    await p.click(p.tile(key).querySelector('.go'));
    await p.click(p.tile('v:2049:B_CARD').querySelector('.go'));
    const job = p.jobOf(key);
    await p.event(job, { type: 'phase', phase: 'scan' });
    await p.event(job, { type: 'scanned', files: 214, bytes: 128e9, camera: 'Sony (XAVC)', skipped: 0, warnings: [] });
    await p.tick(3000);
    await p.event(job, { type: 'phase', phase: 'copy' });
    await p.emit('dit-progress', { job, snap: { done: 54e9, total: 128e9, rate: 812e6, eta: 91, file: 'PRIVATE/M4ROOT/CLIP/C0042.MP4', item: 88, items: 214, finished: false, phase: 'copy' } });
  },
  async safe() {
    const p = await readyPage({ settings: { project: 'The Long Winter', drives: { SHUTTLE_A: true, RAID: true } },
      vols: [vol('A7S_CARD', { card: 'Sony' }), vol('SHUTTLE_A'), vol('RAID')] });
    const key = 'v:2049:A7S_CARD';
    await p.click(p.tile(key).querySelector('.go'));
    const job = p.jobOf(key);
    for (const phase of ['scan', 'copy', 'verify', 'report']) { await p.event(job, { type: 'phase', phase }); await p.tick(20000); }
    await p.event(job, { type: 'checked', index: null, label: 'card', ok: true, problems: 0 });
    await p.event(job, { type: 'checked', index: 0, label: 'copy 1 (SHUTTLE_A)', ok: true, problems: 0 });
    await p.event(job, { type: 'checked', index: 1, label: 'copy 2 (RAID)', ok: true, problems: 0 });
    await p.event(job, { type: 'done', result: 'PASS', safe: true, verified: ['/mnt/SHUTTLE_A/The Long Winter/2026-12-13/A001', '/mnt/RAID/The Long Winter/2026-12-13/A001'],
      message: 'ok', report: '/tmp/r.txt', files: 214, bytes: 128e9, copy_secs: 158, verify_secs: 201, hash: 'xxh64', warnings: [] });
  },
  async bad() {
    const p = await readyPage({ settings: { project: 'The Long Winter', drives: { SHUTTLE_A: true, RAID: true } },
      vols: [vol('A7S_CARD', { card: 'Sony' }), vol('SHUTTLE_A'), vol('RAID')] });
    const key = 'v:2049:A7S_CARD';
    await p.click(p.tile(key).querySelector('.go'));
    const job = p.jobOf(key);
    for (const phase of ['scan', 'copy', 'verify']) { await p.event(job, { type: 'phase', phase }); await p.tick(20000); }
    await p.event(job, { type: 'dest_failed', index: 1, name: 'RAID', why: 'hash changed: CLIP/C0042.MP4' });
    await p.emit('dit-log', { job, style: 'bad', text: 'copy 2 (RAID): hash changed: CLIP/C0042.MP4' });
    await p.event(job, { type: 'done', result: 'FAIL', safe: false, verified: ['/mnt/SHUTTLE_A/The Long Winter/2026-12-13/A001'],
      message: 'FAIL', report: '/tmp/r.txt', files: 214, bytes: 128e9, copy_secs: 158, verify_secs: 201, hash: 'xxh64', warnings: ['a clip did not open: C0040.MP4'] });
  },
  async check() {
    const p = await openPage({ vols: [vol('SHUTTLE_A'), vol('RAID')] });
    await p.click('[data-tab="check"]');
    p.handlers.check = () => null;
    p.fn('doCheck')('/mnt/SHUTTLE_A');
    await p.settle();
    await p.event('check-1', { type: 'check_done', message: 'All 1 copy checks out.', results: [{ roll: '/mnt/SHUTTLE_A/Show/2026-12-13/A001', ok: true, problems: [], files: 214, bytes: 128e9, source: 'ASC MHL' }] });
    p.fn('doCheck')('/mnt/RAID');
    await p.settle();
    await p.event('check-2', { type: 'check_done', message: "1 of 1 failed. Don't trust that copy.", results: [{ roll: '/mnt/RAID/Show/2026-12-13/A001', ok: false, problems: ['hash changed: CLIP/C0042.MP4'], files: 214, bytes: 128e9 }] });
    p.fn('doSeal')('/mnt/RAID/Sound');
    await p.settle();
    await p.emit('dit-progress', { job: 'seal-3', snap: { done: 3e9, total: 7e9, rate: 400e6, eta: 10, file: 'x.wav', item: 1, items: 9, finished: false, phase: 'seal' } });
  },
  async history() {
    const p = await openPage({ handlers: { history: () => [
      { end_local: '2026-12-13 18:04:11', roll: 'A014', project: 'The Long Winter', camera: 'Sony (XAVC)', bytes: 128e9, files: 214, result: 'PASS', verified: ['/mnt/SHUTTLE_A/The Long Winter/2026-12-13/A014', '/mnt/RAID/The Long Winter/2026-12-13/A014'] },
      { end_local: '2026-12-13 16:40:02', roll: 'A013', project: 'The Long Winter', camera: 'RED (R3D)', bytes: 512e9, files: 88, result: 'PASS', verified: ['/mnt/RAID/The Long Winter/2026-12-13/A013'] },
      { end_local: '2026-12-12 19:10:45', roll: 'A012', project: 'The Long Winter', camera: 'Unknown', bytes: 20e9, files: 12, result: 'FAIL', verified: [] },
    ] } });
    await p.click('[data-tab="history"]');
  },
};

(async () => {
  const scene = new URLSearchParams(location.search).get('scene');
  await SCENES[scene]();
  await flush();
  document.title = 'ready';
})();
