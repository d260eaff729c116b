// A copy of the tree in a scratch folder with scripts/dev.sh running in it, for the loop's test
// and its measurement: both edit the copy's files, never the repository's own.
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// The tracked and the new files of the work tree as they are now, with their times kept (so
// that the copy's package-lock.json is no newer than the installed packages and setup.sh
// installs nothing). The browser tests stay behind; the front-end packages are linked in.
function copyTree(to) {
  const files = execFileSync('git', ['-C', repo, 'ls-files', '-z', '--cached', '--others', '--exclude-standard'], {
    encoding: 'utf8',
  })
    .split('\0')
    .filter((f) => f && !f.startsWith('e2e/') && existsSync(join(repo, f)));
  for (const f of files) {
    mkdirSync(dirname(join(to, f)), { recursive: true });
    cpSync(join(repo, f), join(to, f), { preserveTimestamps: true });
  }
  symlinkSync(join(repo, 'node_modules'), join(to, 'node_modules'));
}

function freePort() {
  return new Promise((ok, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => ok(port));
    });
  });
}

// Starts the loop on a copy, with env added to dev.sh's environment (QM_CONTENT_DIR, say);
// resolves once it serves. The copy and the loop go with stop().
export async function startLoop({ startLimit = 600_000, env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quillmoor-devloop-'));
  copyTree(dir);
  const port = await freePort();
  const child = spawn('scripts/dev.sh', [], {
    cwd: dir,
    env: { ...process.env, ...env, PORT: String(port), QM_DEV_TRACE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const log = [];
  const waiters = new Set();
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      log.push({ line, at: Date.now() });
      for (const w of waiters) if (w.re.test(line)) (waiters.delete(w), w.ok(line));
    }
  });
  const ended = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));

  // Resolves with the first line from now on that matches re.
  function nextLine(re, timeout = 30_000) {
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => waiters.delete(w) && fail(new Error(`dev.sh said nothing matching ${re} in ${timeout} ms`)), timeout);
      const w = { re, ok: (line) => (clearTimeout(timer), ok(line)) };
      waiters.add(w);
      ended.then((e) => waiters.delete(w) && (clearTimeout(timer), fail(new Error(`dev.sh ended (${JSON.stringify(e)}) before ${re}`))));
    });
  }

  const loop = {
    dir,
    pid: child.pid, // the runner's: dev.sh execs it
    url: `http://localhost:${port}`,
    log,
    nextLine,
    // Rewrites a file of the copy with change(text); gives the time of the save.
    edit(file, change) {
      const path = join(dir, file);
      const before = readFileSync(path, 'utf8');
      const after = change(before);
      if (after === before) throw new Error(`the edit of ${file} changed nothing`);
      writeFileSync(path, after);
      return Date.now();
    },
    tail: (n = 60) => log.slice(-n).map((l) => l.line).join('\n'),
    async stop() {
      child.kill('SIGTERM');
      await ended;
      rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await nextLine(/^dev: serving http:/, startLimit);
  } catch (e) {
    await loop.stop();
    throw new Error(`${e.message}; its last lines:\n${loop.tail()}`);
  }
  return loop;
}

// The loop with a page open on it in Chromium, for the tests: seen gathers the page's requests
// (e2e/support.mjs), and until(fn, arg, what) waits for the page to show what fn tests, failing
// with the loop's last lines. close() ends the browser and the loop.
export async function openLoop(options) {
  const loop = await startLoop(options);
  let browser;
  try {
    // The shared browser helpers want the address of the site under test.
    process.env.QM_BASE_URL = process.env.QM_ENCODED_URL = loop.url;
    const support = await import('../support.mjs');
    browser = await support.openBrowser();
    const page = await browser.context.newPage();
    const seen = support.watch(page);
    const until = async (fn, arg, what) => {
      try {
        await page.waitForFunction(fn, arg, { timeout: 30_000, polling: 'raf' });
      } catch {
        throw new Error(`${what} did not happen; the loop's last lines:\n${loop.tail()}`);
      }
    };
    const close = async () => {
      await browser.close();
      await loop.stop();
    };
    return { loop, page, seen, until, close };
  } catch (e) {
    await browser?.close();
    await loop.stop();
    throw e;
  }
}
