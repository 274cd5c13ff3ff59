// The README's picture of the page: the demo (the daemon, the simulated
// service answering keys, morvex-web) brought up as the tests do, one call
// from Chromium in a 1280 x 720 window, *1# typed, and a screenshot of the
// window to OUT.png.
//   node tests/web/picture.mjs OUT.png   (with the tests' environment:
//   cmake --build build --target web_picture)
import fs from 'node:fs';
import path from 'node:path';

import * as h from './harness.mjs';

const out = path.resolve(process.argv[2] || 'web-page.png');
const playwright = await h.browserlibrary();
const dir = h.tempdir();
const procs = new h.Processes();
try {
  const service = await h.startservice(procs, dir, h.EXAMPLES);
  const daemon = await h.startdaemon(procs, dir, h.tcpscript(service.port), h.USERS);
  const web = await h.startweb(procs, dir, daemon.port);
  const browser = await h.launch(playwright);
  const page = await h.openpage(browser, web.url + '?user=demo', { width: 1280, height: 720 });
  await page.click('#call');
  await h.statewhen(page, /MODEMCONNECT/);
  await h.waitinfile(service.log, /#1 -> page 2/, 10000);
  await page.locator('#screen').focus();
  await page.keyboard.type('*1#');
  await h.waitinfile(service.log, /\\x1c/, 10000);
  // The answer drawn (the picture still for a moment), the cursor shown.
  await h.until(async () => { const a = await h.canvasdots(page); await h.sleep(500); return a.equals(await h.canvasdots(page)); }, 10000);
  await page.evaluate(() => window.morvextest.freeze(0));
  await page.screenshot({ path: out });
  await browser.close();
  console.log('wrote ' + out);
} finally {
  await procs.stopall();
  fs.rmSync(dir, { recursive: true, force: true });
}
