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
const examples = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../examples/pages');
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

// The picture morvex-view --png draws of bytes, as RGBA dots (Chromium
// decodes the PNG).
async function viewdots(page, bytes, dir) {
  const file = path.join(dir, 'page.cept');
  const png = path.join(dir, 'page.png');
  fs.writeFileSync(file, bytes);
  execFileSync(VIEW, ['--png', png, file], { timeout: 30000 });
  const url = 'data:image/png;base64,' + fs.readFileSync(png).toString('base64');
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

function differences(a, b) {
  const out = [];
  for (let i = 0; i < a.length && out.length < 5; i += 4)
    if (a.readUInt32BE(i) !== b.readUInt32BE(i)) {
      const dot = i / 4;
      out.push(`(${dot % 480}, ${Math.floor(dot / 480)}) ${a.readUInt32BE(i).toString(16)} != ${b.readUInt32BE(i).toString(16)}`);
    }
  return out;
}

test('the canvas shows the call dot for dot as morvex-view draws the same bytes', async () => {
  assert.ok(VIEW && fs.existsSync(VIEW), 'morvex-view is missing: ' + VIEW);
  const cases = [
    { name: "the demo's first page", page: fs.readFileSync(path.join(examples, '01-welcome.cept')) },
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
