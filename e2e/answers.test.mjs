// The page answers that htmx and the browser's cache depend on, read off the wire.
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { test } from 'node:test';
import { baseURL } from './support.mjs';

function get(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request(new URL(path, baseURL), { headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

const vary = 'HX-Request, HX-History-Restore-Request';

test('a boosted request gets the bare fragment, a history restore the whole page', async () => {
  const fragment = await get('/de/asdf', { 'HX-Request': 'true' });
  assert.equal(fragment.status, 200);
  assert.equal(fragment.body, '<h2>asdf</h2>');
  assert.equal(fragment.headers.vary, vary);

  for (const headers of [{ 'HX-Request': 'true', 'HX-History-Restore-Request': 'true' }, {}]) {
    const whole = await get('/de/asdf', headers);
    assert.equal(whole.status, 200);
    assert.match(whole.body, /^<!doctype html><html lang="de">/);
    assert.match(whole.body, /<\/header><main><h2>asdf<\/h2><\/main><\/body><\/html>$/);
    assert.equal(whole.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(whole.headers.vary, vary);
  }
});

test('the home page varies as well; a static file, the same whatever htmx sends, does not', async () => {
  const home = await get('/en/', { 'HX-Request': 'true' });
  assert.match(home.body, /^<div class="grid/);
  assert.equal(home.headers.vary, vary);
  const css = await get('/css/output.css', { 'HX-Request': 'true' });
  assert.equal(css.status, 200);
  assert.equal(css.headers.vary, undefined);
});
