// Typing and opening benchmark for the editor page, in headless Chromium and
// Firefox against the real jotpane binary.
//
//   node bench/page/typing.mjs [path/to/jotpane]      (default: build/release/jotpane)
//   QUICK=1 node bench/page/typing.mjs ...            (up to 100,000 lines, fewer samples)
//
// The full run includes 1,000,000 lines, where the browsers' own text areas
// need seconds per keystroke and minutes per open: expect an hour or more.
//   SIZES=1000,10000 node bench/page/typing.mjs ...   (choose line counts)
//   ENGINES=firefox node bench/page/typing.mjs ...    (choose engines: chromium,firefox)
//
// Firefox rounds performance.now() and event time stamps to whole
// milliseconds unless told not to: the benchmark turns that rounding off.
//
// For each line count the same text is held by two pages side by side:
//   editor  the page the binary serves, the text opened through its file chooser;
//   bare    the served page stripped of its gutter, welcome panel and the
//           script's listeners: the same text area, styled the same, in a
//           page of the same origin (Chromium does work of its own on every
//           caret move in a page of an http origin, about 15 ms per keystroke
//           at 10,000 lines here, that it skips on about:blank), its value
//           set by the harness.
// Each page has a window of its own and is brought to the front before each
// timed key: Firefox does less work for a window without the focus.
// A keystroke is timed from the key-down event's time stamp to the end of the
// next painted frame (a message posted from the frame's animation callback
// runs once style, layout and paint of that frame are done). Keystrokes
// alternate between the two pages, so noise on this shared machine falls on
// both alike. Medians are printed with the ratio editor / bare.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchEngine } from '../../tests/browser/engines.mjs';
import { startServer } from '../../tests/browser/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? path.join(here, '../../build/release/jotpane'));
const quick = process.env.QUICK === '1';
const caret = process.env.CARET ?? 'start';
const engines = (process.env.ENGINES ?? 'chromium,firefox').split(',');
const sizes = (process.env.SIZES ?? (quick ? '1000,10000,100000' : '1000,10000,100000,1000000')).split(',').map(Number);

// Samples per page and size: letters typed, Enter/Backspace pairs, file opens.
function plan(lines) {
  if (lines >= 1000000) return quick ? { chars: 3, breaks: 1, opens: 1 } : { chars: 9, breaks: 2, opens: 2 };
  if (lines >= 100000) return quick ? { chars: 7, breaks: 2, opens: 1 } : { chars: 25, breaks: 6, opens: 3 };
  return quick ? { chars: 15, breaks: 4, opens: 2 } : { chars: 41, breaks: 12, opens: 5 };
}

// One deterministic line shape for every size: about 40 characters.
function lineText(i) {
  return `${i}\tconst value${i % 97} = compute(${(i * 7919) % 10007}, "item");`;
}

// The same lines, built inside a page (the bare page gets its text this way).
const makeTextSource = `(lines) => {
  const parts = new Array(lines);
  for (let i = 0; i < lines; i++) parts[i] = (${lineText.toString()})(i + 1);
  return parts.join('\\n');
}`;

// Installed in both pages after they have loaded: times each keystroke from
// its key-down to the end of the frame that follows its input event.
function instrument() {
  const state = { start: 0, resolve: null };
  window.__bench = state;
  const afterNextFrame = (callback) => {
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = callback;
      channel.port2.postMessage(null);
    });
  };
  window.addEventListener('keydown', (event) => {
    state.start = Math.min(event.timeStamp, performance.now());
  }, true);
  window.addEventListener('input', () => {
    const start = state.start;
    afterNextFrame(() => state.resolve?.(performance.now() - start));
  }, true);
  state.expect = () => new Promise((resolve) => {
    state.resolve = resolve;
  });
  state.afterNextFrame = afterNextFrame;
}

// Long runs (a million lines takes many minutes) report where they are.
const progress = (message) => console.error(`  ${new Date().toTimeString().slice(0, 8)} ${message}`);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => (value >= 100 ? value.toFixed(0) : value.toFixed(1));

async function timedKey(page, key) {
  // The page typed into is the one in front, as for a user: Firefox does less
  // work for a window without the focus.
  await page.bringToFront();
  await page.evaluate(() => {
    window.__bench.pending = window.__bench.expect();
  });
  await page.keyboard.press(key);
  return page.evaluate(() => window.__bench.pending);
}

