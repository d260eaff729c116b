// Bytes on the wire for a first visit of a page and for a repeat visit in the same browser
// profile (a new tab, a plain navigation: what a visitor coming back does), counted from the
// browser's own network events. Not a test: scripts/lighthouse.sh runs it.
//   QM_BASE_URL=... QM_ENCODED_URL=... node e2e/wire.mjs ORIGIN PATH
import { openBrowser } from './support.mjs';

const [origin, path] = process.argv.slice(2);

async function visit(context) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const requests = new Map();
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, { url: e.request.url, bytes: 0 }));
  cdp.on('Network.responseReceived', (e) => {
    const r = requests.get(e.requestId);
    if (r) Object.assign(r, { status: e.response.status, cached: e.response.fromDiskCache || e.response.fromMemoryCache });
  });
  cdp.on('Network.requestServedFromCache', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.cached = true;
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.bytes = e.encodedDataLength;
  });
  await cdp.send('Network.enable');
  await page.goto(origin + path, { waitUntil: 'networkidle' });
  await page.close();
  const own = [...requests.values()].filter((r) => r.url.startsWith(origin));
  return {
    bytes: own.reduce((n, r) => n + (r.cached ? 0 : r.bytes), 0),
    fetched: own.filter((r) => !r.cached).map((r) => `${new URL(r.url).pathname} ${r.status} ${r.bytes}`),
    fromCache: own.filter((r) => r.cached).map((r) => new URL(r.url).pathname),
  };
}

const browser = await openBrowser();
try {
  const first = await visit(browser.context);
  const repeat = await visit(browser.context);
  console.log(JSON.stringify({ origin, path, first, repeat }));
} finally {
  await browser.close();
}
