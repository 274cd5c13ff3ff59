// morvex-web's figures, beside websockify as the peer for a WebSocket-to-TCP
// bridge (not run in CI; it prints figures and asserts nothing):
//   1. from a key on the page to the changed canvas, in Chromium, through
//      the daemon's 150 ms batching (median and spread of KEYS keys);
//   2. morvex-web's memory (PSS) per session with SESSIONS sessions up;
//   3. CPU per session-hour with SESSIONS sessions receiving at 9600 bit/s,
//      morvex-web and websockify each bridging to the same daemon.
// Run from the build tree's test environment, as bench/web/CMakeLists.txt
// sets it up:  cmake --build build --target web_bench
import fs from 'node:fs';
import path from 'node:path';

import * as h from '../../tests/web/harness.mjs';

const KEYS = Number(process.env.KEYS || 40);
const SESSIONS = Number(process.env.SESSIONS || 50);
const SECONDS = Number(process.env.SECONDS || 60);
const here = path.dirname(new URL(import.meta.url).pathname);
const examples = path.resolve(here, '../../examples/pages');

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}
function percentile(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
}

// user + system CPU seconds of a process and its threads.
function cpuseconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // clock ticks of 10 ms
}
function pss(pid) {
  const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
  return Number(m[1]);
}

// SESSIONS WebSockets to url, each receiving; first is the first message.
async function sessions(url, protocol, first, n, origin) {
  const open = [];
  let bytes = 0;
  for (let i = 0; i < n; ++i) {
    const s = new WebSocket(url, { protocols: protocol ? [protocol] : [], headers: { Origin: origin } });
    s.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => { s.onopen = resolve; s.onerror = reject; });
    s.onmessage = (e) => { bytes += typeof e.data === 'string' ? e.data.length : e.data.byteLength; };
    s.send(first);
    open.push(s);
  }
  return { open, bytes: () => bytes };
}

