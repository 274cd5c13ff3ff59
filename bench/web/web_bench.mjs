// morvex-web's figures, beside websockify as the peer for a WebSocket-to-TCP
// bridge (not run in CI; it prints figures and asserts nothing):
//   1. from a key on the page (a real key press in Chromium) to the first
//      drawing with changed dots, through the daemon's 150 ms batching:
//      median and spread of KEYS keys, the page's share measured by the
//      page itself; then the same again with strace on morvex-web and on
//      the call's process, which splits each key's way by where the time
//      goes (page, browser and kernel, morvex-web, daemon, service);
//   2. morvex-web's memory (PSS) per session with SESSIONS sessions up,
//      over plain WebSockets and over TLS;
//   3. CPU per session-hour with SESSIONS sessions receiving at 9600 bit/s,
//      morvex-web and websockify each bridging to the same daemon, plain
//      and over TLS.
// Run from the build tree's test environment, as bench/web/CMakeLists.txt
// sets it up:  cmake --build build --target web_bench
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import * as h from '../../tests/web/harness.mjs';

const KEYS = Number(process.env.KEYS || 40);
const TRACEDKEYS = Number(process.env.TRACEDKEYS || 20);
const SESSIONS = Number(process.env.SESSIONS || 50);
const SECONDS = Number(process.env.SECONDS || 60);

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.floor(s.length / 2)];
}
function percentile(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
}
const ms = (v) => v.toFixed(1) + ' ms';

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
function childrenof(pid) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1] === String(pid); } catch { return false; }
  }).map(Number);
}

// The TCP sockets of a process: descriptor -> { local, remote } ports.
function sockets(pid) {
  const byinode = new Map();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      byinode.set(f[9], { local: parseInt(f[1].split(':')[1], 16), remote: parseInt(f[2].split(':')[1], 16) });
    }
  }
  const out = new Map();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m && byinode.has(m[1])) out.set(Number(fd), byinode.get(m[1]));
    } catch { /* gone */ }
  }
  return out;
}

// strace on a running process: its reads and writes with the wall clock.
function strace(pid, file) {
  const p = spawn('strace', ['-qq', '-ttt', '-s', '0', '-e', 'trace=read,write,readv,writev,recvfrom,sendto,recvmsg,sendmsg',
    '-e', 'signal=none', '-p', String(pid), '-o', file], { stdio: 'ignore' });
  return p;
}
// The calls strace wrote: { t (ms since the epoch), call, fd, result }.
function syscalls(file) {
  const out = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = line.match(/^(\d+\.\d+) (\w+)\((\d+),.*\)\s+= (-?\d+)/);
    if (m) out.push({ t: Number(m[1]) * 1000, call: m[2], fd: Number(m[3]), result: Number(m[4]) });
  }
  return out;
}
const READS = new Set(['read', 'readv', 'recvfrom', 'recvmsg']);
const WRITES = new Set(['write', 'writev', 'sendto', 'sendmsg']);
function first(calls, kinds, fd, after) {
  return calls.find((c) => kinds.has(c.call) && c.fd === fd && c.result > 0 && c.t >= after);
}
function last(calls, kinds, fd, before) {
  let found;
  for (const c of calls) if (kinds.has(c.call) && c.fd === fd && c.result > 0 && c.t <= before) found = c;
  return found;
}

// Keys on the page: *1 (or *2), then '#', whose answer is the other page.
// Each '#' gives { total, page, trace } (the page's record of the key).
async function pressall(page, count) {
  const out = [];
  for (let i = 0; i < count; ++i) {
    await page.keyboard.type('*' + (1 + (i % 2)));
    await h.sleep(300);
    const before = await page.evaluate(() => window.morvextest.hash());
    await page.evaluate(() => window.morvextest.trace(true));
    await page.keyboard.press('#');
    const trace = [];
    await h.until(async () => {
      trace.push(...await page.evaluate(() => window.morvextest.trace(true)));
      return trace.some((e) => e.kind === 'drawn' && e.picture !== before);
    }, 3000, 20);
    trace.push(...await page.evaluate(() => window.morvextest.trace(false)));
    const key = trace.find((e) => e.kind === 'keydown' && e.key === '#');
    const sent = trace.find((e) => e.kind === 'send' && key && e.t >= key.t);
    const drawn = trace.find((e) => e.kind === 'drawn' && e.picture !== before);
    if (!key || !sent || !drawn) { out.push(null); continue; }
    let message = null;
    for (const e of trace) if (e.kind === 'message' && e.t <= drawn.t) message = e;
    out.push({ total: drawn.t - key.t, page: (sent.t - key.t) + (drawn.t - message.t), key, sent, message, drawn });
    await h.sleep(300);
  }
  return out;
}

