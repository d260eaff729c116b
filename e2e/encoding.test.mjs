// With QM_COMPRESS=1 and QM_STATIC_MAX_AGE set, the browser gets the stylesheet and htmx as
// precompressed forms, decodes them and runs the site as without them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { encodedURL, look, openBrowser, settle, watch } from './support.mjs';

test('the compressed script and stylesheet are decoded and used', async () => {
  const browser = await openBrowser();
  try {
    const page = await browser.context.newPage();
    const seen = watch(page);
    await page.goto(encodedURL + '/de/');

    for (const path of ['/js/htmx.min.js', '/css/output.css']) {
      const answer = seen.responses.find((r) => r.url === encodedURL + path);
      assert.equal(answer?.status, 200, path);
      // Chromium offers "gzip, deflate, br, zstd", to a loopback address too.
      assert.equal(answer.headers['content-encoding'], 'br', path);
      assert.equal(answer.headers['vary'], 'Accept-Encoding', path);
      assert.equal(answer.headers['cache-control'], 'public, max-age=3600', path);
    }
    // The script ran (so it was decoded whole), and the stylesheet applies.
    assert.equal(await page.evaluate(() => window.htmx?.version), '2.0.8');
    await page.evaluate(() => {
      window.quillmoorMarker = 1;
    });
    // A boosted click swaps main in place: htmx works.
    await page.click('main a[href="/asdf"]');
    await settle(page, encodedURL + '/de/asdf', 'asdf');
    const seenNow = await look(page);
    assert.equal(seenNow.heading, 'asdf');
    assert.equal(seenNow.marker, 1, 'no full page load');
    assert.equal(seenNow.background, 'rgb(0, 0, 0)', 'styled');
    assert.deepEqual(seen.failed.filter((f) => f.url.startsWith(encodedURL)), []);
  } finally {
    await browser.close();
  }
});
