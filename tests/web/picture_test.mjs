// The canvas dot for dot: what the page draws of a call's bytes in Chromium
// (the decoder as WebAssembly) equals what morvex-view --png draws of the
// same bytes (the decoder built for this machine). The demo's pages, and a
// page of this test's own with the parts of a picture most easily drawn
// wrong.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import * as h from './harness.mjs';

const playwright = await h.browserlibrary();
const VIEW = process.env.MORVEX_VIEW_BINARY;
let browser;
before(async () => { browser = await h.launch(playwright); });
after(async () => { await browser.close(); });

// Bytes as make-pages writes them: b(0x1f, 0x2f, ...) and t('text').
const b = (...codes) => Buffer.from(codes);
const t = (text) => Buffer.from(text, 'latin1');
const at = (row, column) => b(0x1f, 0x40 + row, 0x40 + column);

// A page in parallel mode: G1 mosaics contiguous and separated, G1's
// smooth shapes and G3, characters the service defines in two, four and
// sixteen colours, double size, a redefined colour, rows with a
// transparent, a coloured and the screen's background. Nothing flashes.
function ownpage() {
  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  return Buffer.concat([
    b(0x1f, 0x2f, 0x42, 0x0c),
    // The screen background dark blue (table 1, entry 4).
    b(0x9b, 0x31, 0x40), b(0x1b, 0x23, 0x20, 0x54), b(0x9b, 0x30, 0x40),
    // Colour 16 (table 2, entry 0) redefined as orange: R 15, G 8, B 0.
    b(0x1f, 0x26, 0x20, 0x1f, 0x26, 0x31, 0x36, 0x74, 0x64),
    // DRCS: 12 x 10 two colours at 21 (a frame), four colours at 23, a
    // 6 x 10 sixteen-colour one at 27 under a header of its own (the
    // cursor address after them ends the definitions).
    b(0x1f, 0x23, 0x20, 0x28, 0x20, 0x40, 0x47, 0x41),
    b(0x1f, 0x23, 0x21, 0x30, 0x7f, 0x7f, 0x60, 0x41, 0x27, 0x7f, 0x7f),
    b(0x1f, 0x23, 0x20, 0x47, 0x42),
    b(0x1f, 0x23, 0x23, 0x30, 0x7f, 0x40, 0x2e, 0x31, 0x40, 0x7f, 0x2e),
    b(0x1f, 0x26, 0x20, 0x22, 0x20, 0x35, 0x40, 0x1f, 0x26, 0x30, 0x40, 0x41, 0x44, 0x46),
    b(0x1f, 0x23, 0x20, 0x4b, 0x44),
    b(0x1f, 0x23, 0x27, 0x30, 0x7f, 0x2e, 0x31, 0x40, 0x2e, 0x32, 0x7f, 0x40, 0x2e, 0x33, 0x40, 0x7f, 0x2e),
    at(1, 1), b(0x87), t('G1 '), b(0x0e, 0x82), b(...range(0x21, 0x3f)), b(0x5f, 0x0f),
    at(2, 1), b(0x87), t('G1 '), b(0x0e, 0x83), b(...range(0x40, 0x5e)), b(0x0f),
    at(3, 1), b(0x87), t('sep'), b(0x9a, 0x0e, 0x86), b(...range(0x21, 0x3f)), b(0x0f, 0x99),
    at(4, 1), b(0x87), t('G3 '), b(0x1b, 0x6f, 0x85), b(...range(0x40, 0x5e)), b(0x0f),
    at(5, 1), b(0x87), t('G3 '), b(0x1b, 0x6f, 0x81, 0x92), b(...range(0x60, 0x7d)), b(0x0f, 0x9e),
    at(7, 1), b(0x87), t('DRCS '), b(0x1b, 0x28, 0x20, 0x40, 0x21, 0x20, 0x23, 0x20, 0x27, 0x1b, 0x28, 0x40),
    at(10, 2), b(0x83, 0x8f), t('Big'), b(0x8c, 0x87), t(' and normal'),
    at(12, 1), b(0x9b, 0x32, 0x40, 0x90, 0x87), t(' colour 16, redefined '), b(0x9b, 0x30, 0x40, 0x9e),
    at(14, 1), b(0x1b, 0x23, 0x21, 0x5e), t('a row with a transparent background'),
    at(15, 1), b(0x1b, 0x23, 0x21, 0x51), t('a red row'), b(0x94), t(' blue behind these'), b(0x9e),
    at(16, 1), t('on the screen background, '), b(0x19, 0x48), t('a '), b(0x19, 0x7b),
    at(24, 1), b(0x86), t('end of the test page'),
  ]);
}