async function keystopicture(playwright, dir) {
  const procs = new h.Processes();
  try {
    const service = await h.startservice(procs, dir, h.EXAMPLES);
    const daemon = await h.startdaemon(procs, dir, h.tcpscript(service.port), h.USERS);
    const daemonproc = procs.list[procs.list.length - 1];
    const web = await h.startweb(procs, dir, daemon.port);
    const webproc = procs.list[procs.list.length - 1];
    const webport = Number(web.url.match(/:(\d+)\/$/)[1]);
    const browser = await h.launch(playwright);
    const page = await h.openpage(browser, web.url + '?user=demo');
    await page.click('#call');
    await h.statewhen(page, /MODEMCONNECT/);
    await h.waitinfile(service.log, /#1 -> page 2/, 10000);
    // Nothing blinks in the measurement: every drawing is one of new bytes.
    await page.evaluate(() => window.morvextest.freeze(0));
    await page.locator('#screen').focus();
    await h.sleep(1000);

    const plain = (await pressall(page, KEYS)).filter((k) => k !== null);
    const totals = plain.map((k) => k.total);
    const pages = plain.map((k) => k.page);
    console.log(`key to changed picture: median ${ms(median(totals))}, 90th percentile ${ms(percentile(totals, 0.9))}, ` +
      `${plain.length} of ${KEYS} keys seen; the page's own share (key to send, message to drawn): median ${ms(median(pages))}`);

    // The same with strace on morvex-web and on the call's process.
    const callpid = childrenof(daemonproc.pid).find((p) => {
      try { return [...sockets(p).values()].some((s) => s.remote === service.port); } catch { return false; }
    });
    const websockets = sockets(webproc.pid);
    const pagefd = [...websockets].find(([, s]) => s.local === webport)?.[0];
    const daemonfd = [...websockets].find(([, s]) => s.remote === daemon.port)?.[0];
    const callsockets = callpid ? sockets(callpid) : new Map();
    const clientfd = [...callsockets].find(([, s]) => s.local === daemon.port)?.[0];
    const linefd = [...callsockets].find(([, s]) => s.remote === service.port)?.[0];
    if ([callpid, pagefd, daemonfd, clientfd, linefd].includes(undefined)) {
      console.log('the split: the sockets were not found', { callpid, pagefd, daemonfd, clientfd, linefd });
      await browser.close();
      return;
    }
    const webtrace = path.join(dir, 'web.strace');
    const calltrace = path.join(dir, 'call.strace');
    const tracers = [strace(webproc.pid, webtrace), strace(callpid, calltrace)];
    await h.sleep(1500);
    const traced = (await pressall(page, TRACEDKEYS)).filter((k) => k !== null);
    for (const t of tracers) t.kill('SIGINT');
    await Promise.all(tracers.map((t) => new Promise((resolve) => t.once('exit', resolve))));
    await browser.close();
    const w = syscalls(webtrace);
    const c = syscalls(calltrace);
    const parts = { page: [], browserandkernel: [], web: [], daemon: [], batching: [], service: [], total: [] };
    let skewed = 0;
    for (const k of traced) {
      const t2 = first(w, READS, pagefd, k.sent.t - 1);
      const t3 = t2 && first(w, WRITES, daemonfd, t2.t);
      const t4 = t3 && first(c, READS, clientfd, t3.t);
      const t5 = t4 && first(c, WRITES, linefd, t4.t);
      const t6 = t5 && first(c, READS, linefd, t5.t);
      const t9 = last(w, WRITES, pagefd, k.message.t + 1);
      const t8 = t9 && last(w, READS, daemonfd, t9.t);
      const t7 = t8 && last(c, WRITES, clientfd, t8.t);
      const chain = [k.key.t, k.sent.t, t2?.t, t3?.t, t4?.t, t5?.t, t6?.t, t7?.t, t8?.t, t9?.t, k.message.t, k.drawn.t];
      if (chain.includes(undefined) || chain.some((v, i) => i > 0 && v < chain[i - 1] - 1)) { ++skewed; continue; }
      const [a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11] = chain;
      parts.page.push((a1 - a0) + (a11 - a10));
      parts.browserandkernel.push((a2 - a1) + (a4 - a3) + (a8 - a7) + (a10 - a9));
      parts.web.push((a3 - a2) + (a9 - a8));
      parts.daemon.push((a5 - a4) + (a7 - a6));
      parts.service.push(a6 - a5);
      parts.total.push(a11 - a0);
    }
    console.log(`the split, with strace on morvex-web and the call's process (${parts.total.length} of ${TRACEDKEYS} keys` +
      (skewed ? `, ${skewed} left out: a step not found or out of order` : '') + '), medians:');
    console.log(`  page ${ms(median(parts.page))} | browser and kernel ${ms(median(parts.browserandkernel))} | ` +
      `morvex-web ${ms(median(parts.web))} | daemon ${ms(median(parts.daemon))} | service ${ms(median(parts.service))} | ` +
      `whole ${ms(median(parts.total))}`);
  } finally {
    await procs.stopall();
  }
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

// Memory and CPU of SESSIONS sessions through morvex-web and websockify,
// plain or over TLS (tls: { cert, key }).
async function bridges(dir, tls) {
  const label = tls ? 'TLS' : 'plain';
  const procs = new h.Processes();
  try {
    // The service sends its pages again and again at 9600 bit/s.
    const service = await h.startservice(procs, dir, h.EXAMPLES, ['--pace', '9600', '--repeat']);
    const daemon = await h.startdaemon(procs, dir, h.tcpscript(service.port), h.USERS);
    const tlsargs = tls ? ['-C', tls.cert, '-K', tls.key] : [];
    const web = await h.startweb(procs, dir, daemon.port, ['-s', String(SESSIONS + 5), '-S', String(SESSIONS + 5), ...tlsargs]);
    const webproc = procs.list[procs.list.length - 1];

    const pss0 = pss(webproc.pid);
    const wsurl = web.url.replace(/^http/, 'ws');
    const origin = web.url.replace(/\/$/, '');
    const viaweb = await sessions(wsurl, 'morvex', 'call demo', SESSIONS, origin);
    await h.sleep(5000);
    const pss1 = pss(webproc.pid);
    console.log(`morvex-web (${label}) PSS: ${pss0} kB idle, ${pss1} kB with ${SESSIONS} sessions: ` +
      `${((pss1 - pss0) / SESSIONS).toFixed(1)} kB per session`);
    const c0 = cpuseconds(webproc.pid);
    const b0 = viaweb.bytes();
    await h.sleep(SECONDS * 1000);
    const c1 = cpuseconds(webproc.pid);
    const b1 = viaweb.bytes();
    console.log(`morvex-web (${label}): ${(c1 - c0).toFixed(2)} s CPU in ${SECONDS} s for ${SESSIONS} sessions, ` +
      `${((b1 - b0) / SECONDS / SESSIONS).toFixed(0)} bytes/s each: ` +
      `${((c1 - c0) / (SESSIONS * SECONDS / 3600)).toFixed(2)} CPU s per session-hour`);
    for (const s of viaweb.open) s.close();

    const port = await h.freeport();
    const wlog = path.join(dir, 'websockify.log');
    const wargs = tls ? ['--cert', tls.cert, '--key', tls.key, '--ssl-only'] : [];
    const wsk = procs.start(['websockify', ...wargs, '127.0.0.1:' + port, '127.0.0.1:' + daemon.port], wlog);
    await h.waitinfile(wlog, /proxying from/, 10000);
    await h.sleep(500);
    const name = new Uint8Array([...Buffer.from('demo'), 0]);
    const viawsk = await sessions(`${tls ? 'wss' : 'ws'}://127.0.0.1:${port}/`, 'binary', name, SESSIONS, origin);
    await h.sleep(5000);
    // websockify forks a process per session: its CPU is the whole group's.
    const all = () => [wsk.pid, ...childrenof(wsk.pid)];
    const total = () => all().reduce((a, p) => { try { return a + cpuseconds(p); } catch { return a; } }, 0);
    const kids = childrenof(wsk.pid).length;
    const w0 = total();
    const wb0 = viawsk.bytes();
    await h.sleep(SECONDS * 1000);
    const w1 = total();
    const wb1 = viawsk.bytes();
    console.log(`websockify (${label}, ${kids} session processes): ${(w1 - w0).toFixed(2)} s CPU in ${SECONDS} s for ` +
      `${SESSIONS} sessions, ${((wb1 - wb0) / SECONDS / SESSIONS).toFixed(0)} bytes/s each: ` +
      `${((w1 - w0) / (SESSIONS * SECONDS / 3600)).toFixed(2)} CPU s per session-hour`);
    const wpss = all().reduce((a, p) => { try { return a + pss(p); } catch { return a; } }, 0);
    console.log(`websockify (${label}) PSS: ${wpss} kB with ${SESSIONS} sessions`);
    for (const s of viawsk.open) s.close();
  } finally {
    await procs.stopall();
  }
}

async function main() {
  if (typeof WebSocket === 'undefined') {
    console.error('run with node --experimental-websocket');
    process.exit(2);
  }
  const playwright = await h.browserlibrary();
  const dir = h.tempdir();
  try {
    const part = (name) => {
      const d = path.join(dir, name);
      fs.mkdirSync(d);
      return d;
    };
    await keystopicture(playwright, part('keys'));
    await bridges(part('plain'), null);
    // A certificate of the benchmark's own, which its clients take as it is.
    const cert = path.join(dir, 'cert.pem');
    const key = path.join(dir, 'key.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-subj', '/CN=127.0.0.1', '-days', '2', '-keyout', key, '-out', cert], { stdio: 'ignore' });
    process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
    await bridges(part('tls'), { cert, key });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await main();
