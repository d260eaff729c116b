// Measures the site owner's loop as the browser sees it: scripts/dev.sh on a copy of the tree,
// a page open in Chromium, and N saves of each kind (default 20), one at a time:
//   text     a template's text changes             -> the new text painted
//   class    a template gets a class new to the stylesheet -> the text painted in its colour
//   css      input.css changes a colour            -> the new colour painted
// then, with the example site's pages (QM_CONTENT_DIR=examples/content) on a loop of their own:
//   markdown a page's Markdown text changes        -> the new text painted
//   picture  a new picture in web/static/images, and the page showing it -> the picture painted
// For each it prints the median and the slowest of the whole time and of its parts: the save
// seen by the watcher, the build (from ninja's log: generate, compile, archive, link), the new
// server's start, and the reload up to the paint; then the requests that failed in the browser.
//   node bench/devloop.mjs [N] [KIND...]   (the kinds default to all five)
import { copyFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openLoop } from '../e2e/devloop/scratch.mjs';

const n = Number(process.argv[2] ?? 20);
const only = new Set(process.argv.slice(3));
const wanted = (kind) => only.size === 0 || only.has(kind);
const template = 'web/pages/page.html';
const article = 'examples/content/moor.de.md';

// One loop with a page open on it, and what the loop tells of each save.
async function session(options, path) {
  const { loop, page, seen, close } = await openLoop(options);
  await page.goto(`${loop.url}${path}`);

  // ninja's log: one line per step run, "start end mtime output hash" in ms since the build began.
  const ninjaLog = join(loop.dir, 'build/dev/.ninja_log');
  // The lines seen so far: ninja appends a line for each step it runs, and now and then rewrites
  // the log with the last line of each output alone, which leaves those lines as they were.
  let known = new Set(readFileSync(ninjaLog, 'utf8').split('\n'));
  function steps() {
    const lines = readFileSync(ninjaLog, 'utf8').split('\n');
    const fresh = lines.filter((l) => l && !l.startsWith('#') && !known.has(l));
    known = new Set(lines);
    const sum = { generate: 0, compile: 0, archive: 0, link: 0 };
    const done = new Set(); // a step with two outputs (a template's source and header) has two lines
    for (const l of fresh) {
      const [start, end, , out] = l.split('\t');
      if (done.has(`${start} ${end}`)) continue;
      done.add(`${start} ${end}`);
      const ms = Number(end) - Number(start);
      if (out.endsWith('.o')) sum.compile += ms;
      else if (out.endsWith('.a')) sum.archive += ms;
      else if (out === 'quillmoor') sum.link += ms;
      else sum.generate += ms;
    }
    return sum;
  }

  // The loop's trace lines from a time on: when the save was seen, when each build ended.
  function trace(since) {
    const lines = loop.log.filter((l) => l.at >= since - 5);
    const at = (re) => lines.map((l) => l.line.match(re)).filter(Boolean);
    const seenAt = at(/^dev: seen (\S+) at=([\d.]+)/).map((m) => ({ path: m[1], at: Number(m[2]) * 1000 }));
    const builds = at(/^dev: rebuilt in ([\d.]+) s \(build ([\d.]+) s, new server ([\d.]+) s\).* at=([\d.]+)/).map((m) => ({
      build: Number(m[2]) * 1000,
      server: Number(m[3]) * 1000,
      at: Number(m[4]) * 1000,
    }));
    return { seenAt, builds };
  }

  // Waits until the loop has said "idle" and nothing since for a while: a stylesheet written just
  // after a build makes one more build, which this waits out too.
  async function quiet() {
    for (;;) {
      const said = loop.log.filter((l) => l.line.startsWith('dev: ')).at(-1);
      if (said?.line === 'dev: idle' && Date.now() - said.at >= 400) return;
      if (said?.line === 'dev: idle') await new Promise((r) => setTimeout(r, 400 - (Date.now() - said.at)));
      else await loop.nextLine(/^dev: idle$/, 30_000);
    }
  }

  async function measure(kind, edit, painted) {
    const rows = [];
    for (let i = 0; i < n; i++) {
      await quiet();
      steps();
      const saved = edit(i);
      await page.waitForFunction(painted, i, { timeout: 30_000, polling: 'raf' });
      const total = Date.now() - saved;
      await quiet();
      const t = trace(saved);
      const first = t.seenAt[0]?.at ?? NaN;
      const cssSeen = t.seenAt.find((s) => s.path.endsWith('output.css'))?.at;
      const b = t.builds[0] ?? { build: NaN, server: NaN, at: NaN };
      // What the page needed last: the first server, or (class and css) the stylesheet the proxy
      // serves ahead of the server.
      const ready = kind === 'class' || kind === 'css' ? Math.max(kind === 'class' ? b.at : 0, cssSeen ?? NaN) : b.at;
      rows.push({
        total,
        watch: first - saved,
        stylesheet: cssSeen !== undefined ? cssSeen - first : NaN,
        build: b.build,
        ...steps(),
        server: b.server,
        reload: saved + total - ready,
      });
    }
    return rows;
  }
  return { loop, seen, measure, close };
}

