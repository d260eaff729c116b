// The site owner's loop end to end: scripts/dev.sh on a copy of the tree, a page open in
// Chromium, and saved edits of a template showing in it without a reload by hand.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openLoop } from './scratch.mjs';

let loop, page, seen, until, close;
const template = 'web/pages/page.html';
const heading = () => document.querySelector('main h2')?.textContent ?? null;
const overlayText = () =>
  document.querySelector('quillmoor-dev-overlay')?.shadowRoot.querySelector('pre').textContent ?? null;

before(async () => {
  ({ loop, page, seen, until, close } = await openLoop());
});

after(async () => {
  await close?.();
});

test('edits of a template show in the open page, a broken one over it, and no request fails', async () => {
  await page.goto(`${loop.url}/de/asdf`);
  // A boosted navigation first: each reload after it must keep the address it led to.
  await page.click('a[hreflang=en]');
  await page.waitForURL(`${loop.url}/en/asdf`);

  loop.edit(template, (t) => t.replace('<h2>{{ content.Title }}', '<h2>Neu: {{ content.Title }}'));
  await until((h) => document.querySelector('main h2')?.textContent === h, 'Neu: asdf', 'the new text');
  assert.equal(page.url(), `${loop.url}/en/asdf`);

  // A class the stylesheet does not have yet: the generator adds it, the page shows it styled.
  loop.edit(template, (t) => t.replace('<h2>Neu: ', '<h2 class="text-[#123456]">Neu: '));
  await until(() => {
    const h = document.querySelector('main h2');
    return h?.classList.contains('text-[#123456]') && getComputedStyle(h).color === 'rgb(18, 52, 86)';
  }, null, 'the new class, styled');

  // A template that does not compile: the message over the page, the last good page under it.
  loop.edit(template, (t) => t.replace('{{ content.Title }}', '{{ content.Title }'));
  await until(
    () =>
      /web\/pages\/page\.html:\d+:\d+: error/.test(
        document.querySelector('quillmoor-dev-overlay')?.shadowRoot.querySelector('pre').textContent ?? '',
      ),
    null,
    'the overlay with file:line:col',
  );
  assert.equal(await page.evaluate(heading), 'Neu: asdf');

  loop.edit(template, (t) => t.replace('{{ content.Title }', '{{ content.Title }}').replace('Neu: ', 'Wieder: '));
  await until((h) => document.querySelector('main h2')?.textContent === h, 'Wieder: asdf', 'the fixed page');
  assert.equal(await page.evaluate(overlayText), null);
  assert.equal(page.url(), `${loop.url}/en/asdf`);

  // sed -i writes a temporary file beside the template and renames it into place: the report
  // of the build names the template alone.
  const rebuilt = loop.nextLine(/^dev: rebuilt in .* for .*web\/pages\/page\.html/);
  execFileSync('sed', ['-i', 's/Wieder: /Mit sed: /', template], { cwd: loop.dir });
  await until((h) => document.querySelector('main h2')?.textContent === h, 'Mit sed: asdf', 'the page saved by sed');
  assert.match(await rebuilt, / for web\/pages\/page\.html( at=\S+)?$/);

  // The build's own files are watched: a package whose DEPS lack one it includes from fails the
  // build's check, shown as its message alone; fixed there, the overlay goes without another save.
  let cmakeLists;
  loop.edit('CMakeLists.txt', (t) => ((cmakeLists = t), t.replace(/^(qm_package\(web_pages .*) web_components\b/m, '$1')));
  await until(
    (m) => document.querySelector('quillmoor-dev-overlay')?.shadowRoot.querySelector('pre').textContent === m,
    'web/pages/index.html includes web/components/imagetile.h, but package web_pages does not stand on the ' +
      'package in web/components: add it to DEPS, or move the code',
    'the overlay with the check\'s message alone',
  );
  loop.edit('CMakeLists.txt', () => cmakeLists);
  await until(() => !document.querySelector('quillmoor-dev-overlay'), null, 'the overlay gone after the fix');
  assert.equal(await page.evaluate(heading), 'Mit sed: asdf');

  // A class that no rule styles: a warning at its place, along the foot of the page it leaves
  // in sight; gone once the class is one the stylesheet has.
  loop.edit(template, (t) => t.replace('<h2 class="text-[#123456]">', '<h2 class="text-blurple-500">'));
  await until(
    (w) => document.querySelector('quillmoor-dev-warnings')?.shadowRoot.querySelector('pre').textContent === w,
    "web/pages/page.html:6:24: warning: class 'text-blurple-500' is not in the stylesheet: nothing styles it",
    'the warning of the unknown class',
  );
  assert.equal(await page.evaluate(overlayText), null);
  loop.edit(template, (t) => t.replace('<h2 class="text-blurple-500">', '<h2 class="text-[#123456]">'));
  await until(() => !document.querySelector('quillmoor-dev-warnings'), null, 'the warning gone');

  // An @apply of an unknown class stops the stylesheet, at the class's place in input.css.
  const css = 'web/static/css/input.css';
  let applyLine;
  loop.edit(css, (t) => ((applyLine = t.split('\n').length + 1), t + '.x {\n  @apply font-bold text-blurple-500;\n}\n'));
  await until(
    (want) => (document.querySelector('quillmoor-dev-overlay')?.shadowRoot.querySelector('pre').textContent ?? '').includes(want),
    `${css}:${applyLine}:20: error: Cannot apply unknown utility class \`text-blurple-500\``,
    'the overlay with the place of the @apply',
  );
  loop.edit(css, (t) => t.replace('.x {\n  @apply font-bold text-blurple-500;\n}\n', ''));
  await until(() => !document.querySelector('quillmoor-dev-overlay'), null, 'the overlay gone after the stylesheet is mended');

  assert.deepEqual(seen.failed, []);
  assert.deepEqual(seen.responses.filter((r) => r.status >= 400), []);

  // The first page in content/ turns the placeholder site into a site of pages, and its removal
  // turns it back; the open page shows each. The mended stylesheet may still be reloading the
  // open page, which cuts a navigation short: that one is made again.
  for (let tries = 1; ; tries++) {
    try {
      await page.goto(`${loop.url}/de/hallo`);
      break;
    } catch (e) {
      if (tries === 3 || !String(e.message).includes('net::ERR_ABORTED')) throw e;
    }
  }
  // Counted from here: the page's own navigation cuts the stream of events it had open.
  const failed = seen.failed.length;
  const responses = seen.responses.length;
  const first = join(loop.dir, 'content/hallo.de.md');
  writeFileSync(first, '+++\ntitle = "Hallo"\n+++\nDie erste Seite.\n');
  await until(() => document.querySelector('main article')?.textContent.includes('Die erste Seite.'), null, 'the first page');
  rmSync(first);
  await until((h) => document.querySelector('main h2')?.textContent === h, 'Mit sed: hallo', 'the placeholder site again');

  assert.deepEqual(seen.failed.slice(failed), []);
  assert.deepEqual(seen.responses.slice(responses).filter((r) => r.status >= 400), []);
});
