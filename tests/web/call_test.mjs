// A call in Chromium through morvex-web, the real daemon and the modem
// simulator's TCP service: what the page shows of the call's course, and
// keys typed on the page reaching the service and changing the page.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import * as h from './harness.mjs';

const playwright = await h.browserlibrary();
let browser;
before(async () => { browser = await h.launch(playwright); });
after(async () => { await browser.close(); });

const withsite = h.withsite;

function lit(dots) {
  let n = 0;
  for (let i = 0; i < dots.length; i += 4) if (dots[i] || dots[i + 1] || dots[i + 2]) ++n;
  return n;
}

test('the demo page appears in colour, and *2# typed on the page brings page 2', async () => {
  await withsite({}, async ({ service, web }) => {
    const page = await h.openpage(browser, web.url + '?user=demo');
    // Loading the page, even with a name in its address, starts no call.
    await h.sleep(500);
    assert.equal(fs.readFileSync(service.log, 'utf8').includes('accepted'), false);
    assert.equal(await page.inputValue('#name'), 'demo');

    await page.click('#call');
    assert.match(await h.statewhen(page, /MODEMCONNECT/), /Status: 1 MODEMCONNECT/);
    // Both demo pages have come (the second is 159 bytes of colour bars).
    assert.ok(await h.waitinfile(service.log, /#1 -> page 2/, 10000));
    let before = null;
    await h.until(async () => lit(before = await h.canvasdots(page)) > 0, 10000);
    assert.ok(lit(before) > 0, 'the page is black');
    const colours = new Set();
    for (let i = 0; i < before.length; i += 4) colours.add(before.readUInt32BE(i));
    assert.ok(colours.size >= 4, 'only ' + colours.size + ' colours on the canvas');

    // A page that differs from what is on the screen: *1# brings page 1.
    await page.locator('#screen').focus();
    await page.keyboard.type('*1#');
    // What the service received from the call, as its log writes it.
    const typed = () => fs.readFileSync(service.log, 'utf8').split('\n')
      .filter((l) => / #1 <- /.test(l)).map((l) => l.replace(/.* #1 <- /, '')).join('');
    await h.until(() => typed() === '\\x131\\x1c', 10000);
    assert.equal(typed(), '\\x131\\x1c');
    assert.ok(await h.until(async () => !(await h.canvasdots(page)).equals(before), 10000),
      'the canvas did not change');

    // The keypad sends the same bytes.
    for (const key of ['*', '2', '#']) await page.click(`#keypad button[data-key="${key}"]`);
    await h.until(() => typed() === '\\x131\\x1c\\x132\\x1c', 10000);
    assert.equal(typed(), '\\x131\\x1c\\x132\\x1c');

    // Letters with marks, cursor keys, Enter: as a decoder sends them. A
    // letter with a mark comes as from a German keyboard, through the
    // browser's own input (playwright knows only a US layout's keys).
    const cdp = await page.context().newCDPSession(page);
    const german = async (key, code) => {
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, text: key, unmodifiedText: key });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code });
    };
    const keys = [
      [() => german('ä', 'Quote'), '\\x19Ha'],
      [() => german('ß', 'Minus'), '\\x19{'],
      [() => page.keyboard.press('ArrowUp'), '\\x0b'],
      [() => page.keyboard.press('ArrowLeft'), '\\x08'],
      [() => page.keyboard.press('Enter'), '\\x1c'],
      [() => page.keyboard.type('Z9'), 'Z9'],
    ];
    let want = typed();
    for (const [press, bytes] of keys) {
      await press();
      want += bytes;
      await h.until(() => typed() === want, 5000);
      assert.equal(typed(), want);
    }

    await page.click('#hangup');
    assert.match(await h.statewhen(page, /ended/), /Call ended: hung up/);
    assert.ok(await h.waitinfile(service.log, /#1 \*\* closed by the caller/, 10000));
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

// The course of a call as the page shows it: status lines, notices, and the
// line that says why the call ended.
test('statuses, notices, refusals and a service that hangs up are shown', async () => {
  const cases = [
    {
      name: 'the daemon refuses the name',
      user: 'stranger', statuses: ['6 NOPERMISSION'], notices: [],
      end: /Call ended: refused: NOPERMISSION \(6\)/,
    },
    {
      name: 'morvex-web refuses a name with a blank',
      user: 'two words', statuses: [], notices: [],
      end: /Call ended: refused name: the user name holds a blank/,
    },
    {
      name: 'morvex-web refuses a name longer than 39 characters',
      user: 'x'.repeat(40), statuses: [], notices: [], maxlength: true,
      end: /Call ended: refused name: the user name is longer than 39 bytes/,
    },
    {
      name: 'the line is busy',
      script: 'MorvexSendStatus BUSY\nreturn -1\n',
      user: 'demo', statuses: ['4 BUSY'], notices: [],
      end: /Call ended: dial failed: BUSY \(4\)/,
    },
    {
      name: 'the script opens no line',
      script: 'MorvexSendStatus MODEMCONNECT\nreturn 0\n',
      user: 'demo', statuses: ['1 MODEMCONNECT'], notices: ['No device !'],
      end: /Call ended: the call has ended/,
    },
    {
      name: 'the service hangs up',
      service: ['--close-after', '2'],
      user: 'demo', statuses: ['1 MODEMCONNECT', '9 HANGUP'], notices: [],
      end: /Call ended: the service hung up/,
    },
    {
      // A notice's letters are Latin-1: the page gets them as UTF-8 and the
      // call goes on (a byte that is not UTF-8 in a text message would make
      // the browser close the session).
      name: 'a notice with Latin-1 letters',
      pages: { '01-notice.cept': Buffer.concat([Buffer.from('\x1f\x2f\x42Grüße aus Köln, café\r\n', 'latin1'),
        Buffer.from([0x1f, 0x2f, 0x42, 0x00]), Buffer.from('\x0cSeite 1', 'latin1')]) },
      service: ['--close-after', '2'],
      user: 'demo', statuses: ['1 MODEMCONNECT', '9 HANGUP'], notices: ['Grüße aus Köln, café'],
      end: /Call ended: the service hung up/,
    },
  ];
  for (const c of cases) {
    let pages;
    if (c.pages) {
      pages = h.tempdir();
      for (const [name, bytes] of Object.entries(c.pages)) fs.writeFileSync(path.join(pages, name), bytes);
    }
    await withsite({ script: c.script, service: c.service, pages }, async ({ web }) => {
      const page = await h.openpage(browser, web.url);
      // The field holds 39 characters; a longer name can only come from
      // elsewhere, so it is put in by the script.
      if (c.maxlength) await page.evaluate((v) => { document.getElementById('name').removeAttribute('maxlength'); }, null);
      await page.fill('#name', c.user);
      await page.click('#call');
      const state = await h.statewhen(page, /Call ended/, 20000);
      assert.match(state, c.end, c.name);
      const shown = async (sel) => (await page.locator(sel + ' li').allTextContents());
      assert.deepEqual(await shown('#statuses'), c.statuses, c.name);
      assert.deepEqual(await shown('#notices'), c.notices, c.name);
      assert.equal(await page.isEnabled('#call'), true, c.name);
      await page.close();
    });
    if (pages) fs.rmSync(pages, { recursive: true, force: true });
  }
});
