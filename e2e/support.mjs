// What every browser test shares: the server's address, a fresh headless Chromium per test,
// and a record of what the page asked for and what it printed to the console.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// run.sh starts the server and says where; the tests never start one of their own.
export const baseURL = process.env.QM_BASE_URL;
if (!baseURL) throw new Error('QM_BASE_URL is not set: run the browser tests through e2e/run.sh');
// The same site from a server with QM_COMPRESS=1 and QM_STATIC_MAX_AGE set.
export const encodedURL = process.env.QM_ENCODED_URL;
if (!encodedURL) throw new Error('QM_ENCODED_URL is not set: run the browser tests through e2e/run.sh');

// The protocol every test's page has to have come over, when set: h2 through a TLS front
// (scripts/front.sh), http/1.1 straight from the server.
export const protocol = process.env.QM_PROTOCOL;

// The home tiles show an image from an external service; this machine has no way out, so its
// request is the one that may (and does) fail.
export const placeholderImage = 'https://picsum.photos/500/1000';

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not on PATH (scripts/setup.sh --test installs it) and CHROMIUM is not set');
  }
}

// Opens Chromium with a profile of its own, so that no cache, storage or history carries over
// from one test to the next. Gives the browser context and a close function.
export async function openBrowser({ locale = 'de-DE', viewport = { width: 1280, height: 800 } } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'quillmoor-e2e-'));
  const root = process.getuid?.() === 0;
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (root) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    // The driver would add --no-sandbox on its own; only root needs it.
    chromiumSandbox: !root,
    args,
    locale,
    viewport,
  });
  return {
    context,
    // Checks, before closing, that each page still open on the site came over the protocol
    // asked for: the navigation entry's, for the document shown at the test's end.
    async close() {
      const wrong = [];
      for (const page of protocol ? context.pages() : []) {
        if (![baseURL, encodedURL].some((origin) => page.url().startsWith(origin + '/'))) continue;
        const got = await page.evaluate(() => performance.getEntriesByType('navigation')[0]?.nextHopProtocol ?? null);
        if (got !== protocol) wrong.push(`${page.url()} came over ${got}`);
      }
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      if (wrong.length) throw new Error(`not over ${protocol}: ${wrong.join('; ')}`);
    },
  };
}

// Watches a page: every response, every failed request and every console message.
export function watch(page) {
  const seen = { responses: [], failed: [], console: [] };
  page.on('response', (r) => seen.responses.push({ url: r.url(), status: r.status(), headers: r.headers() }));
  page.on('requestfailed', (r) => seen.failed.push({ url: r.url(), error: r.failure()?.errorText }));
  page.on('console', (m) => seen.console.push({ type: m.type(), text: m.text(), url: m.location()?.url ?? '' }));
  return seen;
}

// What the visitor sees of the document, in one look.
export async function look(page) {
  return page.evaluate(() => ({
    doctype: document.doctype?.name ?? null,
    headers: document.querySelectorAll('body > header').length,
    siteName: document.querySelector('body > header > a')?.textContent ?? null,
    mains: document.querySelectorAll('body > main').length,
    heading: document.querySelector('main h2')?.textContent ?? null,
    tiles: document.querySelectorAll('main a[href="/asdf"]').length,
    background: getComputedStyle(document.body).backgroundColor,
    stylesheet: !!document.querySelector('link[rel=stylesheet][href="/css/output.css"]'),
    marker: window.quillmoorMarker ?? null,
  }));
}

// Waits until the address bar shows path and main's heading reads heading: htmx swaps after
// its answer arrives, and a step through history lands a moment after goBack returns. A page
// that never gets there is left for the caller's assertions to describe, so the wait is short.
export async function settle(page, path, heading) {
  await page.waitForURL(new URL(path, baseURL).href, { timeout: 10_000 });
  await page
    .waitForFunction((h) => document.querySelector('body > main h2')?.textContent === h, heading, { timeout: 5_000 })
    .catch(() => {});
}
