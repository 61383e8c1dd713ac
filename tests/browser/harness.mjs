// Helpers shared by the browser test files.
import assert from 'node:assert/strict';
import zlib from 'node:zlib';

// Added to every page before its own script runs. It watches, without
// changing what the page does: links clicked (with the download name the page
// gave them), object URLs made and revoked, file reads finished, and each
// key-down as it leaves the page (whether a handler prevented its default).
export function recorder() {
  const log = { clicks: [], blobs: [], revoked: [], reads: 0, keys: [], animations: [] };
  Object.defineProperty(window, '__jotpaneTest', { value: log });
  const click = HTMLAnchorElement.prototype.click;
  HTMLAnchorElement.prototype.click = function () {
    log.clicks.push({
      download: this.getAttribute('download'),
      href: this.href,
      connected: this.isConnected,
    });
    return click.call(this);
  };
  const create = URL.createObjectURL;
  URL.createObjectURL = function (object) {
    const url = create.call(URL, object);
    log.blobs.push({ url, object });
    return url;
  };
  const revoke = URL.revokeObjectURL;
  URL.revokeObjectURL = function (url) {
    log.revoked.push({ url, afterClicks: log.clicks.length });
    return revoke.call(URL, url);
  };
  const readAsText = FileReader.prototype.readAsText;
  FileReader.prototype.readAsText = function (...args) {
    this.addEventListener('loadend', () => {
      log.reads += 1;
    });
    return readAsText.apply(this, args);
  };
  for (const type of ['animationstart', 'animationend']) {
    window.addEventListener(type, (event) => {
      log.animations.push(`${type} ${event.animationName} ${event.target.className}`);
    }, true);
  }
  window.addEventListener('keydown', (event) => {
    const target = event.target;
    log.keys.push({
      key: event.key,
      code: event.code,
      prevented: event.defaultPrevented,
      target: target.id || target.className || target.tagName.toLowerCase(),
    });
  });
}

// "1\n2\n...n\n": what the gutter holds for a text of n lines.
export function numbers(count) {
  let text = '';
  for (let i = 1; i <= count; i++) text += `${i}\n`;
  return text;
}