// The dots of a PNG (RGBA, as Chromium decodes it): width, height, dots.
async function pngdots(page, png) {
  const url = 'data:image/png;base64,' + png.toString('base64');
  const text = await page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
    return [c.width, c.height, btoa(s)];
  }, url);
  return { width: text[0], height: text[1], dots: Buffer.from(text[2], 'base64') };
}

// The picture morvex-view --png draws of bytes (with its options: a phase,
// the screen's proportions, a scale), as RGBA dots.
async function viewdots(page, bytes, dir, options = []) {
  const file = path.join(dir, 'page.cept');
  const png = path.join(dir, 'page.png');
  fs.writeFileSync(file, bytes);
  execFileSync(VIEW, ['--png', png, ...options, file], { timeout: 30000 });
  return pngdots(page, fs.readFileSync(png));
}

function differences(a, b, width = 480) {
  const out = [];
  if (a.length !== b.length) return [`${a.length} bytes != ${b.length} bytes`];
  for (let i = 0; i < a.length && out.length < 5; i += 4)
    if (a.readUInt32BE(i) !== b.readUInt32BE(i)) {
      const dot = i / 4;
      out.push(`(${dot % width}, ${Math.floor(dot / width)}) ${a.readUInt32BE(i).toString(16)} != ${b.readUInt32BE(i).toString(16)}`);
    }
  return out;
}

