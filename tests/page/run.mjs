// Runs the page's logic tests in headless Chromium.
// usage: node run.mjs PAGE_DIR [FILTER]
// Serves the staged page (under the application's content security policy,
// with the stub of the shell's page interface put in before the page's
// scripts) and the test files on 127.0.0.1, opens tests/page/harness.html in
// Chromium and prints the results that the harness posts back.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const pageDir = process.argv[2];
const shotsDir = process.argv[3] === '--shots' ? process.argv[4] : null;
const filter = shotsDir ? '' : process.argv[3] || '';
const SCENES = ['sheet', 'ready', 'running', 'safe', 'bad', 'check', 'history'];
const testDir = path.dirname(fileURLToPath(import.meta.url));
// The run is given up when no test has ended for this long (a whole-run
// limit would fail a slow but working run on a loaded machine).
const TIMEOUT_MS = 180000;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.mjs': 'text/javascript' };
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'";

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(body);
}

function serveFile(res, root, rel, headers) {
  const file = path.resolve(root, '.' + rel);
  if (!file.startsWith(path.resolve(root) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    return send(res, 404, 'text/plain', 'not found');
  }
  send(res, 200, TYPES[path.extname(file)] || 'application/octet-stream', fs.readFileSync(file), headers);
}

let finish;
const done = new Promise(r => { finish = r; });
let alive = () => {};

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const p = decodeURIComponent(url.pathname);
  if (req.method === 'POST') {
    let body = '';
    req.on('data', c => { body += c; });
    req.on('end', () => {
      send(res, 200, 'text/plain', 'ok');
      if (p === '/log') process.stdout.write(body + '\n');
      if (p === '/alive') alive();
      if (p === '/result') finish(JSON.parse(body));
    });
    return;
  }
  if (p === '/app/' || p === '/app/index.html') {
    // The page document as the shell serves it, with the stub first.
    let html = fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8');
    html = html.replace('<script src="icons.js"></script>', '<script src="/t/stub.js"></script><script src="icons.js"></script>');
    return send(res, 200, 'text/html', html, { 'Content-Security-Policy': CSP });
  }
  if (p.startsWith('/app/')) return serveFile(res, pageDir, p.slice(4));
  if (p.startsWith('/t/')) return serveFile(res, testDir, p.slice(2), p.endsWith('.html') ? { 'Content-Security-Policy': CSP } : {});
  send(res, 404, 'text/plain', 'not found');
});

function chromiumArgs(profile) {
  return ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    '--disable-extensions', '--disable-background-networking', '--disable-component-update', '--hide-scrollbars',
    '--autoplay-policy=no-user-gesture-required', `--user-data-dir=${profile}`];
}

// Screenshots of the page's scenes (tests/page/shots.js), one PNG each.
async function shots(port) {
  fs.mkdirSync(shotsDir, { recursive: true });
  for (const scene of SCENES) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-chromium-'));
    const file = path.join(shotsDir, `page-${scene}.png`);
    const args = chromiumArgs(profile).concat(['--window-size=1180,780', '--virtual-time-budget=4000', `--screenshot=${file}`,
      `http://127.0.0.1:${port}/t/shots.html?scene=${scene}`]);
    await new Promise(res => spawn(process.env.CHROMIUM || 'chromium', args, { stdio: 'ignore' }).on('exit', res));
    try { fs.rmSync(profile, { recursive: true, force: true }); } catch (e) { /* lingering helpers */ }
    console.log(fs.existsSync(file) ? 'screenshot ' + file : 'no screenshot of ' + scene);
  }
  server.close();
}

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  if (shotsDir) return void shots(port);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-chromium-'));
  const chromium = process.env.CHROMIUM || 'chromium';
  const args = chromiumArgs(profile).concat(['--window-size=1400,1000',
    `http://127.0.0.1:${port}/t/harness.html?filter=${encodeURIComponent(filter)}`]);
  const child = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', d => { stderr += d; });
  const stalled = () => finish({ error: 'no test ended for ' + TIMEOUT_MS + ' ms' });
  let timer = setTimeout(stalled, TIMEOUT_MS);
  alive = () => { clearTimeout(timer); timer = setTimeout(stalled, TIMEOUT_MS); };
  child.on('exit', code => finish({ error: 'chromium ended early with ' + code + '\n' + stderr.slice(-3000) }));
  done.then(async r => {
    clearTimeout(timer);
    child.removeAllListeners('exit');
    const exited = new Promise(res => child.once('exit', res));
    child.kill('SIGKILL');
    await exited;
    server.close();
    try { fs.rmSync(profile, { recursive: true, force: true }); } catch (e) { /* chromium's helpers may linger */ }
    if (r.error) {
      console.log('page tests: ' + r.error);
      process.exit(1);
    }
    for (const t of r.results) {
      console.log((t.ok ? 'ok   ' : 'FAIL ') + t.name + (t.ok ? '' : '\n       ' + t.error.replace(/\n/g, '\n       ')));
    }
    const failed = r.results.filter(t => !t.ok).length;
    console.log(`${r.results.length - failed} passed, ${failed} failed`);
    process.exit(failed || !r.results.length ? 1 : 0);
  });
});
