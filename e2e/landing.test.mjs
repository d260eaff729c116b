// The first visit: the bare address leads to the language the browser prefers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { baseURL, look, openBrowser } from './support.mjs';

for (const { locale, lang } of [
  { locale: 'de-DE', lang: 'de' },
  { locale: 'fr-FR', lang: 'de' },
  { locale: 'en-US', lang: 'en' },
]) {
  test(`a browser set to ${locale} lands on /${lang}/`, async () => {
    const browser = await openBrowser({ locale });
    try {
      const page = await browser.context.newPage();
      const answer = await page.goto(baseURL + '/');
      assert.equal(page.url(), `${baseURL}/${lang}/`);
      assert.equal(answer.status(), 200);
      // The redirect was the server's, not a script's.
      assert.equal((await answer.request().redirectedFrom()?.response())?.status(), 302);
      assert.equal(await page.getAttribute('html', 'lang'), lang);
      const seen = await look(page);
      assert.equal(seen.headers, 1);
      assert.equal(seen.tiles, 1);
      assert.equal(seen.heading, 'asdfAasdf!');
    } finally {
      await browser.close();
    }
  });
}