test('the canvas shows the call dot for dot as morvex-view draws the same bytes', async () => {
  assert.ok(VIEW && fs.existsSync(VIEW), 'morvex-view is missing: ' + VIEW);
  const cases = [
    { name: "the demo's first page", page: fs.readFileSync(path.join(h.EXAMPLES, '01-welcome.cept')) },
    { name: 'the test page', page: ownpage() },
  ];
  for (const c of cases) {
    const dir = h.tempdir();
    const procs = new h.Processes();
    try {
      const pages = path.join(dir, 'pages');
      fs.mkdirSync(pages);
      fs.writeFileSync(path.join(pages, '01.cept'), c.page);
      const service = await h.startservice(procs, dir, pages);
      const daemon = await h.startdaemon(procs, dir, h.tcpscript(service.port), h.USERS);
      const web = await h.startweb(procs, dir, daemon.port);
      const page = await h.openpage(browser, web.url + '?user=demo');
      await page.click('#call');
      await h.statewhen(page, /MODEMCONNECT/);
      // Whatever blinks, as morvex-view draws it by default.
      await page.evaluate(() => window.morvextest.freeze(0));
      const want = await viewdots(page, c.page, dir);
      assert.equal(want.width, 480, c.name);
      assert.equal(want.height, 240, c.name);
      let got = null;
      await h.until(async () => (got = await h.canvasdots(page)).equals(want.dots), 10000, 200);
      assert.deepEqual(differences(got, want.dots), [], c.name);
      // Not a black screen on both sides.
      const colours = new Set();
      for (let i = 0; i < got.length; i += 4) colours.add(got.readUInt32BE(i));
      assert.ok(colours.size >= 6, c.name + ': ' + colours.size + ' colours');
      await page.close();
    } finally {
      await procs.stopall();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});

// A service's login page of this test's own: the prompt with the cursor
// on at the input field, and text in each flash mode (a mode from its
// sequence to the row's end).
function flashpage() {
  return Buffer.concat([
    b(0x0c, 0x14),
    at(2, 3), b(0x83), t('Bildschirmtext'),
    at(4, 3), b(0x88), t('plain flash'),
    at(5, 3), b(0x9b, 0x30, 0x41), t('inverted flash'),
    at(6, 3), b(0x81, 0x9b, 0x31, 0x41), t('between tables'),
    at(7, 3), b(0x9b, 0x32, 0x41), t('fast 1'),
    at(8, 3), b(0x9b, 0x33, 0x41), t('fast 2'),
    at(9, 3), b(0x9b, 0x34, 0x41), t('fast 3'),
    at(10, 3), b(0x9b, 0x35, 0x41), t('running right'),
    at(12, 3), b(0x87), t('Teilnehmer      :'),
    // The cursor on, where the name goes.
    at(12, 21), b(0x11),
  ]);
}

// The canvas frozen at the start of each phase against morvex-view --phase.
const PHASESTART = [0, 167, 334, 500, 667, 834];

test('the cursor and flashing text are drawn as morvex-view draws them, phase by phase', async () => {
  const dir = h.tempdir();
  const pages = path.join(dir, 'pages');
  fs.mkdirSync(pages);
  const bytes = flashpage();
  fs.writeFileSync(path.join(pages, '01.cept'), bytes);
  await h.withsite({ pages }, async ({ web }) => {
    const page = await h.openpage(browser, web.url + '?user=demo');
    await page.click('#call');
    await h.statewhen(page, /MODEMCONNECT/);
    // The page's bytes are in once the canvas shows the frame's mosaics.
    const shown = [];
    for (const [phase, ms] of PHASESTART.entries()) {
      const want = await viewdots(page, bytes, dir, ['--phase', String(phase)]);
      let got = null;
      await h.until(async () => {
        await page.evaluate((t) => window.morvextest.freeze(t), ms);
        return (got = await h.canvasdots(page)).equals(want.dots);
      }, 10000, 200);
      assert.deepEqual(differences(got, want.dots), [], 'phase ' + phase);
      shown.push(got);
    }
    // Something does blink: the cursor and plain flash are on in phase 0
    // and off in phase 3; the fast modes differ between phases 0, 1 and 2.
    assert.equal(shown[0].equals(shown[3]), false, 'phases 0 and 3 look alike');
    assert.equal(shown[0].equals(shown[1]), false, 'phases 0 and 1 look alike');
    // The cursor's cell (row 12, column 21: dots 240..251 across, 110..119
    // down) is a block in phase 0 and dark in phase 3.
    const lit = (dots) => {
      let n = 0;
      for (let y = 110; y < 120; ++y) for (let x = 240; x < 252; ++x) {
        const i = (y * 480 + x) * 4;
        if (dots[i] || dots[i + 1] || dots[i + 2]) ++n;
      }
      return n;
    };
    assert.equal(lit(shown[0]), 120, 'no cursor in phase 0: ' + lit(shown[0]) + ' dots lit');
    assert.equal(lit(shown[3]), 0, 'a cursor in phase 3');
    await page.close();
  });
  fs.rmSync(dir, { recursive: true, force: true });
});

test('the page redraws when the picture changes or a phase turns, and not otherwise', async () => {
  const dir = h.tempdir();
  const pages = path.join(dir, 'pages');
  fs.mkdirSync(pages);
  // Both pages come at once; *1# brings the first again.
  fs.writeFileSync(path.join(pages, '01.cept'), flashpage());
  fs.writeFileSync(path.join(pages, '02.cept'), Buffer.concat([b(0x0c, 0x14), at(2, 3), t('nothing moves')]));
  await h.withsite({ pages }, async ({ service, web }) => {
    const page = await h.openpage(browser, web.url + '?user=demo');
    await page.click('#call');
    await h.statewhen(page, /MODEMCONNECT/);
    assert.ok(await h.waitinfile(service.log, /#1 -> page 2/, 10000));
    const drawn = () => page.evaluate(() => window.morvextest.drawn());
    // Nothing on the screen moves: no drawing while nothing comes.
    await h.until(async () => { const n = await drawn(); await h.sleep(300); return n === await drawn(); }, 10000);
    const still = await drawn();
    await h.sleep(1500);
    assert.equal(await drawn(), still, 'the page drew a picture that cannot have changed');
    // Flashing text comes: the page draws at each turn of its phase.
    await page.locator('#screen').focus();
    await page.keyboard.type('*1#');
    const before = await drawn();
    assert.ok(await h.until(async () => (await drawn()) >= before + 6, 10000),
      'the page did not redraw as the phases turned: ' + (await drawn() - before) + ' drawings');
    await page.close();
  });
  fs.rmSync(dir, { recursive: true, force: true });
});

// The canvas as the window shows it, device pixel for device pixel.
async function shown(page) {
  return pngdots(page, await page.locator('#screen').screenshot({ animations: 'disabled', scale: 'device' }));
}

test('the picture has the decoder proportions in whole device pixels where they fit, else keeps them; square dots on request', async () => {
  const dir = h.tempdir();
  const bytes = fs.readFileSync(path.join(h.EXAMPLES, '01-welcome.cept'));
  await h.withsite({}, async ({ web }) => {
    const cases = [
      // 3 x 4 device pixels a dot: 1440 x 960 fits the window.
      { viewport: { width: 1800, height: 1200 }, ratio: 1, box: [1440, 960], view: ['--screen'] },
      // The same in a window of half as many CSS pixels at twice the density.
      { viewport: { width: 1280, height: 720 }, ratio: 2, box: [720, 480], view: ['--screen'] },
      // Square dots, two device pixels each.
      { viewport: { width: 1280, height: 720 }, ratio: 1, square: true, box: [960, 480], view: ['--scale', '2'] },
      // A phone upright: square dots, two device pixels each at a density of 3.
      { viewport: { width: 390, height: 844 }, ratio: 3, square: true, box: [320, 160], view: ['--scale', '2'] },
    ];
    for (const c of cases) {
      const context = await browser.newContext({ viewport: c.viewport, deviceScaleFactor: c.ratio });
      const page = await context.newPage();
      await page.goto(web.url);
      await page.waitForSelector('body[data-ready=yes]');
      if (c.square) await page.check('#square');
      await page.evaluate((bytes) => {
        window.morvextest.picture(new Uint8Array(bytes));
        window.morvextest.freeze(0);
      }, [...bytes]);
      const name = JSON.stringify(c);
      const box = await page.locator('#screen').boundingBox();
      assert.deepEqual([box.width, box.height], c.box, name);
      assert.equal(await page.evaluate(() => document.getElementById('screen').dataset.whole), 'yes', name);
      const want = await viewdots(page, bytes, dir, ['--phase', '0', ...c.view]);
      const got = await shown(page);
      assert.deepEqual([got.width, got.height], [want.width, want.height], name);
      assert.deepEqual(differences(got.dots, want.dots, want.width), [], name);
      await context.close();
    }

    // Where no whole number fits, the proportions stay (1440 : 960) at the
    // largest size the window takes, the dots nearest-neighbour.
    for (const viewport of [{ width: 1280, height: 720 }, { width: 1200, height: 700 }, { width: 390, height: 844 }]) {
      const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
      const page = await context.newPage();
      await page.goto(web.url);
      await page.waitForSelector('body[data-ready=yes]');
      const box = await page.locator('#screen').boundingBox();
      const name = JSON.stringify(viewport);
      assert.equal(await page.evaluate(() => document.getElementById('screen').dataset.whole), 'no', name);
      assert.ok(Math.abs(box.width / box.height - 1.5) < 0.01, name + ': ' + box.width + ' x ' + box.height);
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height, name);
      assert.ok(box.width >= viewport.width * 0.6 || box.height >= viewport.height * 0.6, name + ': the picture is small');
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('screen')).imageRendering),
        'pixelated', name);
      await context.close();
    }
  });
  fs.rmSync(dir, { recursive: true, force: true });
});
