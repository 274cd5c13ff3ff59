// The page on a phone and in small windows: a phone's on-screen keyboard
// sends no usable keydown for letters, only the text it puts into a focused
// field, so the page must have such a field and take what comes into it;
// upright at 390 x 844 nothing may need sideways scrolling; in 1280 x 720
// and 1200 x 700 windows the keypad and the key help stay in the window.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import * as h from './harness.mjs';

const playwright = await h.browserlibrary();
let browser;
before(async () => { browser = await h.launch(playwright); });
after(async () => { await browser.close(); });

// What the service received from call 1, as its log writes it.
function typed(service) {
  return fs.readFileSync(service.log, 'utf8').split('\n')
    .filter((l) => / #1 <- /.test(l)).map((l) => l.replace(/.* #1 <- /, '')).join('');
}

// Elements that reach past the window's right edge.
async function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    for (const e of document.querySelectorAll('body *')) {
      const r = e.getBoundingClientRect();
      if (r.width > 0 && r.right > width + 0.5) out.push((e.id || e.tagName) + ' ' + Math.round(r.right));
    }
    if (document.documentElement.scrollWidth > width) out.push('scrollWidth ' + document.documentElement.scrollWidth);
    return out;
  });
}

test('on a phone the keyboard types into the service, and nothing needs sideways scrolling', async () => {
  await h.withsite({}, async ({ service, web }) => {
    const context = await browser.newContext({
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
    });
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(web.url);
    await page.waitForSelector('body[data-ready=yes]');
    assert.deepEqual(await overflowing(page), []);

    // The name typed on the phone's keyboard (text put into the field,
    // no key events), then a tap on Call.
    await page.tap('#name');
    await page.keyboard.insertText('demo');
    await page.tap('#call');
    assert.match(await h.statewhen(page, /MODEMCONNECT|ended/), /Status: 1 MODEMCONNECT/);
    assert.ok(await h.waitinfile(service.log, /#1 -> page 2/, 10000));

    // A tap on the picture gives a text field the focus: the phone's
    // keyboard comes up for it.
    const box = await page.locator('#screen').boundingBox();
    await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
    assert.equal(await page.evaluate(() => document.activeElement.type), 'text');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'typing');
    const before = await h.canvasdots(page);
    for (const [text, bytes] of [['*1#', '\\x131\\x1c'], ['Kennwort9', 'Kennwort9'], ['ä', '\\x19Ha']]) {
      const want = typed(service) + bytes;
      await page.keyboard.insertText(text);
      await h.until(() => typed(service) === want, 10000);
      assert.equal(typed(service), want, text);
    }
    // The phone's delete key: the field's text is deleted, no key named.
    const want = typed(service) + '\\x08';
    await page.evaluate(() => document.execCommand('delete'));
    await h.until(() => typed(service) === want, 10000);
    assert.equal(typed(service), want);
    assert.ok(await h.until(async () => !(await h.canvasdots(page)).equals(before), 10000), 'the picture did not change');

    // The keypad is there to tap, below the picture.
    await page.tap('#keypad button[data-key="5"]');
    await h.until(() => typed(service).endsWith('5'), 10000);
    assert.ok(typed(service).endsWith('5'));
    assert.deepEqual(await overflowing(page), []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

test('in windows of 1280 x 720 and 1200 x 700 the keypad and the key help are in the window', async () => {
  await h.withsite({}, async ({ web }) => {
    for (const viewport of [{ width: 1280, height: 720 }, { width: 1200, height: 700 }]) {
      const page = await h.openpage(browser, web.url, viewport);
      const name = JSON.stringify(viewport);
      for (const selector of ['#screen', '#keypad', '#help', '#call', '#state', '#square']) {
        const box = await page.locator(selector).boundingBox();
        assert.ok(box, name + ' ' + selector + ' is not shown');
        assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width &&
          box.y + box.height <= viewport.height, name + ' ' + selector + ' ' + JSON.stringify(box));
      }
      assert.deepEqual(await overflowing(page), [], name);
      assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight), true, name);
      await page.close();
    }
  });
});
