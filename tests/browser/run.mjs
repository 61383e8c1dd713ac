// Browser tests of the editor page: a real headless Chromium against the real
// jotpane binary.
//
//   node tests/browser/run.mjs <path-to-jotpane> [name-filter]
//
// Starts the binary on a free loopback port, runs every test of the *.test.mjs
// files beside this one (each file in a fresh browser context), stops the
// binary and exits non-zero if any test failed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchChromium, startServer } from './server.mjs';
import { recorder } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TEST_TIMEOUT_MS = 60000;

function usage(message) {
  console.error(`${message}\nusage: node tests/browser/run.mjs <path-to-jotpane> [name-filter]`);
  process.exit(2);
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function main() {
  const binary = process.argv[2];
  const filter = process.argv[3] ?? '';
  if (!binary) usage('missing the path of the jotpane binary');
  if (!fs.existsSync(binary)) usage(`no such file: ${binary}`);

  const files = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
  const suites = [];
  for (const file of files) {
    const module = await import(pathToFileURL(path.join(here, file)).href);
    const tests = module.tests.filter((t) => `${file} ${t.name}`.includes(filter));
    if (tests.length) suites.push({ file, tests });
  }

  const server = await startServer(path.resolve(binary));
  const stopAll = () => server.stop();
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      stopAll();
      process.exit(130);
    });
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'jotpane-browser-'));
  const browser = await launchChromium();
  let passed = 0;
  const failures = [];
  const started = Date.now();
  try {
    for (const suite of suites) {
      // A fresh context (its own profile, storage and downloads) per file.
      const context = await browser.newContext({
        acceptDownloads: true,
        viewport: { width: 1000, height: 700 },
      });
      await context.addInitScript(recorder);
      for (const test of suite.tests) {
        const label = `${suite.file.replace('.test.mjs', '')}: ${test.name}`;
        const pages = [];
        const pageErrors = [];
        const requests = [];
        const onRequest = (request) => requests.push(request);
        context.on('request', onRequest);
        const env = {
          url: server.url,
          context,
          scratch,
          requests,
          async newPage() {
            const page = await context.newPage();
            page.on('pageerror', (error) => pageErrors.push(error));
            pages.push(page);
            return page;
          },
        };
        const t0 = Date.now();
        try {
          await withTimeout(test.run(env), TEST_TIMEOUT_MS, label);
          if (pageErrors.length) throw new Error(`uncaught error in the page: ${pageErrors[0].stack ?? pageErrors[0]}`);
          passed += 1;
          console.log(`ok - ${label} (${Date.now() - t0} ms)`);
        } catch (error) {
          failures.push(label);
          console.log(`not ok - ${label} (${Date.now() - t0} ms)`);
          console.log(String(error.stack ?? error).split('\n').map((l) => `    ${l}`).join('\n'));
        } finally {
          context.off('request', onRequest);
          for (const page of pages) await page.close().catch(() => {});
        }
      }
      await context.close();
    }
  } finally {
    await browser.close().catch(() => {});
    stopAll();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  const total = passed + failures.length;
  console.log(`\n${passed}/${total} browser tests passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  if (total === 0) {
    console.log('no tests matched');
    process.exit(1);
  }
  if (failures.length) {
    console.log(`failed:\n${failures.map((f) => `  ${f}`).join('\n')}`);
    process.exit(1);
  }
}

main().catch((error) => {
  console.error(error.stack ?? error);
  process.exit(1);
});
