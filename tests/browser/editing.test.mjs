// The editing area: the gutter numbers every line of the text, stays level
// with the lines at every scroll position, and Tab inserts four spaces.
import assert from 'node:assert/strict';
import {
  chooseThroughOpen, decodePng, hex, inkRows, lineCount, nextFrame, numbers, openEditor, setText, state,
} from './harness.mjs';

// For every number the gutter shows, the distance between its vertical centre
// and the centre of the text line it belongs to (the text area's lines sit
// 14 px below its top edge, 21 px apart, moved up by its scroll offset).
function misalignment(page) {
  return page.evaluate(() => {
    const editor = document.getElementById('editor');
    const gutter = document.getElementById('lineNumbers');
    const node = gutter.firstChild;
    const box = gutter.getBoundingClientRect();
    const editorTop = editor.getBoundingClientRect().top + editor.clientTop;
    const range = document.createRange();
    // WebKit adds the end of the line before to a range that starts a line.
    const textRect = (r) => [...r.getClientRects()].filter((rect) => rect.width > 0).at(-1);
    const worst = { offBy: 0, line: 0 };
    let shown = 0;
    let line = 0;
    for (let start = 0; start < node.data.length;) {
      const end = node.data.indexOf('\n', start);
      line += 1;
      range.setStart(node, start);
      range.setEnd(node, end);
      const rect = textRect(range);
      if (rect.bottom > box.top && rect.top < box.bottom) {
        shown += 1;
        const expected = editorTop + 14 + (line - 1) * 21 - editor.scrollTop + 10.5;
        const offBy = (rect.top + rect.bottom) / 2 - expected;
        if (Math.abs(offBy) > Math.abs(worst.offBy)) Object.assign(worst, { offBy, line });
      }
      start = end + 1;
    }
    return { shown, ...worst, editorTop: editor.scrollTop, gutterTop: gutter.scrollTop };
  });
}

// Resolves once the text area's scroll offsets have kept still for three
// frames (wheel scrolling is animated).
function scrollSettled(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const editor = document.getElementById('editor');
    let last = '';
    let still = 0;
    const check = () => {
      const now = `${editor.scrollTop},${editor.scrollLeft}`;
      still = now === last ? still + 1 : 0;
      last = now;
      if (still >= 3) resolve();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }));
}

async function expectLevel(page, what) {
  await nextFrame(page);
  const m = await misalignment(page);
  assert.ok(m.shown > 10, `${what}: only ${m.shown} numbers in view`);
  assert.equal(m.gutterTop, m.editorTop, `${what}: gutter scrolled to ${m.gutterTop}, text area to ${m.editorTop}`);
  assert.ok(Math.abs(m.offBy) <= 1, `${what}: number ${m.line} stands ${m.offBy.toFixed(1)} px off its line`);
}

// Scroll-bar thickness: the page's 8 px where the -webkit- rules apply;
// Firefox's thin bars, the closest it comes.
const BAR_THICKNESS = { chromium: 8, webkit: 8, firefox: 6 };

// 300 lines, each holding its own number; line 3 optionally long enough to
// give the text area a horizontal scroll bar.
function numberedText(longLine) {
  const lines = [];
  for (let i = 1; i <= 300; i++) lines.push(i === 3 && longLine ? `3    ${'-'.repeat(400)}` : String(i));
  return lines.join('\n');
}