// Puts the caret at the start of the text (CARET=middle: of the middle line)
// and that line in view.
async function caretTo(page, where) {
  await page.evaluate(async (where) => {
    const area = document.querySelector('textarea');
    const text = area.value;
    let lines = 1;
    for (let at = text.indexOf('\n'); at !== -1; at = text.indexOf('\n', at + 1)) lines++;
    if (where !== 'middle') lines = 0;
    let at = 0;
    for (let i = 0; i < lines >> 1; i++) at = text.indexOf('\n', at) + 1;
    area.focus();
    area.setSelectionRange(at, at);
    area.scrollTop = Math.max(0, (lines >> 1) * 21 - 200);
    await new Promise((r) => window.__bench.afterNextFrame(r));
  }, where);
}

async function openInEditor(page, file, lines) {
  // Starts from an empty editor, so that every open replaces a short text.
  await page.evaluate(async () => {
    const area = document.getElementById('editor');
    area.value = '';
    area.dispatchEvent(new Event('input'));
    await new Promise((r) => window.__bench.afterNextFrame(r));
  });
  // Times from the click on Open, and from the chooser's change event, to the
  // end of the first frame painted after the gutter shows `lines` numbers.
  await page.evaluate((lines) => {
    const bench = window.__bench;
    bench.opened = new Promise((resolve) => {
      let clicked = 0;
      let chosen = 0;
      const onClick = () => {
        clicked = performance.now();
      };
      const onChange = () => {
        chosen = performance.now();
      };
      document.querySelector('.btn-open').addEventListener('click', onClick, { capture: true, once: true });
      document.getElementById('fileInput').addEventListener('change', onChange, { capture: true, once: true });
      const gutter = document.getElementById('lineNumbers');
      const expected = `\n${lines}\n`;
      const observer = new MutationObserver(() => {
        if (!gutter.textContent.endsWith(expected)) return;
        observer.disconnect();
        bench.afterNextFrame(() => {
          const end = performance.now();
          resolve({ fromClick: end - clicked, fromChoice: end - chosen });
        });
      });
      observer.observe(gutter, { characterData: true, childList: true, subtree: true });
    });
  }, lines);
  await page.chooseFiles([file]);
  return page.evaluate(() => window.__bench.opened);
}

async function bareShow(page, lines) {
  return page.evaluate(async ({ lines, source }) => {
    const makeText = (0, eval)(source);
    const text = makeText(lines);
    const area = document.querySelector('textarea');
    area.value = '';
    await new Promise((r) => window.__bench.afterNextFrame(r));
    const start = performance.now();
    area.value = text;
    await new Promise((r) => window.__bench.afterNextFrame(r));
    return performance.now() - start;
  }, { lines, source: makeTextSource });
}

