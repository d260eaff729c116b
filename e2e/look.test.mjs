// What the visitor sees: the stylesheet, the typeface and the script do their work, and nothing
// the page asks for fails but the external placeholder image.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { baseURL, openBrowser, placeholderImage, settle, watch } from './support.mjs';

const latinFont = `${baseURL}/fonts/Outfit-Latin-Variable.woff2`;
const latinExtFont = `${baseURL}/fonts/Outfit-LatinExt-Variable.woff2`;

for (const path of ['/de/', '/en/asdf']) {
  test(`${path} is styled by the stylesheet and set in Outfit`, async () => {
    const browser = await openBrowser();
    try {
      const page = await browser.context.newPage();
      const seen = watch(page);
      await page.goto(baseURL + path);
      await page.evaluate(() => document.fonts.ready);
      const style = await page.evaluate(() => {
        const css = (el) => getComputedStyle(el);
        const header = document.querySelector('body > header');
        const name = header.querySelector('a');
        return {
          background: css(document.body).backgroundColor,
          headerPosition: css(header).position,
          nameColor: css(name).color,
          nameSize: css(name).fontSize,
          family: css(document.querySelector('main h2')).fontFamily,
          outfit: [...document.fonts]
            .filter((f) => f.family.replaceAll('"', '') === 'Outfit')
            .map((f) => ({ status: f.status, latin: f.unicodeRange.startsWith('U+0-FF') })),
          rendersInOutfit: document.fonts.check('16px Outfit'),
        };
      });
      assert.equal(style.background, 'rgb(0, 0, 0)');
      assert.equal(style.headerPosition, 'fixed');
      assert.equal(style.nameColor, 'rgb(255, 255, 255)');
      assert.equal(style.nameSize, '24px');
      assert.match(style.family, /^"?Outfit"?,/);
      // Two faces declared; German and English text needs only the Latin one.
      assert.deepEqual(style.outfit.toSorted((a, b) => Number(a.latin) - Number(b.latin)), [
        { status: 'unloaded', latin: false },
        { status: 'loaded', latin: true },
      ]);
      assert.ok(style.rendersInOutfit);

      const font = seen.responses.filter((r) => r.url === latinFont);
      assert.equal(font.length, 1, 'the Latin font is fetched once');
      assert.equal(font[0].status, 200);
      assert.equal(font[0].headers['content-type'], 'font/woff2');
      assert.deepEqual(seen.responses.filter((r) => r.url === latinExtFont), []);
      assert.deepEqual(seen.failed.filter((r) => r.url === latinExtFont), []);
    } finally {
      await browser.close();
    }
  });
}

test('htmx 2.0.8 is loaded and boosts the links of the body into main', async () => {
  const browser = await openBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(baseURL + '/de/');
    const htmx = await page.evaluate(() => ({
      version: window.htmx?.version,
      boost: document.body.getAttribute('hx-boost'),
      target: document.body.getAttribute('hx-target'),
      // htmx marks each link it has taken over.
      boosted: [...document.querySelectorAll('body a')].map((a) => a['htmx-internal-data']?.boosted === true),
    }));
    assert.equal(htmx.version, '2.0.8');
    assert.equal(htmx.boost, 'true');
    assert.equal(htmx.target, 'main');
    // Site name, two language links, one tile.
    assert.deepEqual(htmx.boosted, [true, true, true, true]);
  } finally {
    await browser.close();
  }
});

test('a visit fails no request and logs no error but the placeholder image', async () => {
  const browser = await openBrowser();
  try {
    const page = await browser.context.newPage();
    const seen = watch(page);
    await page.goto(baseURL + '/');
    await page.click('main a[href="/asdf"]');
    await settle(page, '/de/asdf', 'asdf');
    await page.click('header a[hreflang=en]');
    await settle(page, '/en', 'asdfAasdf!');
    await page.goBack();
    await settle(page, '/de/asdf', 'asdf');
    await page.goto(baseURL + '/en/asdf');
    await page.evaluate(() => document.fonts.ready);

    const own = seen.responses.filter((r) => r.url.startsWith(baseURL));
    assert.ok(own.length >= 8, `saw only ${own.length} answers`);
    assert.deepEqual(own.filter((r) => r.status >= 400), []);
    assert.deepEqual(seen.failed.filter((r) => r.url !== placeholderImage), []);
    const errors = seen.console.filter((m) => m.type === 'error' || m.type === 'warning');
    assert.deepEqual(errors.filter((m) => m.url !== placeholderImage), []);
  } finally {
    await browser.close();
  }
});
