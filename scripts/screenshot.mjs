// Draws docs/screenshot.png: the editor with a small file open, in the same
// headless Chromium the browser tests use (ENGINE=firefox: in Firefox).
//
//   node scripts/screenshot.mjs [path/to/jotpane] [output.png]
//
// Needs the test dependencies (tests/browser: npm ci).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchEngine } from '../tests/browser/engines.mjs';
import { startServer } from '../tests/browser/server.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const binary = path.resolve(process.argv[2] ?? path.join(root, 'build/release/jotpane'));
const output = path.resolve(process.argv[3] ?? path.join(root, 'docs/screenshot.png'));

const SAMPLE = `# Trip notes

Packing
- passport, tickets
- charger and adapter
- rain jacket

Day 1
    08:10  train to the coast
    12:30  lunch at the harbour
    15:00  walk to the lighthouse

Ideas
- keep a list of good cafés
- write the day up every evening
`;

async function main() {
  if (!fs.existsSync(binary)) {
    console.error(`no binary at ${binary}; build it first or pass its path`);
    process.exit(2);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'jotpane-shot-'));
  const file = path.join(dir, 'trip-notes.md');
  fs.writeFileSync(file, SAMPLE);
  const server = await startServer(binary);
  const engine = await launchEngine(process.env.ENGINE ?? 'chromium', { scratch: dir });
  try {
    const page = await engine.newPage(await engine.newContext(), { viewport: { width: 960, height: 540 } });
    await page.goto(server.url);
    await page.click('.btn-start');
    await page.chooseFiles([file]);
    await page.waitForFunction(() => document.getElementById('filenameInput').value === 'trip-notes.md');
    // Caret at the end of the "Day 1" heading, the pointer out of the way.
    await page.evaluate(() => {
      const editor = document.getElementById('editor');
      const at = editor.value.indexOf('Day 1') + 'Day 1'.length;
      editor.setSelectionRange(at, at);
    });
    await page.mouse.move(0, 539);
    fs.mkdirSync(path.dirname(output), { recursive: true });
    fs.writeFileSync(output, await page.screenshot());
    console.log(`wrote ${path.relative(process.cwd(), output)}`);
  } finally {
    await engine.close();
    server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
