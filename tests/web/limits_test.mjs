// Who gets in and how much: origins, the session count, the size of a
// message from the page, the call and idle limits, and the proxy's header
// that replaces typed names. Each through Chromium against the real daemon.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import * as h from './harness.mjs';

const playwright = await h.browserlibrary();
let browser;
before(async () => { browser = await h.launch(playwright); });
after(async () => { await browser.close(); });

// The demo's site with morvex-web's extra options.
const withsite = (webargs, fn) => h.withsite({ web: webargs }, fn);

async function callas(page, name) {
  await page.fill('#name', name);
  await page.click('#call');
}

test('a page from an origin not allowed gets no session', async () => {
  await withsite(['-o', 'http://localhost:1'], async ({ service, web }) => {
    // The page itself is served; its WebSocket is refused at the handshake.
    const page = await h.openpage(browser, web.url);
    await callas(page, 'demo');
    assert.match(await h.statewhen(page, /Call ended/), /the server closed the session/);
    assert.ok(await h.waitinfile(web.log, /refused a session from origin "http:\/\/127\.0\.0\.1:\d+"/, 5000));
    assert.equal(fs.readFileSync(service.log, 'utf8').includes('accepted'), false);
    await page.close();
  });
  // The allowed origin, given as the public address, gets in.
  await withsite([], async ({ web }) => {
    const page = await h.openpage(browser, web.url);
    await callas(page, 'demo');
    assert.match(await h.statewhen(page, /MODEMCONNECT/), /MODEMCONNECT/);
    await page.close();
  });
});

test('the session past the limit is told so and makes no call', async () => {
  await withsite(['-s', '2'], async ({ service, web }) => {
    const pages = [];
    for (let i = 0; i < 3; ++i) pages.push(await h.openpage(browser, web.url));
    for (const p of pages.slice(0, 2)) {
      await callas(p, 'demo');
      assert.match(await h.statewhen(p, /MODEMCONNECT/), /MODEMCONNECT/);
    }
    await callas(pages[2], 'demo');
    assert.match(await h.statewhen(pages[2], /Call ended/),
      /busy: 2 sessions at once are the limit/);
    assert.ok(await h.waitinfile(service.log, /#2 \*\* accepted/, 5000));
    assert.equal(/#3 \*\* accepted/.test(fs.readFileSync(service.log, 'utf8')), false);
    // A session that ends makes room, once it has closed.
    const closed = () => (fs.readFileSync(web.log, 'utf8').match(/session \S+: closed/g) || []).length;
    const before = closed();
    await pages[0].click('#hangup');
    await h.statewhen(pages[0], /Call ended/);
    assert.ok(await h.until(() => closed() > before, 10000), 'the session did not close');
    await callas(pages[2], 'demo');
    assert.match(await h.statewhen(pages[2], /MODEMCONNECT/), /MODEMCONNECT/);
    for (const p of pages) await p.close();
  });
});

test('a message larger than the bound closes its session; one within it does not', async () => {
  await withsite([], async ({ web }) => {
    const page = await h.openpage(browser, web.url);
    const closes = await page.evaluate(async () => {
      // A WebSocket of the page's own, as a hostile script on it would make.
      const trial = (size) => new Promise((resolve) => {
        const s = new WebSocket('ws://' + location.host + '/', 'morvex');
        s.binaryType = 'arraybuffer';
        s.onopen = () => {
          s.send('call demo');
          s.send(new Uint8Array(size));
          setTimeout(() => { s.close(); }, 1500);
        };
        s.onclose = (e) => resolve(e.code);
      });
      return [await trial(1024), await trial(1025), await trial(60000), await trial(1000000)];
    });
    // 1005: closed by the page itself (no code); 1009: too large; 1006: the
    // connection dropped at once, a message far over the bound not read.
    assert.deepEqual(closes, [1005, 1009, 1009, 1006]);
    assert.ok(await h.waitinfile(web.log, /a message of more than 1024 bytes/, 5000));
    await page.close();
  });
});

test('the call and idle limits end a call and say so', async () => {
  const cases = [
    { args: ['-t', '2'], keys: true, end: /call time limit reached \(2 s\)/ },
    { args: ['-i', '2'], keys: false, end: /no key for 2 s: idle limit reached/ },
  ];
  for (const c of cases) {
    await withsite(c.args, async ({ service, web }) => {
      const page = await h.openpage(browser, web.url);
      await callas(page, 'demo');
      await h.statewhen(page, /MODEMCONNECT/);
      const t0 = Date.now();
      // Keys keep an idle limit away, not the call limit.
      const typing = c.keys ? setInterval(() => page.keyboard.type('a').catch(() => {}), 300) : null;
      await page.locator('#screen').focus();
      const state = await h.statewhen(page, /Call ended/, 10000);
      if (typing) clearInterval(typing);
      assert.match(state, c.end);
      assert.ok(Date.now() - t0 < 6000, 'the limit came late');
      assert.ok(await h.waitinfile(service.log, /#1 \*\* closed by the caller/, 5000));
      await page.close();
    });
  }
});

test('with a proxy header the header names the caller and a typed name counts for nothing', async () => {
  await withsite(['-H', 'X-Remote-User'], async ({ daemon, web }) => {
    const context = await browser.newContext({ extraHTTPHeaders: { 'X-Remote-User': 'demo' } });
    const page = await context.newPage();
    await page.goto(web.url);
    await page.waitForSelector('body[data-ready=yes]');
    await callas(page, 'intruder');
    assert.match(await h.statewhen(page, /MODEMCONNECT/), /MODEMCONNECT/);
    assert.ok(await h.waitinfile(daemon.log, /demo@\S+ - accepted/, 5000));
    assert.equal(/intruder/.test(fs.readFileSync(daemon.log, 'utf8')), false);
    assert.equal(await page.isHidden('#namelabel'), true);
    await context.close();

    // Without the header there is no session at all.
    const bare = await h.openpage(browser, web.url);
    await callas(bare, 'demo');
    assert.match(await h.statewhen(bare, /Call ended/), /the server closed the session/);
    assert.ok(await h.waitinfile(web.log, /refused a session without the header X-Remote-User/, 5000));
    await bare.close();
  });
});
