// HTTPS in Chromium: morvex-web with a certificate of the test's own, which
// the browser trusts by its key alone (as a site's own CA would make it
// trusted), serves the page and its session over TLS; plain HTTP on the
// port gets nothing; the origins allowed are the https ones.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import * as h from './harness.mjs';

const playwright = await h.browserlibrary();
const certs = h.tempdir();
const cert = path.join(certs, 'cert.pem');
const key = path.join(certs, 'key.pem');
try {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost', '-days', '2',
    '-keyout', key, '-out', cert], { stdio: 'pipe' });
} catch (e) {
  const text = 'browser tests cannot run: openssl made no certificate: ' + e.message;
  if (process.env.CI === 'true') { console.error('FAIL: ' + text); process.exit(1); }
  console.error('SKIP: ' + text);
  process.exit(77);
}
// The hash of the certificate's public key, which Chromium is told to trust.
const spki = execFileSync('sh', ['-c',
  `openssl x509 -in '${cert}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`,
]).toString().trim();

let browser;
before(async () => { browser = await h.launch(playwright, ['--ignore-certificate-errors-spki-list=' + spki]); });
after(async () => {
  await browser.close();
  fs.rmSync(certs, { recursive: true, force: true });
});

// The demo's site with morvex-web's extra options.
const withsite = (webargs, fn) => h.withsite({ web: ['-C', cert, '-K', key, ...webargs] }, fn);

test('over HTTPS the page calls, draws and takes keys; plain HTTP gets nothing', async () => {
  await withsite([], async ({ service, web }) => {
    assert.match(web.url, /^https:\/\/127\.0\.0\.1:\d+\/$/);
    const page = await h.openpage(browser, web.url + '?user=demo');
    assert.equal(await page.evaluate(() => location.protocol), 'https:');
    await page.click('#call');
    assert.match(await h.statewhen(page, /MODEMCONNECT|ended/), /Status: 1 MODEMCONNECT/);
    assert.ok(await h.waitinfile(service.log, /#1 -> page 2/, 10000));
    await page.locator('#screen').focus();
    await page.keyboard.type('*1#');
    assert.ok(await h.waitinfile(service.log, /#1 <- .*\\x1c/, 10000), 'the keys did not reach the service');
    await page.click('#hangup');
    assert.match(await h.statewhen(page, /ended/), /Call ended: hung up/);
    assert.deepEqual(page.errors, []);
    await page.close();

    // The same port without TLS: no page.
    const plain = await browser.newPage();
    await assert.rejects(plain.goto(web.url.replace('https:', 'http:')), /net::ERR_/);
    await plain.close();
  });
});

test('an https page from an origin not allowed gets no session', async () => {
  // Only the http form of its own address: the https page is another origin.
  await withsite(['-o', 'http://127.0.0.1:1'], async ({ service, web }) => {
    const page = await h.openpage(browser, web.url + '?user=demo');
    await page.click('#call');
    assert.match(await h.statewhen(page, /Call ended/), /the server closed the session/);
    assert.ok(await h.waitinfile(web.log, /refused a session from origin "https:\/\/127\.0\.0\.1:\d+"/, 5000));
    assert.equal(fs.readFileSync(service.log, 'utf8').includes('accepted'), false);
    await page.close();
  });
});
