// What the browser tests share: the real daemon, the modem simulator's TCP
// service and morvex-web on loopback, each started here and ended here by
// its pid, and Debian's chromium driven by playwright-core. Every wait has
// a bound.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
export const CHROMIUM = process.env.MORVEX_CHROMIUM || '/usr/bin/chromium';

// The programs under test, named by the build (tests/web/CMakeLists.txt).
export const programs = {
  morvex: process.env.MORVEX_BINARY,
  web: process.env.MORVEX_WEB_BINARY,
  sim: process.env.MORVEX_MODEMSIM_BINARY,
  www: process.env.MORVEX_WEB_WWW,
};

// Without chromium or playwright-core the tests cannot run: a skip (exit 77,
// which CTest reports as skipped), but a failure in CI, where the browser
// tests must run.
export async function browserlibrary() {
  const missing = [];
  if (!fs.existsSync(CHROMIUM)) missing.push(CHROMIUM);
  let playwright = null;
  try {
    playwright = await import(path.join(here, 'node_modules/playwright-core/index.mjs'));
  } catch {
    missing.push('playwright-core (npm ci in tests/web)');
  }
  for (const [name, file] of Object.entries(programs))
    if (!file || !fs.existsSync(file)) missing.push(name + ' (' + file + ')');
  if (missing.length > 0) {
    const text = 'browser tests cannot run: missing ' + missing.join(', ');
    if (process.env.CI === 'true') {
      console.error('FAIL: ' + text);
      process.exit(1);
    }
    console.error('SKIP: ' + text);
    process.exit(77);
  }
  return playwright;
}

export function tempdir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'morvex-web-test-'));
}

export async function freeport() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits until test() is true, at most ms; the last value.
export async function until(test, ms, step = 50) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v || Date.now() >= deadline) return v;
    await sleep(step);
  }
}

// Every process group started here, ended when node ends however it ends
// (an assertion thrown past the stopall, a time limit's signal).
const started = new Set();
function killstarted() {
  for (const pid of started) {
    try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ }
  }
  started.clear();
}
process.on('exit', killstarted);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    killstarted();
    process.exit(1);
  });
}

// The processes a test started, ended by pid at the end.
export class Processes {
  constructor() { this.list = []; }

  start(argv, logfile, env = {}) {
    const out = fs.openSync(logfile, 'a');
    // A process group of its own: the daemon signals its group when it stops.
    const child = spawn(argv[0], argv.slice(1), {
      stdio: ['ignore', out, out], env: { ...process.env, ...env }, detached: true,
    });
    fs.closeSync(out);
    child.logfile = logfile;
    this.list.push(child);
    started.add(child.pid);
    return child;
  }

  // SIGTERM to each process group (a daemon's call processes are in its
  // group), SIGKILL to a group still there after two seconds.
  async stopall() {
    for (const child of [...this.list].reverse()) {
      const alive = () => child.exitCode === null && child.signalCode === null;
      if (alive()) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
        await Promise.race([gone, sleep(2000)]);
      }
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* the group is gone */ }
      started.delete(child.pid);
    }
    // In the sanitizer build a report in any program's output is a failure.
    const reports = [];
    for (const child of this.list) {
      const text = fs.readFileSync(child.logfile, 'utf8');
      const at = text.search(/ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:/);
      if (at >= 0) reports.push(child.spawnargs[0] + ': ' + text.slice(at, at + 2000));
    }
    this.list = [];
    if (reports.length > 0) throw new Error('sanitizer reports:\n' + reports.join('\n'));
  }
}

// A file's text once it matches re (within ms): the match, or null.
export async function waitinfile(file, re, ms) {
  return until(() => {
    try {
      return fs.readFileSync(file, 'utf8').match(re);
    } catch {
      return null;
    }
  }, ms);
}