// Lengths from layout, equal within what engines round to (Firefox lays out
// in sixtieths of a pixel).
export function assertClose(actual, expected, what, within = 0.05) {
  const a = [].concat(actual);
  const e = [].concat(expected);
  assert.ok(a.length === e.length && a.every((v, i) => Math.abs(v - e[i]) <= within),
    `${what}: ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
}

export const lineCount = (text) => text.split('\n').length;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Loads the editor in a new page; closes the welcome panel with its start
// button unless told not to.
export async function openEditor(env, { welcome = false, viewport } = {}) {
  const page = await env.newPage(viewport ? { viewport } : undefined);
  const response = await page.goto(env.url);
  if (response) assert.equal(response.status, 200);
  if (!welcome) {
    await page.click('.btn-start');
    await page.waitForFunction(() => document.activeElement?.id === 'editor');
  }
  return page;
}

export function state(page) {
  return page.evaluate(() => ({
    value: document.getElementById('editor').value,
    gutter: document.getElementById('lineNumbers').textContent,
    start: document.getElementById('editor').selectionStart,
    end: document.getElementById('editor').selectionEnd,
    focus: document.activeElement?.id || document.activeElement?.tagName.toLowerCase() || null,
    name: document.getElementById('filenameInput').value,
  }));
}

// Sets the text area's text as a paste would (an input event follows), and
// leaves the caret at `caret` (default: end).
export async function setText(page, text, caret = text.length) {
  await page.evaluate(([text, caret]) => {
    const editor = document.getElementById('editor');
    editor.focus();
    editor.select();
    document.execCommand('insertText', false, text);
    editor.setSelectionRange(caret, caret);
  }, [text, caret]);
}

export const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => {
  requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
}));

export const recorded = (page) => page.evaluate(() => {
  const log = window.__jotpaneTest;
  return { clicks: log.clicks, revoked: log.revoked, reads: log.reads, keys: log.keys,
    blobs: log.blobs.map((b) => ({ url: b.url, type: b.object.type, size: b.object.size })) };
});

// Chooses `files` (paths or {name, buffer}) through the Open button and the
// browser's file chooser, then waits until one more file read has finished
// and the page's load handler has run.
export async function chooseThroughOpen(page, files) {
  const before = await page.evaluate(() => window.__jotpaneTest.reads);
  const chosen = await page.chooseFiles(files);
  if (!chosen.throughOpen) page.env.skip('the Open button opens the file chooser', 'fileChooser');
  assert.equal(chosen.multiple, false, 'the chooser takes one file at a time');
  await page.waitForFunction((n) => window.__jotpaneTest.reads > n, before);
}

// The bytes of the blob behind the page's last download link.
const lastBlobBytes = (page) => page.evaluate(async () => {
  const blob = window.__jotpaneTest.blobs.at(-1).object;
  return [...new Uint8Array(await blob.arrayBuffer())];
});

// Runs `action` and returns the download it causes: the name the page gave the
// link, the name the browser saved under and the bytes written. Where the
// driver sees no downloads, the bytes are those of the blob the link points at.
export async function captureSave(page, action) {
  const clicksBefore = (await recorded(page)).clicks.length;
  let download = null;
  if (page.env.can('downloads')) {
    download = await page.captureDownload(action);
    assert.ok(download, 'no file was downloaded');
  } else {
    await action();
    await page.waitForFunction((n) => window.__jotpaneTest.clicks.length > n, clicksBefore);
    page.env.skip('the file the browser writes', 'downloads');
  }
  const log = await recorded(page);
  assert.equal(log.clicks.length, clicksBefore + 1, 'one link clicked per save');
  const click = log.clicks.at(-1);
  const blobBytes = Buffer.from(await lastBlobBytes(page));
  if (download) assert.deepEqual(download.bytes, blobBytes, 'the browser wrote what the page handed it');
  return {
    linkName: click.download, click, suggested: download ? download.suggested : click.download,
    bytes: download ? download.bytes : blobBytes, log,
  };
}

// Runs `action` and checks that the page started no download. A save that must
// happen comes right behind it (the page's own save function, which works with the
// welcome panel over the Save button too): the page handles events in order, so a
// download the action started would have clicked its link first.
export async function expectNoSave(page, action, what) {
  const clicksBefore = (await recorded(page)).clicks.length;
  await action();
  const behind = await captureSave(page, () => page.evaluate(() => saveFile()));
  assert.equal(behind.log.clicks.length, clicksBefore + 1, `${what}: the page clicked a download link`);
}

// Minimal PNG reader for screenshots (8-bit RGB or RGBA, not
// interlaced). Returns { width, height, pixel(x, y) -> [r, g, b] }.
export function decodePng(buffer) {
  assert.equal(buffer.readUInt32BE(0), 0x89504e47, 'not a PNG');
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, `colour type ${body[9]}`);
      assert.equal(body[12], 0, 'interlaced PNG');
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  return {
    width,
    height,
    pixel: (x, y) => [...pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3)],
  };
}

export const hex = (rgb) => '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

// Rows of `image` inside the column range [x0, x1) where some pixel is at
// least half-way from `background` to `ink`: where glyphs are drawn.
export function inkRows(image, x0, x1, background, ink) {
  const bg = [1, 3, 5].map((i) => parseInt(background.slice(i, i + 2), 16));
  const fg = [1, 3, 5].map((i) => parseInt(ink.slice(i, i + 2), 16));
  const full = Math.hypot(...fg.map((v, i) => v - bg[i]));
  const rows = [];
  for (let y = 0; y < image.height; y++) {
    for (let x = x0; x < x1; x++) {
      const p = image.pixel(x, y);
      if (Math.hypot(...p.map((v, i) => v - bg[i])) >= full / 2) {
        rows.push(y);
        break;
      }
    }
  }
  return rows;
}
