// Moving around the site: boosted clicks swap main in place, and every way back or forward
// through history shows a whole page, never the bare fragment that a boosted click fetched.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { baseURL, look, openBrowser, settle, watch } from './support.mjs';

// A whole page of the site as the visitor sees it, with the heading expected in main.
function assertWholePage(seen, heading, { marker = 1 } = {}) {
  assert.equal(seen.doctype, 'html', 'a document of its own');
  assert.equal(seen.headers, 1, 'one header');
  assert.equal(seen.siteName, 'Quillmoor');
  assert.equal(seen.mains, 1, 'one main');
  assert.equal(seen.heading, heading);
  assert.equal(seen.background, 'rgb(0, 0, 0)', 'styled');
  // The marker survives only where no new document was loaded.
  assert.equal(seen.marker, marker, marker ? 'no full page load' : 'a new document');
}

async function openAt(browser, path) {
  const page = await browser.context.newPage();
  const seen = watch(page);
  await page.goto(baseURL + path);
  await page.evaluate(() => {
    window.quillmoorMarker = 1;
  });
  return { page, seen };
}

async function forgetHtmxHistory(page) {
  await page.evaluate(() => {
    for (const store of [sessionStorage, localStorage]) store.removeItem('htmx-history-cache');
  });
}

test('a tile swaps main in place and the address bar follows the redirect', async () => {
  const browser = await openBrowser();
  try {
    const { page, seen } = await openAt(browser, '/de/');
    await page.click('main a[href="/asdf"]');
    // The tile links to /asdf; the server redirects that to /de/asdf, and the address bar shows
    // where the answer came from.
    await settle(page, '/de/asdf', 'asdf');
    assertWholePage(await look(page), 'asdf');
    const fragment = seen.responses.find((r) => r.url === `${baseURL}/de/asdf`);
    assert.equal(fragment?.status, 200);
  } finally {
    await browser.close();
  }
});

test('the EN link swaps in the English page in place', async () => {
  const browser = await openBrowser();
  try {
    const { page } = await openAt(browser, '/de/');
    await page.click('header a[hreflang=en]');
    await settle(page, '/en', 'asdfAasdf!');
    assertWholePage(await look(page), 'asdfAasdf!');

    // From a content page loaded whole, the link leads to the same page in English.
    await page.goto(baseURL + '/de/asdf');
    await page.evaluate(() => {
      window.quillmoorMarker = 2;
    });
    await page.click('header a[hreflang=en]');
    await settle(page, '/en/asdf', 'asdf');
    assertWholePage(await look(page), 'asdf', { marker: 2 });
  } finally {
    await browser.close();
  }
});

test('back and forward between boosted pages show whole pages', async () => {
  const browser = await openBrowser();
  try {
    const { page } = await openAt(browser, '/de/');
    await page.click('main a[href="/asdf"]');
    await settle(page, '/de/asdf', 'asdf');
    await page.click('header a[hreflang=en]');
    await settle(page, '/en', 'asdfAasdf!');

    await page.goBack();
    await settle(page, '/de/asdf', 'asdf');
    assertWholePage(await look(page), 'asdf');
    await page.goBack();
    await settle(page, '/de/', 'asdfAasdf!');
    assertWholePage(await look(page), 'asdfAasdf!');
    await page.goForward();
    await settle(page, '/de/asdf', 'asdf');
    assertWholePage(await look(page), 'asdf');
  } finally {
    await browser.close();
  }
});

test('back and forward show whole pages when htmx has no copy of the entry', async () => {
  const browser = await openBrowser();
  try {
    const { page, seen } = await openAt(browser, '/de/');
    const restores = [];
    page.on('request', (r) => {
      if (r.headers()['hx-history-restore-request'] === 'true') restores.push(r.url());
    });
    await page.click('main a[href="/asdf"]');
    await settle(page, '/de/asdf', 'asdf');

    await forgetHtmxHistory(page);
    await page.goBack();
    await settle(page, '/de/', 'asdfAasdf!');
    assertWholePage(await look(page), 'asdfAasdf!');
    await forgetHtmxHistory(page);
    await page.goForward();
    await settle(page, '/de/asdf', 'asdf');
    assertWholePage(await look(page), 'asdf');
    // Both steps went to the server, so it was its answer that was shown.
    assert.deepEqual(restores, [`${baseURL}/de/`, `${baseURL}/de/asdf`]);
    // The restored page came whole, header included, so its links are those of /de/asdf, and
    // boosted again.
    await page.click('header a[hreflang=en]');
    await settle(page, '/en/asdf', 'asdf');
    assertWholePage(await look(page), 'asdf');
    assert.equal(seen.failed.filter((r) => r.url.startsWith(baseURL)).length, 0);
  } finally {
    await browser.close();
  }
});

test('a reload after a boosted click shows the whole page, not the fragment the click fetched', async () => {
  const browser = await openBrowser();
  try {
    const { page } = await openAt(browser, '/de/');
    await page.click('main a[href="/asdf"]');
    await settle(page, '/de/asdf', 'asdf');
    await page.reload();
    await settle(page, '/de/asdf', 'asdf');
    assertWholePage(await look(page), 'asdf', { marker: null });
  } finally {
    await browser.close();
  }
});

for (const [name, elsewhere] of [
  ['an empty document', 'about:blank'],
  ['a data: document', 'data:text/html,<p>elsewhere</p>'],
]) {
  test(`coming back from ${name} shows whole pages, not the cached fragment`, async () => {
    const browser = await openBrowser();
    try {
      const { page } = await openAt(browser, '/de/');
      // The click fetches /de/asdf as a fragment, which the browser's cache keeps.
      await page.click('main a[href="/asdf"]');
      await settle(page, '/de/asdf', 'asdf');
      await page.goto(elsewhere);

      await page.goBack();
      await settle(page, '/de/asdf', 'asdf');
      assertWholePage(await look(page), 'asdf', { marker: null });
      assert.equal(await page.getAttribute('html', 'lang'), 'de');
      await page.goBack();
      await settle(page, '/de/', 'asdfAasdf!');
      assertWholePage(await look(page), 'asdfAasdf!', { marker: null });
    } finally {
      await browser.close();
    }
  });
}
