// Moving around the example site's pages (examples/content, the server of QM_CONTENT_URL that
// run.sh starts): boosted clicks between pages swap main and the header in place, and every way
// back and forward shows the whole page it leads to, with its own title and header links, and
// its text in the language of its address (the document's lang and main's content say so);
// no request fails.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openBrowser, watch } from './support.mjs';

const site = process.env.QM_CONTENT_URL;
if (!site) throw new Error('QM_CONTENT_URL is not set: run the browser tests through e2e/run.sh');

// The pages visited, as each must look whole.
const pages = {
  '/de/': { title: 'Quillmoor', lang: 'de', uid: '', heading: 'Quillmoor' },
  '/de/moor': { title: 'Ein Morgen im Moor', lang: 'de', uid: 'moor', heading: 'Ein Morgen im Moor' },
  '/de/werkzeuge': { title: 'Werkzeuge', lang: 'de', uid: 'werkzeuge', heading: 'Werkzeuge' },
  '/en/werkzeuge': { title: 'Tools', lang: 'en', uid: 'werkzeuge', heading: 'Tools' },
};

// What the visitor sees of the document, and whether it is still the first one loaded.
function look() {
  const main = document.querySelector('body > main');
  return {
    doctype: document.doctype?.name ?? null,
    headers: document.querySelectorAll('body > header').length,
    mains: document.querySelectorAll('body > main').length,
    title: document.title,
    lang: document.documentElement.lang,
    heading: main?.querySelector('h1')?.textContent ?? null,
    said: main?.querySelector(':scope > div[lang]')?.lang ?? null,
    written: main?.querySelector('article')?.lang ?? null,
    home: document.querySelector('body > header > a')?.getAttribute('href') ?? null,
    links: [...document.querySelectorAll('body > header nav a')].map((a) => `${a.hreflang} ${a.getAttribute('href')}`),
    background: getComputedStyle(document.body).backgroundColor,
    marker: window.quillmoorMarker ?? null,
  };
}

async function arrive(page, path) {
  const want = pages[path];
  await page.waitForURL(site + path, { timeout: 10_000 });
  // htmx swaps after its answer arrives, and a step through history lands a moment later.
  const landed = (w) =>
    document.title === w.title &&
    document.documentElement.lang === w.lang &&
    document.querySelector('main h1')?.textContent === w.heading;
  await page.waitForFunction(landed, want, { timeout: 5_000 }).catch(() => {});
  const seen = await page.evaluate(look);
  const uid = want.uid;
  assert.deepEqual(
    { ...seen, marker: undefined },
    {
      doctype: 'html',
      headers: 1,
      mains: 1,
      title: want.title,
      lang: want.lang,
      heading: want.heading,
      said: want.lang,
      written: uid ? want.lang : null,
      home: `/${want.lang}/`,
      links: uid ? [`de /de/${uid}`, `en /en/${uid}`] : ['de /de/', 'en /en/'],
      background: 'rgb(0, 0, 0)',
      marker: undefined,
    },
    path,
  );
  return seen.marker;
}

test('boosted clicks between pages, back and forward show whole pages, and no request fails', async () => {
  const browser = await openBrowser();
  try {
    const page = await browser.context.newPage();
    const seen = watch(page);
    await page.goto(site + '/de/');
    await page.evaluate(() => {
      window.quillmoorMarker = 1;
    });
    assert.equal(await arrive(page, '/de/'), 1);

    // A tile, a link in a page's text, a language link: each swapped in place.
    await page.click('main a[href="/de/moor"]');
    assert.equal(await arrive(page, '/de/moor'), 1, 'a boosted click, no new document');
    await page.click('main article a[href="/de/werkzeuge"]');
    assert.equal(await arrive(page, '/de/werkzeuge'), 1);
    await page.click('header a[hreflang=en]');
    assert.equal(await arrive(page, '/en/werkzeuge'), 1);

    // Back and forward through what htmx keeps of each page.
    for (const [step, path] of [['back', '/de/werkzeuge'], ['back', '/de/moor'], ['forward', '/de/werkzeuge'], ['back', '/de/moor'], ['back', '/de/']]) {
      await (step === 'back' ? page.goBack() : page.goForward());
      await arrive(page, path);
    }
    // And past it: with htmx's history cache gone, a step forward fetches the page again.
    await page.evaluate(() => {
      for (const store of [sessionStorage, localStorage]) store.removeItem('htmx-history-cache');
    });
    await page.goForward();
    await arrive(page, '/de/moor');

    assert.deepEqual(seen.failed, []);
    assert.deepEqual(seen.responses.filter((r) => r.status >= 400), []);
  } finally {
    await browser.close();
  }
});
