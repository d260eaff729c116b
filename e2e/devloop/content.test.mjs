// The owner's loop on a site of pages: scripts/dev.sh with the example site's folder on a copy of
// the tree, its home open in Chromium, and saved, new and removed Markdown files showing in it.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openLoop } from './scratch.mjs';

let loop, page, seen, until, close;
const folder = 'examples/content';
const overlayText = () =>
  document.querySelector('quillmoor-dev-overlay')?.shadowRoot.querySelector('pre').textContent ?? null;

before(async () => {
  ({ loop, page, seen, until, close } = await openLoop({ env: { QM_CONTENT_DIR: folder } }));
});

after(async () => {
  await close?.();
});

const tile = (href) => document.querySelector(`main a[href="${href}"]`) !== null;

test('saved, new and removed pages show in the open page, a fault in one over it', async () => {
  await page.goto(`${loop.url}/de/`);
  // A boosted click to the page, so that each reload must keep the address it led to.
  await page.click('main a[href="/de/moor"]');
  await page.waitForURL(`${loop.url}/de/moor`);

  loop.edit(`${folder}/moor.de.md`, (t) => t.replace('Kraniche, weit weg.', 'Kraniche, ganz nah.'));
  await until(() => document.querySelector('main article')?.textContent.includes('Kraniche, ganz nah.'), null, 'the saved text');
  assert.equal(page.url(), `${loop.url}/de/moor`);

  // A new page: its tile on the home, which is open again.
  await page.click('header a[href="/de/"]');
  await page.waitForURL(`${loop.url}/de/`);
  const heide = join(loop.dir, folder, 'heide.de.md');
  writeFileSync(heide, '+++\ntitle = "Heide"\ndate = 2026-12-01\n+++\nErika blüht.\n');
  await until(tile, '/de/heide', 'the new page\'s tile');

  // A fault in its front matter: over the page, at its place; the last good site stays under it.
  loop.edit(`${folder}/heide.de.md`, (t) => t.replace('date = 2026-12-01', 'date = 2026-12-01\ncolour = "lila"'));
  await until(
    () => /^examples\/content\/heide\.de\.md:4:1: error: /m.test(
      document.querySelector('quillmoor-dev-overlay')?.shadowRoot.querySelector('pre').textContent ?? ''),
    null,
    'the overlay with the file, line and column',
  );
  assert.equal(await page.evaluate(tile, '/de/heide'), true);

  // Removed: the fault goes with it, and so does the tile.
  rmSync(heide);
  await until((href) => !document.querySelector(`main a[href="${href}"]`), '/de/heide', 'the tile gone');
  assert.equal(await page.evaluate(overlayText), null);
  assert.equal(await page.evaluate(tile, '/de/moor'), true);

  assert.deepEqual(seen.failed, []);
  assert.deepEqual(seen.responses.filter((r) => r.status >= 400), []);
});