const results = [];
let failed = [];
let refused = 0;
async function run(options, path, kinds) {
  const todo = kinds.filter(([kind]) => wanted(kind));
  if (!todo.length) return;
  const s = await session(options, path);
  try {
    for (const [kind, edit, painted] of todo) results.push([kind, await s.measure(kind, (i) => edit(s.loop, i), painted)]);
  } finally {
    failed = failed.concat(s.seen.failed);
    refused += s.seen.responses.filter((r) => r.status >= 400).length;
    await s.close();
  }
}

const heading = /<h2[^>]*>[^{]*\{\{ content\.Title \}\}/;
await run({}, '/de/asdf', [
  [
    'text',
    (loop, i) => loop.edit(template, (t) => t.replace(heading, `<h2>Edit ${i}: {{ content.Title }}`)),
    (i) => document.querySelector('main h2')?.textContent === `Edit ${i}: asdf`,
  ],
  [
    'class',
    (loop, i) =>
      loop.edit(template, (t) => t.replace(heading, `<h2 class="text-[#0000${(16 + i).toString(16)}]">Edit ${i}: {{ content.Title }}`)),
    (i) => {
      const h = document.querySelector('main h2');
      return h?.textContent === `Edit ${i}: asdf` && getComputedStyle(h).color === `rgb(0, 0, ${16 + i})`;
    },
  ],
  [
    'css',
    (loop, i) =>
      loop.edit('web/static/css/input.css', (t) =>
        t.replace(/\n\/\* bench \*\/.*$|$/s, `\n/* bench */ main h2 { outline: 1px solid rgb(${i}, 1, 2); }\n`),
      ),
    (i) => {
      const h = document.querySelector('main h2');
      return h && getComputedStyle(h).outlineColor === `rgb(${i}, 1, 2)`;
    },
  ],
]);
await run({ env: { QM_CONTENT_DIR: 'examples/content' } }, '/de/moor', [
  [
    'markdown',
    (loop, i) => loop.edit(article, (t) => t.replace(/Kraniche, [^.]*\./, `Kraniche, ${i} an der Zahl.`)),
    (i) => document.querySelector('main article')?.textContent.includes(`Kraniche, ${i} an der Zahl.`),
  ],
  [
    'picture',
    // The picture, then at once the line that shows it: both in the build that follows.
    (loop, i) => {
      const saved = Date.now();
      copyFileSync(join(loop.dir, 'web/static/images/moor.jpg'), join(loop.dir, `web/static/images/bench-${i}.jpg`));
      loop.edit(article, (t) => t.replace(/\n\n!\[Bild \d+\].*$|$/s, `\n\n![Bild ${i}](/images/bench-${i}.jpg)\n`));
      return saved;
    },
    (i) => {
      const img = document.querySelector(`main img[src="/images/bench-${i}.jpg"]`);
      return img?.complete && img.naturalWidth > 0;
    },
  ],
]);

const median = (xs) => {
  const s = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const max = (xs) => Math.max(...xs.filter((x) => !Number.isNaN(x)));
const parts = ['total', 'watch', 'stylesheet', 'build', 'generate', 'compile', 'archive', 'link', 'server', 'reload'];
console.log(`${n} saves each; ms, median / slowest (build parts from ninja's log, summed over its steps)`);
console.log(['kind'.padEnd(9), ...parts.map((p) => p.padStart(11))].join(''));
for (const [kind, rows] of results) {
  const cell = (p) => {
    const xs = rows.map((r) => r[p]);
    return Number.isNaN(median(xs)) ? '-' : `${Math.round(median(xs))}/${Math.round(max(xs))}`;
  };
  console.log([kind.padEnd(9), ...parts.map((p) => cell(p).padStart(11))].join(''));
}
console.log(`failed requests in the browser: ${failed.length}` + failed.map((f) => `\n  ${f.url} ${f.error}`).join(''));
console.log(`answers of status 400 or more: ${refused}`);