// The demo's service: the modem simulator on a free TCP port, answering
// keys, with the pages of folder.
export async function startservice(procs, dir, pagesdir, extra = []) {
  const log = path.join(dir, 'service.log');
  procs.start([programs.sim, '--listen', '0', '--bind', '127.0.0.1', '--page', pagesdir, '--keys',
               '--log', log, ...extra], path.join(dir, 'service.out'));
  const m = await waitinfile(log, /listening on [^\s]*:(\d+)/, 10000);
  if (!m) throw new Error('the service did not start: ' + fs.readFileSync(log, 'utf8'));
  return { port: Number(m[1]), log };
}

// The daemon on a free port with an init script and a users file of the
// test's own.
export async function startdaemon(procs, dir, script, users, env = {}) {
  const port = await freeport();
  fs.writeFileSync(path.join(dir, 'init.tcl'), script);
  fs.writeFileSync(path.join(dir, 'users'), users);
  const log = path.join(dir, 'morvex.log');
  procs.start([programs.morvex, '-d', '-p', String(port), '-i', path.join(dir, 'init.tcl'),
               '-u', path.join(dir, 'users'), '-l', path.join(dir, 'acct')], log, env);
  const up = await until(() => new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(false));
  }), 10000, 100);
  if (!up) throw new Error('the daemon did not start: ' + fs.readFileSync(log, 'utf8'));
  return { port, log };
}

// The init script that reaches the TCP service at port.
export function tcpscript(port) {
  return `if {[MorvexOpenTCP 127.0.0.1 ${port} 10] == -1} {
    MorvexSendStatus NOCARRIER
    return -1
}
MorvexSendStatus MODEMCONNECT
return 0
`;
}

export const USERS = '@localhost UNSECURE\n@localhost.localdomain UNSECURE\n@ip6-localhost UNSECURE\ndemo\n';

// morvex-web on a free port for the daemon at daemonport.
export async function startweb(procs, dir, daemonport, extra = []) {
  const log = path.join(dir, 'web.log');
  procs.start([programs.web, '-p', '0', '-c', '127.0.0.1:' + daemonport, '-r', programs.www, '-d',
               ...extra], log);
  const m = await waitinfile(log, /listening on (https?:\/\/[^\s]*\/)/, 10000);
  if (!m) throw new Error('morvex-web did not start: ' + fs.readFileSync(log, 'utf8'));
  return { url: m[1], log };
}

// The demo's pages.
export const EXAMPLES = path.resolve(here, '../../examples/pages');

// A site of the test's own: the service (with pages, the demo's unless
// given, and its extra options), the daemon (script and users, the TCP
// script and USERS unless given) and morvex-web (with web, its extra
// options); fn gets them, and the processes end afterwards whatever happens.
export async function withsite(options, fn) {
  const dir = tempdir();
  const procs = new Processes();
  try {
    const service = await startservice(procs, dir, options.pages || EXAMPLES, options.service || []);
    const script = options.script || tcpscript(service.port);
    const daemon = await startdaemon(procs, dir, script, options.users || USERS);
    const web = await startweb(procs, dir, daemon.port, options.web || []);
    await fn({ dir, service, daemon, web, procs });
  } finally {
    await procs.stopall();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

export async function launch(playwright, extra = []) {
  return playwright.chromium.launch({
    executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', ...extra], timeout: 30000,
  });
}

// A page of the browser at url, with the decoder loaded.
export async function openpage(browser, url, viewport = { width: 1200, height: 700 }) {
  const page = await browser.newPage({ viewport });
  page.setDefaultTimeout(15000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(url);
  await page.waitForSelector('body[data-ready=yes]');
  return page;
}

// The canvas's dots (RGBA, 480 x 240) as a Buffer.
export async function canvasdots(page) {
  const text = await page.evaluate(() => {
    const c = document.getElementById('screen');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
    return btoa(s);
  });
  return Buffer.from(text, 'base64');
}

// The state line once it matches re (or the last one seen).
export async function statewhen(page, re, ms = 15000) {
  let text = '';
  await until(async () => re.test(text = await page.textContent('#state')), ms, 100);
  return text;
}
