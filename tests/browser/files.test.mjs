// Opening local files through the chooser and saving the text as a download.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  captureSave, chooseThroughOpen, expectNoSave, lineCount, numbers, openEditor, recorded, setText, state,
} from './harness.mjs';

const utf16 = (text, bigEndian) => {
  const le = Buffer.from(text, 'utf16le');
  if (bigEndian) le.swap16();
  return Buffer.concat([Buffer.from(bigEndian ? [0xfe, 0xff] : [0xff, 0xfe]), le]);
};
const utf8 = (text) => Buffer.from(text, 'utf8');

// Puts unsaved edits and another name in place, so that opening visibly
// replaces both.
async function dirty(page) {
  await setText(page, 'unsaved\nedits\n');
  await page.fill('#filenameInput', 'other.txt');
  await page.focus('#editor');
}

async function expectOpened(page, what, { text, name }) {
  const now = await state(page);
  assert.equal(now.value, text, `${what}: text`);
  assert.equal(now.name, name, `${what}: file-name field`);
  assert.equal(now.gutter, numbers(lineCount(text)), `${what}: gutter`);
  assert.equal(now.focus, 'editor', `${what}: focus`);
  assert.deepEqual([now.start, now.end], [text.length, text.length], `${what}: caret at the end`);
  const chooserFiles = await page.evaluate(() => document.getElementById('fileInput').files.length);
  assert.equal(chooserFiles, 0, `${what}: the chooser still holds a file`);
}