async function measureSize(engine, url, lines, dir) {
  const counts = plan(lines);
  const file = path.join(dir, `lines-${lines}.txt`);
  const stream = fs.createWriteStream(file);
  for (let i = 1; i <= lines; i++) {
    if (!stream.write(lineText(i) + (i < lines ? '\n' : ''))) await new Promise((r) => stream.once('drain', r));
  }
  await new Promise((r) => stream.end(r));

  // One context each: two pages of one context share a window in headless
  // Chromium, and the one not in front then paints late or not at all.
  const viewport = { width: 1280, height: 800 };
  const editorContext = await engine.newContext();
  const bareContext = await engine.newContext();
  const editor = await engine.newPage(editorContext, { viewport, window: true });
  const bare = await engine.newPage(bareContext, { viewport, window: true });
  await editor.goto(url);
  await editor.evaluate(instrument);
  await editor.click('.btn-start');
  // The bare page is the served page stripped of the gutter, the welcome
  // panel and the script's listeners: the same text area with the same style.
  await bare.goto(url);
  await bare.evaluate(() => {
    document.getElementById('welcomeOverlay').remove();
    document.getElementById('lineNumbers').remove();
    const area = document.getElementById('editor');
    area.replaceWith(area.cloneNode(true));
  });
  await bare.evaluate(instrument);

  const opens = [];
  const shows = [];
  for (let i = 0; i < counts.opens; i++) {
    opens.push(await openInEditor(editor, file, lines));
    shows.push(await bareShow(bare, lines));
  }
  progress(`${lines} lines: ${counts.opens} opens done`);
  await caretTo(editor, caret);
  await caretTo(bare, caret);
  // The pointer rests over the text in both pages: after each layout the
  // browser hit-tests under it, which costs the same on either page.
  await editor.mouse.move(640, 400);
  await bare.mouse.move(640, 400);

  const typed = { editor: [], bare: [] };
  const breaks = { editor: [], bare: [] };
  const pages = [['editor', editor], ['bare', bare]];
  for (const [, page] of pages) {
    for (let i = 0; i < 3; i++) {
      await timedKey(page, 'x'); // warm-up
      await timedKey(page, 'Backspace');
    }
  }
  for (let i = 0; i < counts.chars; i++) {
    // A letter typed, then removed: the text stays as it was opened.
    for (const [name, page] of i % 2 ? pages.slice().reverse() : pages) {
      typed[name].push(await timedKey(page, 'x'));
      typed[name].push(await timedKey(page, 'Backspace'));
    }
  }
  progress(`${lines} lines: letters done`);
  for (let i = 0; i < counts.breaks; i++) {
    for (const [name, page] of i % 2 ? pages.slice().reverse() : pages) {
      breaks[name].push(await timedKey(page, 'Enter'));
      breaks[name].push(await timedKey(page, 'Backspace'));
    }
  }
  await editorContext.close();
  await bareContext.close();
  fs.rmSync(file);
  return {
    lines,
    typeEditor: median(typed.editor),
    typeBare: median(typed.bare),
    breakEditor: median(breaks.editor),
    breakBare: median(breaks.bare),
    openClick: median(opens.map((o) => o.fromClick)),
    openChoice: median(opens.map((o) => o.fromChoice)),
    bareShow: median(shows),
    samples: counts,
  };
}

function table(head, rows) {
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => '| ' + cells.map((c, i) => (i ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join(' | ') + ' |';
  return [line(head), '|' + widths.map((w, i) => (i ? '-'.repeat(w + 1) + ':' : '-'.repeat(w + 2))).join('|') + '|', ...rows.map(line)].join('\n');
}

async function main() {
  if (!fs.existsSync(binary)) {
    console.error(`no binary at ${binary}; build it first or pass its path`);
    process.exit(2);
  }
  console.log(`load average at start: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} (${os.cpus().length} cores)`);
  for (const name of engines) await benchEngine(name);
}

async function benchEngine(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'jotpane-bench-'));
  const server = await startServer(binary);
  const engine = await launchEngine(name, {
    scratch: dir,
    firefoxPrefs: { 'privacy.reduceTimerPrecision': false, 'privacy.resistFingerprinting.reduceTimerPrecision.jitter': false },
  });
  const version = await engine.version();
  const results = [];
  try {
    for (const lines of sizes) {
      const started = Date.now();
      results.push(await measureSize(engine, server.url, lines, dir));
      console.error(`${name}: ${lines} lines measured in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    }
  } finally {
    await engine.close();
    server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const n = (v) => v.toLocaleString('en-US');
  console.log(`\nKeystroke to end of next painted frame, median ms (${version}${quick ? ', QUICK' : ''}, caret at the ${caret === 'middle' ? 'middle line' : 'start of the text'})\n`);
  console.log(table(
    ['lines', 'letter in/out: editor', 'letter in/out: bare', 'ratio', 'Enter/Backspace: editor', 'Enter/Backspace: bare', 'ratio'],
    results.map((r) => [n(r.lines), ms(r.typeEditor), ms(r.typeBare), (r.typeEditor / r.typeBare).toFixed(2) + 'x',
      ms(r.breakEditor), ms(r.breakBare), (r.breakEditor / r.breakBare).toFixed(2) + 'x']),
  ));
  console.log('\nOpening a file, median ms: editor from the Open click and from the choice to text and gutter painted;\nbare: setting the same text as the bare text area\'s value to painted\n');
  console.log(table(
    ['lines', 'Open click to shown', 'choice to shown', 'bare value to shown'],
    results.map((r) => [n(r.lines), ms(r.openClick), ms(r.openChoice), ms(r.bareShow)]),
  ));
  console.log(`\nsamples per page and size: ${results.map((r) => `${n(r.lines)}: ${r.samples.chars * 2} letters typed or removed, ${r.samples.breaks * 2} line breaks, ${r.samples.opens} opens`).join('; ')}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
