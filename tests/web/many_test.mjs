// Twenty browser pages at once, each with its own call through morvex-web
// and the daemon to the TCP service (which, unlike a modem, takes them all).
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import * as h from './harness.mjs';

const playwright = await h.browserlibrary();
const PAGES = 20;
let browser;
before(async () => { browser = await h.launch(playwright); });
after(async () => { await browser.close(); });

test('twenty pages open at once each get their call and their page', async () => {
  // Every page comes from 127.0.0.1: the limit per address lets them all in.
  await h.withsite({ service: ['--pace', '9600'], web: ['-S', String(PAGES)] }, async ({ service, web }) => {
    const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
    const pages = await Promise.all(Array.from({ length: PAGES }, async () => {
      const p = await context.newPage();
      p.setDefaultTimeout(60000);
      await p.goto(web.url + '?user=demo');
      await p.waitForSelector('body[data-ready=yes]');
      return p;
    }));
    await Promise.all(pages.map((p) => p.click('#call')));
    const states = await Promise.all(pages.map((p) => h.statewhen(p, /MODEMCONNECT|ended/, 60000)));
    assert.deepEqual(states, Array(PAGES).fill('Status: 1 MODEMCONNECT'));
    // Every call got both demo pages from its own service connection ...
    const log = () => fs.readFileSync(service.log, 'utf8');
    await h.until(() => (log().match(/ -> page 2 /g) || []).length === PAGES, 30000, 200);
    assert.equal((log().match(/\*\* accepted/g) || []).length, PAGES);
    assert.equal((log().match(/ -> page 2 /g) || []).length, PAGES);
    // ... and shows the same picture once the bytes are in: the picture a
    // page without a call draws of both pages.
    const alone = await context.newPage();
    await alone.goto(web.url);
    await alone.waitForSelector('body[data-ready=yes]');
    const want = Buffer.from(await alone.evaluate((bytes) => {
      const d = window.morvextest.picture(new Uint8Array(bytes));
      let s = '';
      for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
      return btoa(s);
    }, [...Buffer.concat(fs.readdirSync(h.EXAMPLES).sort().map((f) => fs.readFileSync(path.join(h.EXAMPLES, f))))]),
    'base64');
    await alone.close();
    assert.ok(want.some((v, i) => i % 4 !== 3 && v !== 0), 'the picture of the pages is black');
    let pictures = [];
    await h.until(async () => {
      pictures = await Promise.all(pages.map((p) => h.canvasdots(p)));
      return pictures.every((dots) => dots.equals(want));
    }, 30000, 200);
    for (const [i, dots] of pictures.entries()) assert.ok(dots.equals(want), 'page ' + i + ' does not show the pages');
    // Each page's keys reach its own connection alone.
    await pages[7].locator('#screen').focus();
    await pages[7].keyboard.type('x');
    const typed = await h.waitinfile(service.log, /#(\d+) <- x/, 10000);
    assert.ok(typed);
    assert.equal((log().match(/ <- /g) || []).length, 1);
    await context.close();
  });
});