export const tests = [
  {
    name: 'opening files of every encoding and line-end style, then saving them back as UTF-8 with line feeds',
    async run(env) {
      const page = await openEditor(env);
      const cases = [
        { name: 'plain.txt', bytes: utf8('héllo wörld ✓\nline 2\n'), text: 'héllo wörld ✓\nline 2\n' },
        { name: 'bom.txt', bytes: Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), utf8('abc\ndef')]), text: 'abc\ndef' },
        { name: 'utf16le.txt', bytes: utf16('Grüße\n日本語 😀\n', false), text: 'Grüße\n日本語 😀\n' },
        { name: 'utf16be.txt', bytes: utf16('Grüße\n日本語 😀\n', true), text: 'Grüße\n日本語 😀\n' },
        {
          name: 'invalid.bin',
          mimeType: 'application/octet-stream',
          bytes: Buffer.from([0x61, 0xff, 0x62, 0xc3, 0x28, 0xe2, 0x82, 0x0a, 0x63, 0xf0, 0x9f, 0x98]),
          text: 'a\ufffdb\ufffd(\ufffd\nc\ufffd',
        },
        { name: 'crlf.txt', bytes: utf8('one\r\ntwo\r\n\r\nthree'), text: 'one\ntwo\n\nthree' },
        { name: 'cr.txt', bytes: utf8('one\rtwo\rthree\r'), text: 'one\ntwo\nthree\n' },
        { name: 'mixed.txt', bytes: utf8('a\r\nb\rc\nd'), text: 'a\nb\nc\nd' },
        { name: 'empty.txt', bytes: Buffer.alloc(0), text: '' },
        { name: 'Makefile', bytes: utf8('all:\n\techo hi\n'), text: 'all:\n\techo hi\n' },
        { name: 'my notes – ü.md', bytes: utf8('# Title\n'), text: '# Title\n' },
      ];
      for (const c of cases) {
        await dirty(page);
        await chooseThroughOpen(page, { name: c.name, mimeType: c.mimeType ?? 'text/plain', buffer: c.bytes });
        await expectOpened(page, c.name, { text: c.text, name: c.name });
        const save = await captureSave(page, () => page.click('.btn-save'));
        assert.equal(save.linkName, c.name, `${c.name}: saved under`);
        assert.deepEqual(save.bytes, utf8(c.text), `${c.name}: bytes saved`);
      }
    },
  },
  {
    name: 'choosing the same file twice reads it twice, replacing the edits made in between',
    async run(env) {
      const file = path.join(env.scratch, 'same.txt');
      fs.writeFileSync(file, 'first line\nsecond line\n');
      const page = await openEditor(env);
      for (const round of [1, 2, 3]) {
        await dirty(page);
        await chooseThroughOpen(page, file);
        await expectOpened(page, `choice ${round}`, { text: 'first line\nsecond line\n', name: 'same.txt' });
        assert.equal((await recorded(page)).reads, round);
      }
    },
  },
  {
    name: 'when a second file is chosen before the first is read, the file chosen last stands',
    async run(env) {
      const page = await openEditor(env);
      // The large file takes longer to read, so its read finishes last; had it
      // been chosen last it would stand in any case.
      const orders = [
        { what: 'a large file, then a small one', files: [['large.txt', 8e6], ['small.txt', 0]], stands: 'small.txt' },
      ];
      for (const order of orders) {
        await dirty(page);
        const before = (await recorded(page)).reads;
        // Both choices are made in one task, so neither read can finish between them.
        await page.evaluate((files) => {
          const input = document.getElementById('fileInput');
          for (const [name, padding] of files) {
            const transfer = new DataTransfer();
            transfer.items.add(new File(['x'.repeat(padding), `${name}\nlast line`], name, { type: 'text/plain' }));
            input.files = transfer.files;
            input.dispatchEvent(new Event('change'));
          }
        }, order.files);
        await page.waitForFunction((n) => window.__jotpaneTest.reads === n, before + 2, { timeout: 30000 });
        const now = await page.evaluate(() => ({
          name: document.getElementById('filenameInput').value,
          end: document.getElementById('editor').value.slice(-30),
          gutter: document.getElementById('lineNumbers').textContent,
        }));
        assert.deepEqual(now, { name: order.stands, end: `${order.stands}\nlast line`.slice(-30), gutter: '1\n2\n' }, order.what);
      }
    },
  },
  {
    name: 'closing the chooser without a choice changes nothing',
    needs: ['fileChooser'],
    async run(env) {
      const page = await openEditor(env);
      await dirty(page);
      const before = await state(page);
      await page.chooseFiles([]);
      await page.waitForTimeout(300);
      const after = await state(page);
      assert.deepEqual({ ...after, focus: null }, { ...before, focus: null });
      assert.equal((await recorded(page)).reads, 0);
    },
  },
  {
    name: 'Save downloads the text under the trimmed name, or untitled.txt, and changes nothing on the page',
    async run(env) {
      const page = await openEditor(env);
      const text = 'Zeile 1 – ü\n\t😀 two\n';
      await setText(page, text, 3);
      const cases = [
        { field: 'notes.md', link: 'notes.md', browser: ['notes.md'] },
        { field: '  spaced name.txt  ', link: 'spaced name.txt', browser: ['spaced name.txt'] },
        { field: '', link: 'untitled.txt', browser: ['untitled.txt'] },
        { field: ' \t   ', link: 'untitled.txt', browser: ['untitled.txt'] },
        { field: '\u00a0\u3000report.csv\ufeff\u2003', link: 'report.csv', browser: ['report.csv'] },
        // A browser may add an extension of its own to a name without one;
        // the page itself adds none.
        { field: 'README', link: 'README', browser: ['README', 'README.txt'] },
      ];
      for (const c of cases) {
        await page.fill('#filenameInput', c.field);
        await page.focus('#editor');
        await page.evaluate(() => document.getElementById('editor').setSelectionRange(3, 5));
        const save = await captureSave(page, () => page.evaluate(() => saveFile()));
        assert.equal(save.linkName, c.link, `${JSON.stringify(c.field)}: name given to the link`);
        assert.ok(c.browser.includes(save.suggested), `${JSON.stringify(c.field)}: the browser saved it as ${JSON.stringify(save.suggested)}`);
        assert.deepEqual(save.bytes, utf8(text), `${JSON.stringify(c.field)}: bytes`);
        const blob = save.log.blobs.at(-1);
        assert.equal(blob.type, 'text/plain; charset=utf-8');
        assert.equal(save.click.href, blob.url, 'the link points at the text');
        assert.equal(save.click.connected, false, 'the link is never put in the document');
        assert.deepEqual(save.log.revoked.at(-1), { url: blob.url, afterClicks: save.log.clicks.length }, 'URL revoked right after the click');
        const now = await state(page);
        assert.deepEqual([now.value, now.name, now.start, now.end, now.focus], [text, c.field, 3, 5, 'editor'], 'saving changed the page');
      }
      // An empty text saves an empty file.
      await setText(page, '');
      const empty = await captureSave(page, () => page.click('.btn-save'));
      assert.equal(empty.bytes.length, 0);
    },
  },
  {
    name: 'Ctrl+S and Meta+S save from the text area only, and only with a lower-case s',
    async run(env) {
      const page = await openEditor(env);
      await page.fill('#filenameInput', 'keys.txt');
      const saving = [
        ['Control+s'],
        ['Meta+s'],
        ['Control+Alt+s'],
      ];
      for (const [keys] of saving) {
        await setText(page, 'abcdef', 3);
        const save = await captureSave(page, () => page.keyboard.press(keys));
        assert.equal(save.linkName, 'keys.txt', keys);
        assert.deepEqual(save.bytes, utf8('abcdef'), keys);
        const last = save.log.keys.at(-1);
        assert.deepEqual([last.key, last.prevented, last.target], ['s', true, 'editor'], `${keys}: browser's own save not suppressed`);
        // The focus stays and typing goes on at the caret.
        await page.keyboard.type('X');
        assert.deepEqual([(await state(page)).value, (await state(page)).focus], ['abcXdef', 'editor'], keys);
      }
      const notSaving = [
        ['Shift+Ctrl+S in the text area', async () => page.focus('#editor'), 'Control+Shift+S', 'S'],
        ['Ctrl+S in the file-name field', async () => page.focus('#filenameInput'), 'Control+s', 's'],
        ['Ctrl+S on the Open button', async () => page.focus('.btn-open'), 'Control+s', 's'],
        ['Ctrl+S with nothing focused', () => page.evaluate(() => document.activeElement.blur()), 'Control+s', 's'],
      ];
      for (const [what, focus, keys, key] of notSaving) {
        await setText(page, 'abcdef', 3);
        await focus();
        await expectNoSave(page, () => page.keyboard.press(keys), what);
        const last = (await recorded(page)).keys.at(-1);
        assert.deepEqual([last.key, last.prevented], [key, false], `${what}: the page handled the key`);
        assert.equal((await state(page)).value, 'abcdef', what);
      }
    },
  },
  {
    name: 'a session of typing, opening and saving requests nothing but the document',
    needs: ['requests'],
    async run(env) {
      const page = await openEditor(env);
      await page.keyboard.type('hello');
      await page.keyboard.press('Tab');
      await chooseThroughOpen(page, { name: 'a.txt', mimeType: 'text/plain', buffer: utf8('opened\n') });
      await captureSave(page, () => page.click('.btn-save'));
      await page.focus('#editor');
      await captureSave(page, () => page.keyboard.press('Control+s'));
      await page.waitForTimeout(300);
      const requests = env.requests()
        .filter((r) => !r.url.startsWith('blob:'))
        .map((r) => `${r.method} ${new URL(r.url).pathname} ${r.navigation ? 'document' : 'other'}`)
        .filter((r) => r !== 'GET /favicon.ico other');
      assert.deepEqual(requests, ['GET / document']);
      const resources = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname));
      assert.deepEqual(resources.filter((p) => p !== '/favicon.ico'), [], 'resources loaded by the page');
    },
  },
];