async function main() {
  if (typeof WebSocket === 'undefined') {
    console.error('run with node --experimental-websocket');
    process.exit(2);
  }
  const playwright = await h.browserlibrary();
  const dir = h.tempdir();
  const procs = new h.Processes();
  try {
    // 1. Key to canvas: the service answers at once (no line rate), the
    // daemon relays it (TCP, transparent: its 150 ms batching applies).
    const one = path.join(dir, 'keys');
    const two = path.join(dir, 'sessions');
    fs.mkdirSync(one);
    fs.mkdirSync(two);
    const quick = await h.startservice(procs, one, examples);
    const quickdaemon = await h.startdaemon(procs, one, h.tcpscript(quick.port), h.USERS);
    const quickweb = await h.startweb(procs, one, quickdaemon.port);
    const browser = await h.launch(playwright);
    const page = await h.openpage(browser, quickweb.url + '?user=demo');
    await page.click('#call');
    await h.statewhen(page, /MODEMCONNECT/);
    await h.waitinfile(quick.log, /#1 -> page 2/, 10000);
    await h.sleep(1000);
    await page.locator('#screen').focus();
    const times = [];
    for (let i = 0; i < KEYS; ++i) {
      // *1# and *2# in turn: each '#' brings the other page.
      await page.keyboard.type('*' + (1 + (i % 2)));
      await h.sleep(300);
      const ms = await page.evaluate(() => new Promise((resolve) => {
        const c = document.getElementById('screen').getContext('2d');
        const before = c.getImageData(0, 0, 480, 240).data;
        const t0 = performance.now();
        const look = () => {
          const now = c.getImageData(0, 0, 480, 240).data;
          for (let j = 0; j < now.length; ++j) if (now[j] !== before[j]) return resolve(performance.now() - t0);
          if (performance.now() - t0 > 3000) return resolve(-1);
          requestAnimationFrame(look);
        };
        document.dispatchEvent(new KeyboardEvent('keydown', { key: '#' }));
        requestAnimationFrame(look);
      }));
      times.push(ms);
      await h.sleep(300);
    }
    const ok = times.filter((t) => t >= 0);
    console.log(`key to changed canvas: median ${median(ok).toFixed(1)} ms, 90th percentile ` +
      `${percentile(ok, 0.9).toFixed(1)} ms, ${ok.length} of ${KEYS} keys seen (the daemon batches for 150 ms)`);
    await browser.close();

    // The service sends its pages again and again at 9600 bit/s.
    const service = await h.startservice(procs, two, examples, ['--pace', '9600', '--repeat']);
    const daemon = await h.startdaemon(procs, two, h.tcpscript(service.port), h.USERS);
    const web = await h.startweb(procs, two, daemon.port, ['-s', String(SESSIONS + 5)]);
    const webproc = procs.list[procs.list.length - 1];

    // 2. and 3. SESSIONS sessions through morvex-web, then through websockify.
    const pss0 = pss(webproc.pid);
    const wsurl = web.url.replace('http://', 'ws://');
    const origin = web.url.replace(/\/$/, '');
    const viaweb = await sessions(wsurl, 'morvex', 'call demo', SESSIONS, origin);
    await h.sleep(5000);
    const pss1 = pss(webproc.pid);
    console.log(`morvex-web PSS: ${pss0} kB idle, ${pss1} kB with ${SESSIONS} sessions: ` +
      `${((pss1 - pss0) / SESSIONS).toFixed(1)} kB per session`);
    const c0 = cpuseconds(webproc.pid);
    const b0 = viaweb.bytes();
    await h.sleep(SECONDS * 1000);
    const c1 = cpuseconds(webproc.pid);
    const b1 = viaweb.bytes();
    const perhour = (c1 - c0) / (SESSIONS * SECONDS / 3600);
    console.log(`morvex-web: ${(c1 - c0).toFixed(2)} s CPU in ${SECONDS} s for ${SESSIONS} sessions, ` +
      `${((b1 - b0) / SECONDS / SESSIONS).toFixed(0)} bytes/s each: ${perhour.toFixed(2)} CPU s per session-hour`);
    for (const s of viaweb.open) s.close();

    const port = await h.freeport();
    const wlog = path.join(dir, 'websockify.log');
    const wsk = procs.start(['websockify', '127.0.0.1:' + port, '127.0.0.1:' + daemon.port], wlog);
    await h.waitinfile(wlog, /proxying from/, 10000);
    await h.sleep(500);
    const name = new Uint8Array([...Buffer.from('demo'), 0]);
    const viawsk = await sessions(`ws://127.0.0.1:${port}/`, 'binary', name, SESSIONS, origin);
    await h.sleep(5000);
    // websockify forks a process per session: its CPU is the whole group's.
    const group = () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
      try { return fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[2] === String(wsk.pid); } catch { return false; }
    }).map(Number);
    const total = () => [wsk.pid, ...group()].reduce((a, p) => { try { return a + cpuseconds(p); } catch { return a; } }, 0);
    const kids = group().length;
    const w0 = total();
    const wb0 = viawsk.bytes();
    await h.sleep(SECONDS * 1000);
    const w1 = total();
    const wb1 = viawsk.bytes();
    console.log(`websockify (${kids} session processes): ${(w1 - w0).toFixed(2)} s CPU in ${SECONDS} s for ${SESSIONS} sessions, ` +
      `${((wb1 - wb0) / SECONDS / SESSIONS).toFixed(0)} bytes/s each: ${((w1 - w0) / (SESSIONS * SECONDS / 3600)).toFixed(2)} CPU s per session-hour`);
    const wpss = [wsk.pid, ...group()].reduce((a, p) => { try { return a + pss(p); } catch { return a; } }, 0);
    console.log(`websockify PSS: ${wpss} kB with ${SESSIONS} sessions`);
    for (const s of viawsk.open) s.close();
  } finally {
    await procs.stopall();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await main();