export const tests = [
  {
    name: 'the gutter follows typing, Enter, deletion, paste, cut, undo and redo',
    async run(env) {
      const page = await openEditor(env);
      const start = await state(page);
      assert.equal(start.value, '');
      assert.equal(start.gutter, '1\n');
      assert.equal(await page.evaluate(() => document.getElementById('editor').matches(':placeholder-shown')), true);
      const key = (...keys) => async () => {
        for (const k of keys) await page.keyboard.press(k);
      };
      const undo = (command, keys) => async () => {
        if (env.can('undoKeys')) return page.keyboard.press(keys);
        env.skip(`${keys} for ${command}`, 'undoKeys');
        return page.evaluate((c) => document.execCommand(c), command);
      };
      const steps = [
        ['type a word', () => page.keyboard.type('alpha'), 'alpha', 1],
        ['Enter', key('Enter'), 'alpha\n', 2],
        ['a word and two line ends', async () => {
          await page.keyboard.type('beta');
          await key('Enter', 'Enter')();
        }, 'alpha\nbeta\n\n', 4],
        ['Backspace removes the empty last line', key('Backspace'), 'alpha\nbeta\n', 3],
        ['Backspace at the start of a line joins two lines', key('ArrowUp', 'Home', 'Backspace'), 'alphabeta\n', 2],
        ['paste of CRLF and lone-CR lines', async () => {
          await page.setClipboard('one\r\ntwo\rthree');
          await key('Control+End', 'Control+v')();
        }, 'alphabeta\none\ntwo\nthree', 4],
        ['undo', undo('undo', 'Control+z'), 'alphabeta\n', 2],
        ['redo', undo('redo', 'Control+Shift+z'), 'alphabeta\none\ntwo\nthree', 4],
        ['cut across two line ends', key('Control+End', 'Shift+ArrowUp', 'Shift+ArrowUp', 'Control+x'), 'alphabeta\none', 2],
        ['paste it back', key('Control+v'), 'alphabeta\none\ntwo\nthree', 4],
        ['select all and delete', key('Control+a', 'Delete'), '', 1],
      ];
      for (const [what, act, text, lines] of steps) {
        await act();
        const now = await state(page);
        assert.equal(now.value, text, `${what}: text`);
        assert.equal(lineCount(now.value), lines);
        assert.equal(now.gutter, numbers(lines), `${what}: gutter`);
      }
    },
  },
  {
    name: 'the gutter widens at 100, 1000 and 10000 lines; numbers stay right-aligned',
    async run(env) {
      const page = await openEditor(env);
      const widths = {};
      for (const lines of [99, 100, 999, 1000, 10001]) {
        await chooseThroughOpen(page, { name: `${lines}.txt`, mimeType: 'text/plain', buffer: Buffer.from('\n'.repeat(lines - 1)) });
        assert.equal((await state(page)).gutter, numbers(lines));
        widths[lines] = await page.evaluate(() => {
          const gutter = document.getElementById('lineNumbers');
          const node = gutter.firstChild;
          const range = document.createRange();
          const rights = [];
          for (const [from, to] of [[0, 1], [node.data.lastIndexOf('\n', node.data.length - 2) + 1, node.data.length - 1]]) {
            range.setStart(node, from);
            range.setEnd(node, to);
            const rects = [...range.getClientRects()].filter((r) => r.width > 0);
            rights.push(rects.at(-1).right);
          }
          return {
            gutter: gutter.getBoundingClientRect().width,
            editor: document.getElementById('editor').getBoundingClientRect().width,
            digitsRight: rights,
            contentRight: gutter.getBoundingClientRect().right - 15,
          };
        });
      }
      assert.equal(widths[99].gutter, 56, 'two digits fit in the least width');
      assert.ok(widths[100].gutter > 56, `at 100 lines the gutter is ${widths[100].gutter} px`);
      assert.equal(widths[999].gutter, widths[100].gutter);
      assert.ok(widths[1000].gutter > widths[999].gutter, 'a fourth digit widens it again');
      assert.ok(widths[10001].gutter > widths[1000].gutter, 'and a fifth');
      for (const lines of [99, 100, 1000, 10001]) {
        assert.ok(Math.abs(widths[lines].gutter + widths[lines].editor - (widths[99].gutter + widths[99].editor)) < 0.01,
          `${lines} lines: the text area gives up what the gutter takes`);
        const [first, last] = widths[lines].digitsRight;
        assert.ok(Math.abs(first - last) < 0.5 && Math.abs(last - widths[lines].contentRight) < 0.5,
          `${lines} lines: "1" ends at ${first}, the last number at ${last}, content edge ${widths[lines].contentRight}`);
      }
    },
  },
  {
    name: 'numbers stay level with their lines at every scroll position, horizontal scroll bar or not',
    async run(env) {
      const page = await openEditor(env);
      const gutter = await page.box('#lineNumbers');
      const editorBox = await page.box('#editor');
      for (const longLine of [false, true]) {
        const label = longLine ? 'with a horizontal scroll bar' : 'without a horizontal scroll bar';
        await setText(page, numberedText(longLine), 0);
        await page.evaluate(() => {
          document.getElementById('editor').scrollTop = 0;
        });
        const bars = await page.evaluate(() => {
          const e = document.getElementById('editor');
          return { vertical: e.offsetWidth - e.clientWidth, horizontal: e.offsetHeight - e.clientHeight, height: e.scrollHeight };
        });
        // Whatever the engine's bar thickness (checked with the bars' look).
        assert.ok(bars.vertical > 0, `${label}: no vertical scroll bar`);
        assert.deepEqual(bars, { vertical: bars.vertical, horizontal: longLine ? bars.vertical : 0, height: 28 + 300 * 21 }, label);
        const moves = [
          ['at the top', async () => {}],
          ['scrolled by script to a fraction of a line', () => page.evaluate(() => {
            document.getElementById('editor').scrollTop = 2000.5;
          })],
          ['mouse wheel over the text', () => page.mouse.move(editorBox.x + 200, editorBox.y + 200).then(() => page.mouse.wheel(0, 777))],
          ['caret moved to the end (the browser scrolls)', () => page.keyboard.press('Control+End')],
          ['wheel past the end', () => page.mouse.wheel(0, 100000)],
          ['sideways to the end of the long line', () => page.evaluate(() => {
            document.getElementById('editor').scrollLeft = 100000;
          })],
          ['caret back to the top', () => page.keyboard.press('Control+Home')],
        ];
        for (const [what, act] of moves) {
          await act();
          await scrollSettled(page);
          await expectLevel(page, `${label}, ${what}`);
        }
        const max = await page.evaluate(() => {
          const e = document.getElementById('editor');
          e.scrollTop = 1e9;
          return e.scrollHeight - e.clientHeight;
        });
        await expectLevel(page, `${label}, at the very end`);
        assert.equal(await page.evaluate(() => document.getElementById('editor').scrollTop), max);
        // A wheel over the gutter moves neither the gutter nor the text.
        await page.mouse.move(gutter.x + gutter.width / 2, gutter.y + 100);
        await page.mouse.wheel(0, -500);
        await page.waitForTimeout(200);
        const after = await page.evaluate(() => [document.getElementById('lineNumbers').scrollTop, document.getElementById('editor').scrollTop]);
        assert.deepEqual(after, [max, max], `${label}: wheel over the gutter`);
        const gutterLeft = await page.evaluate(() => document.getElementById('lineNumbers').scrollLeft);
        assert.equal(gutterLeft, 0, 'the gutter never scrolls sideways');
      }
    },
  },
  {
    name: 'on screen, digits in the gutter and on their lines are drawn on the same pixel rows',
    async run(env) {
      const page = await openEditor(env);
      await setText(page, numberedText(true), 0);
      const boxes = await page.evaluate(() => {
        const g = document.getElementById('lineNumbers').getBoundingClientRect();
        const e = document.getElementById('editor');
        const r = e.getBoundingClientRect();
        return { gutter: { left: g.left, right: g.right }, editor: { left: r.left, top: r.top, right: r.right, inner: e.clientHeight } };
      });
      // With the horizontal bar showing: the top, the middle (a fraction of a
      // line off) and the very end, where the bar's height matters.
      for (const [what, top] of [['top', 0], ['the middle', 3000.5], ['the very end', 1e9]]) {
        await page.evaluate((top) => {
          document.getElementById('editor').scrollTop = top;
        }, top);
        await scrollSettled(page);
        const offsets = await page.evaluate(() => [document.getElementById('lineNumbers').scrollTop, document.getElementById('editor').scrollTop]);
        assert.equal(offsets[0], offsets[1], `${what}: gutter and text area scroll offsets`);
        // No caret in the picture: it would ink rows of the text alone.
        await page.evaluate(() => document.activeElement.blur());
        const image = decodePng(await page.screenshot());
        const y0 = Math.ceil(boxes.editor.top);
        const y1 = Math.floor(boxes.editor.top + boxes.editor.inner);
        const within = (rows) => rows.filter((y) => y >= y0 && y < y1);
        const gutterInk = within(inkRows(image, Math.ceil(boxes.gutter.left + 20), Math.floor(boxes.gutter.right - 15), '#161b22', '#484f58'));
        const textInk = within(inkRows(image, Math.ceil(boxes.editor.left + 20), Math.ceil(boxes.editor.left + 48), '#0d1117', '#e6edf3'));
        assert.ok(gutterInk.length > 150, `${what}: ${gutterInk.length} inked rows in the gutter`);
        const near = (rows) => (y) => rows.some((r) => Math.abs(r - y) <= 1);
        const strayGutter = gutterInk.filter((y) => !near(textInk)(y));
        const strayText = textInk.filter((y) => !near(gutterInk)(y));
        assert.deepEqual([strayGutter, strayText], [[], []], `${what}: rows inked on one side only`);
      }
    },
  },
  {
    name: 'scroll bars: dark thumbs on a dark track in every engine, the standard properties in Firefox alone',
    async run(env) {
      const page = await openEditor(env);
      await setText(page, numberedText(true), 0);
      await page.evaluate(() => {
        const editor = document.getElementById('editor');
        editor.scrollTop = 1e9;
        editor.blur();
      });
      await scrollSettled(page);
      const box = await page.evaluate(() => {
        const e = document.getElementById('editor');
        const r = e.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, inner: e.clientHeight, vertical: e.offsetWidth - e.clientWidth, horizontal: e.offsetHeight - e.clientHeight };
      });
      const bar = BAR_THICKNESS[env.name];
      assert.deepEqual([box.vertical, box.horizontal], [bar, bar], 'bar thickness');
      // Along the middle of each bar: a thumb of #30363d, nothing light.
      const image = decodePng(await page.screenshot());
      const right = Math.floor(box.right - bar / 2);
      const bottom = Math.floor(box.top + box.inner + bar / 2);
      const vertical = [];
      for (let y = Math.ceil(box.top); y < Math.floor(box.top + box.inner); y++) vertical.push(hex(image.pixel(right, y)));
      const horizontal = [];
      for (let x = Math.ceil(box.left); x < Math.floor(box.right) - bar; x++) horizontal.push(hex(image.pixel(x, bottom)));
      for (const [which, pixels] of [['vertical', vertical], ['horizontal', horizontal]]) {
        const thumb = pixels.filter((p) => p === '#30363d').length;
        assert.ok(thumb >= 20, `${which} thumb: ${thumb} px of #30363d`);
        const light = pixels.filter((p) => Math.max(...[1, 3, 5].map((i) => parseInt(p.slice(i, i + 2), 16))) > 0x50);
        assert.deepEqual(light.slice(0, 5), [], `${which} bar: ${light.length} light pixels`);
      }
      // Firefox gets the standard properties; the others must not see them,
      // or they drop the -webkit- rules.
      const standard = await page.evaluate(() => {
        const s = getComputedStyle(document.getElementById('editor'));
        return [s.scrollbarColor ?? 'auto', s.scrollbarWidth ?? 'auto'];
      });
      assert.deepEqual(standard, env.name === 'firefox' ? ['rgb(48, 54, 61) rgb(13, 17, 23)', 'thin'] : ['auto', 'auto'],
        'scrollbar-color and scrollbar-width');
    },
  },
  {
    name: 'Tab and Shift+Tab put four spaces in place of the selection and keep the focus',
    async run(env) {
      const page = await openEditor(env);
      const cases = [
        { what: 'caret mid-line', text: 'abcdef', select: [3, 3], keys: ['Tab'], expect: 'abc    def', caret: 7 },
        { what: 'caret at the start', text: 'abc', select: [0, 0], keys: ['Tab'], expect: '    abc', caret: 4 },
        { what: 'selection over three lines', text: 'one\ntwo\nthree\nfour', select: [1, 10], keys: ['Tab'], expect: 'o    ree\nfour', caret: 5 },
        { what: 'the same selection made backwards', text: 'one\ntwo\nthree\nfour', select: [1, 10, 'backward'], keys: ['Tab'], expect: 'o    ree\nfour', caret: 5 },
        { what: 'the whole text selected', text: 'a\nb\nc', select: [0, 5], keys: ['Tab'], expect: '    ', caret: 4 },
        { what: 'Shift+Tab, nothing outdented', text: '    indented', select: [4, 4], keys: ['Shift+Tab'], expect: '        indented', caret: 8 },
        { what: 'Tab held down (two key-downs)', text: 'x\ny', select: [1, 1], keys: ['Tab', 'Tab'], expect: 'x        \ny', caret: 9 },
        { what: 'text with surrogate pairs before the caret', text: '😀\n😀x', select: [5, 5], keys: ['Tab'], expect: '😀\n😀    x', caret: 9 },
      ];
      for (const c of cases) {
        await setText(page, c.text);
        await page.evaluate(([s, e, d]) => document.getElementById('editor').setSelectionRange(s, e, d), c.select);
        const keysBefore = await page.evaluate(() => window.__jotpaneTest.keys.length);
        for (const k of c.keys) await page.keyboard.press(k);
        const now = await state(page);
        assert.equal(now.value, c.expect, `${c.what}: text`);
        assert.deepEqual([now.start, now.end], [c.caret, c.caret], `${c.what}: caret`);
        assert.equal(now.focus, 'editor', `${c.what}: focus`);
        assert.equal(now.gutter, numbers(lineCount(c.expect)), `${c.what}: gutter`);
        const keys = (await page.evaluate(() => window.__jotpaneTest.keys)).slice(keysBefore).filter((k) => k.key !== 'Shift');
        // WebKitGTK names Shift+Tab "Unidentified"; its code is Tab's.
        assert.deepEqual(keys.map((k) => [k.code, k.prevented]), c.keys.map(() => ['Tab', true]), `${c.what}: the browser's Tab action was not suppressed`);
        // Typing goes on at the caret.
        await page.keyboard.type('!');
        const typed = await state(page);
        assert.equal(typed.value, c.expect.slice(0, c.caret) + '!' + c.expect.slice(c.caret), `${c.what}: typing after Tab`);
      }
      // Outside the text area Tab is the browser's: it moves the focus on.
      await page.focus('#filenameInput');
      await page.keyboard.press('Tab');
      const after = await page.evaluate(() => [document.activeElement.className, document.getElementById('filenameInput').value]);
      assert.deepEqual(after, ['btn-open', 'untitled.txt']);
    },
  },
  {
    name: 'a Tab key-down named "Unidentified", as WebKitGTK sends Shift+Tab, inserts four spaces too',
    async run(env) {
      const page = await openEditor(env);
      await setText(page, 'ab\ncd', 1);
      // The key-down WebKitGTK sends for Shift+Tab, made by hand so that every
      // engine sees it: the key value "Unidentified", the physical key Tab.
      const handled = await page.evaluate(() => {
        const editor = document.getElementById('editor');
        const init = { key: 'Unidentified', code: 'Tab', keyCode: 9, which: 9, shiftKey: true, bubbles: true, cancelable: true };
        const event = new KeyboardEvent('keydown', init);
        const sent = editor.dispatchEvent(event);
        return { prevented: !sent, code: event.code, key: event.key };
      });
      assert.deepEqual(handled, { prevented: true, code: 'Tab', key: 'Unidentified' }, 'the key-down was not handled as Tab');
      const now = await state(page);
      assert.deepEqual([now.value, now.start, now.end, now.focus, now.gutter], ['a    b\ncd', 5, 5, 'editor', '1\n2\n']);
      // Other keys without a name are the browser's.
      const other = await page.evaluate(() => {
        const event = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'KeyQ', bubbles: true, cancelable: true });
        return !document.getElementById('editor').dispatchEvent(event);
      });
      assert.equal(other, false, 'an unnamed key other than Tab was handled');
      assert.equal((await state(page)).value, 'a    b\ncd');
    },
  },
];
