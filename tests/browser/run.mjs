// Browser tests of the editor page: one browser engine against the real
// jotpane binary, with Node's own test runner.
//
//   node tests/browser/run.mjs <path-to-jotpane> <chromium|firefox|webkit> [name-filter]
//   (webkit needs a display: xvfb-run -a node tests/browser/run.mjs ...)
//
// Starts the binary on a free loopback port, launches the engine, and runs
// every test of the *.test.mjs files beside this one (each file in a fresh
// browser context). Checks that the engine's driver cannot make are skipped
// and named in the output, with the reason.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { ENGINES, launchEngine } from './engines.mjs';
import { recorder } from './harness.mjs';
import { startServer } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TEST_TIMEOUT_MS = 120000;

function usage(message) {
  console.error(`${message}\nusage: node tests/browser/run.mjs <path-to-jotpane> <${ENGINES.join('|')}> [name-filter]`);
  process.exit(2);
}

const [binary, engineName, filter = ''] = process.argv.slice(2);
if (!binary) usage('missing the path of the jotpane binary');
if (!fs.existsSync(binary)) usage(`no such file: ${binary}`);
if (!ENGINES.includes(engineName)) usage(`unknown engine: ${engineName}`);

const files = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
const suites = [];
for (const file of files) {
  const module = await import(pathToFileURL(path.join(here, file)).href);
  const tests = module.tests.filter((t) => `${file} ${t.name}`.includes(filter));
  if (tests.length) suites.push({ file, tests });
}
if (!suites.length) usage(`no test matches ${JSON.stringify(filter)}`);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), `jotpane-${engineName}-`));
let server;
let engine;
const skipped = [];
const failed = [];

before(async () => {
  server = await startServer(path.resolve(binary));
  engine = await launchEngine(engineName, { scratch });
  engine.addInitScript(recorder);
  console.log(`# engine: ${engineName}, ${await engine.version()}`);
});

after(async () => {
  await engine?.close();
  server?.stop();
  // The confined program names a system call its filter does not list, and goes on without it.
  const unlisted = server?.stderr().match(/^system call \d+ is not on the allow list$/m);
  if (unlisted) throw new Error(`the program met a call its filter does not list: ${unlisted[0]}`);
  fs.rmSync(scratch, { recursive: true, force: true });
  for (const what of ['pageErrors', 'initScripts']) {
    if (engine?.cannot[what]) skipped.unshift(`every test: ${engine.cannot[what]}`);
  }
  if (skipped.length) {
    console.log(`# checks skipped in ${engineName}:`);
    for (const s of skipped) console.log(`#   ${s}`);
  }
  // Repeated last, so that a log cut to its tail still names what failed.
  if (failed.length) {
    console.log(`# tests failed in ${engineName}:`);
    for (const f of failed) console.log(`#   ${f}`);
  }
});

for (const suite of suites) {
  describe(suite.file.replace('.test.mjs', ''), () => {
    let context;
    before(async () => {
      context = await engine.newContext();
    });
    after(async () => {
      await context?.close().catch(() => {});
    });
    for (const t of suite.tests) {
      test(t.name, { timeout: TEST_TIMEOUT_MS }, async (tc) => {
        const missing = (t.needs ?? []).filter((need) => engine.cannot[need]);
        if (missing.length) {
          const reason = missing.map((m) => engine.cannot[m]).join('; ');
          skipped.push(`${t.name}: ${reason}`);
          tc.skip(`${engineName}: ${reason}`);
          return;
        }
        const pages = [];
        const env = {
          url: server.url,
          engine,
          name: engineName,
          scratch,
          // Notes a check this engine's driver cannot make.
          skip(check, because) {
            const reason = engine.cannot[because] ?? because;
            const line = `${check}: ${reason}`;
            if (!skipped.includes(`${t.name}: ${line}`)) skipped.push(`${t.name}: ${line}`);
            tc.diagnostic(`skipped in ${engineName}: ${line}`);
          },
          can: (what) => !engine.cannot[what],
          async newPage(options) {
            const page = await engine.newPage(context, options);
            page.env = env;
            pages.push(page);
            return page;
          },
          requests: () => pages.flatMap((p) => p.requests ?? []),
        };
        try {
          await t.run(env);
          const errors = pages.flatMap((p) => p.errors);
          if (errors.length) throw new Error(`uncaught error in the page: ${errors[0].stack ?? errors[0]}`);
        } catch (error) {
          failed.push(`${suite.file} ${t.name}: ${String(error?.message ?? error).split('\n').slice(0, 6).join(' | ')}`);
          throw error;
        } finally {
          for (const page of pages) await page.close().catch(() => {});
        }
      });
    }
  });
}
