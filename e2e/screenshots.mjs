// Saves what a visitor sees of the home page and of a content page (see scripts/screenshots.sh).
import { baseURL, openBrowser } from './support.mjs';

const [homeFile, pageFile] = process.argv.slice(2);
const browser = await openBrowser({ viewport: { width: 1280, height: 800 } });
try {
  const page = await browser.context.newPage();
  for (const [path, file] of [
    ['/', homeFile],
    ['/de/asdf', pageFile],
  ]) {
    await page.goto(baseURL + path, { waitUntil: 'networkidle' });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: file });
    console.log(`${file}: ${page.url().slice(baseURL.length)}`);
  }
} finally {
  await browser.close();
}
