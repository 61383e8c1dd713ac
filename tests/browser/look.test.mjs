// What a user sees first: the document's texts, and the sizes and colours of
// the toolbar, the editing area, the buttons and the welcome panel.
import assert from 'node:assert/strict';
import { assertClose, openEditor } from './harness.mjs';

export const tests = [
  {
    name: 'the served document: its blocks, controls and texts',
    async run(env) {
      const page = await env.newPage();
      const response = await page.goto(env.url);
      if (response) assert.equal(response.contentType, 'text/html; charset=utf-8');
      else env.skip('the media type the browser received', 'responses');
      const doc = await page.evaluate(() => {
        const attrs = (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
        return {
          mode: document.compatMode,
          charset: document.characterSet,
          lang: document.documentElement.lang,
          title: document.title,
          viewport: document.querySelector('meta[name=viewport]').content,
          blocks: [...document.body.children].map((el) => [el.tagName.toLowerCase(), el.id, el.className]),
          script: attrs(document.querySelector('body > script')),
          toolbar: [...document.querySelector('.toolbar').children].map((el) => [el.tagName.toLowerCase(), attrs(el), el.textContent]),
          area: [...document.querySelector('.editor-wrap').children].map((el) => [el.tagName.toLowerCase(), attrs(el), el.textContent]),
          chooser: attrs(document.getElementById('fileInput')),
          welcome: [...document.querySelector('.welcome-box').children].map((el) => [el.tagName.toLowerCase(), el.className, el.className === 'shortcuts' ? el.innerHTML.replace(/\s+/g, ' ').trim() : el.textContent]),
          start: attrs(document.querySelector('.btn-start')),
          frame: ['.toolbar', '.editor-wrap', '.welcome-box', '.logo'].map((s) => attrs(document.querySelector(s))),
          functions: ['openFile', 'saveFile', 'closeWelcome', 'updateLineNumbers'].map((f) => typeof window[f]),
        };
      });
      assert.deepEqual(doc, {
        mode: 'CSS1Compat',
        charset: 'UTF-8',
        lang: 'en',
        title: 'Jotpane',
        viewport: 'width=device-width, initial-scale=1.0',
        blocks: [['div', '', 'toolbar'], ['div', '', 'editor-wrap'], ['input', 'fileInput', ''], ['div', 'welcomeOverlay', 'welcome-overlay'], ['script', '', '']],
        script: {},
        toolbar: [
          ['span', { class: 'app-name' }, 'Jotpane'],
          ['div', { class: 'divider' }, ''],
          ['input', { type: 'text', id: 'filenameInput', class: 'filename-input', value: 'untitled.txt', spellcheck: 'false', autocomplete: 'off', title: 'Filename — edit before saving', 'aria-label': 'File name' }, ''],
          ['button', { class: 'btn-open', onclick: 'openFile()' }, 'Open'],
          ['button', { class: 'btn-save', onclick: 'saveFile()' }, 'Save'],
        ],
        area: [
          ['div', { id: 'lineNumbers', class: 'line-numbers', 'aria-hidden': 'true', inert: '' }, '1\n'],
          ['textarea', { id: 'editor', placeholder: 'Start typing...', spellcheck: 'false', autocomplete: 'off' }, ''],
        ],
        chooser: { type: 'file', id: 'fileInput', style: 'display: none' },
        welcome: [
          ['div', 'logo', 'Jotpane'],
          ['div', 'tagline', 'A simple web-based text editor — no cloud, no accounts.'],
          ['div', 'shortcuts', '<table> <tbody><tr><td>Save file</td><td><kbd>Ctrl</kbd> + <kbd>S</kbd></td></tr> '
            + '<tr><td>Open file</td><td>Open button</td></tr> <tr><td>Indent</td><td><kbd>Tab</kbd></td></tr> '
            + '<tr><td>Rename file</td><td>Click filename</td></tr> </tbody></table>'],
          ['button', 'btn-start', 'Start editing'],
        ],
        start: { class: 'btn-start', onclick: 'closeWelcome()' },
        // For assistive technology: landmarks, the panel as a modal dialog
        // named by its heading.
        frame: [
          { class: 'toolbar', role: 'banner' },
          { class: 'editor-wrap', role: 'main' },
          { class: 'welcome-box', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'welcomeTitle' },
          { class: 'logo', id: 'welcomeTitle' },
        ],
        functions: ['function', 'function', 'function', 'function'],
      });
    },
  },
  {
    name: 'sizes and colours of the toolbar, editing area, buttons and welcome panel',
    async run(env) {
      const page = await openEditor(env, { welcome: true });
      const probes = [
        ['body', null, ['backgroundColor', 'color'], ['rgb(13, 17, 23)', 'rgb(230, 237, 243)']],
        ['.toolbar', null, ['height', 'backgroundColor', 'borderBottom'], ['54px', 'rgb(22, 27, 34)', '1px solid rgb(48, 54, 61)']],
        ['.app-name', null, ['color', 'fontSize', 'fontWeight'], ['rgb(88, 166, 255)', '15px', '700']],
        ['.divider', null, ['width', 'height', 'backgroundColor'], ['1px', '20px', 'rgb(48, 54, 61)']],
        ['#filenameInput', null, ['color', 'backgroundColor', 'fontSize'], ['rgb(139, 148, 158)', 'rgba(0, 0, 0, 0)', '13px']],
        ['#lineNumbers', null, ['width', 'backgroundColor', 'color', 'fontSize', 'lineHeight', 'textAlign', 'borderRight'],
          ['56px', 'rgb(22, 27, 34)', 'rgb(72, 79, 88)', '14px', '21px', 'right', '1px solid rgb(33, 38, 45)']],
        ['#editor', null, ['backgroundColor', 'color', 'caretColor', 'fontSize', 'lineHeight', 'tabSize', 'padding'],
          ['rgb(13, 17, 23)', 'rgb(230, 237, 243)', 'rgb(88, 166, 255)', '14px', '21px', '4', '14px 20px']],
        ['#editor', '::placeholder', ['color'], ['rgb(61, 68, 77)']],
        ['#editor', '::selection', ['backgroundColor'], ['rgba(31, 111, 235, 0.4)']],
        ['.btn-open', null, ['height', 'backgroundColor', 'color', 'borderColor', 'fontSize'], ['30px', 'rgb(33, 38, 45)', 'rgb(230, 237, 243)', 'rgb(48, 54, 61)', '13px']],
        ['.btn-save', null, ['height', 'backgroundColor', 'color', 'borderColor', 'fontSize'], ['30px', 'rgb(35, 134, 54)', 'rgb(255, 255, 255)', 'rgb(46, 160, 67)', '13px']],
        ['.btn-start', null, ['height', 'backgroundColor', 'color', 'borderColor', 'fontSize'], ['30px', 'rgb(35, 134, 54)', 'rgb(255, 255, 255)', 'rgb(46, 160, 67)', '14px']],
        ['.welcome-overlay', null, ['backgroundColor', 'zIndex'], ['rgba(0, 0, 0, 0.7)', '200']],
        ['.welcome-box', null, ['width', 'backgroundColor', 'borderRadius', 'boxShadow'], ['420px', 'rgb(22, 27, 34)', '12px', 'rgba(0, 0, 0, 0.6) 0px 20px 60px 0px']],
        ['.logo', null, ['color', 'fontSize'], ['rgb(88, 166, 255)', '28px']],
        ['.tagline', null, ['color', 'fontSize'], ['rgb(139, 148, 158)', '14px']],
      ];
      for (const [selector, pseudo, properties, expected] of probes) {
        if (pseudo && !env.can('pseudoStyles')) {
          env.skip(`${selector}${pseudo} ${properties.join(', ')}`, 'pseudoStyles');
          continue;
        }
        const actual = await page.evaluate(([selector, pseudo, properties]) => {
          const style = getComputedStyle(document.querySelector(selector), pseudo);
          return properties.map((p) => style[p]);
        }, [selector, pseudo, properties]);
        assert.deepEqual(actual, expected, `${selector}${pseudo ?? ''} ${properties.join(', ')}`);
      }
      // Laid out: the buttons sit at the toolbar's right end, the text area
      // fills what the gutter leaves.
      const boxes = await page.evaluate(() => Object.fromEntries(['.toolbar', '.btn-save', '#lineNumbers', '#editor'].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return [s, [r.left, r.top, r.right, r.bottom]];
      })));
      assertClose(boxes['.toolbar'], [0, 0, 1000, 54], 'toolbar');
      assertClose(boxes['.btn-save'][2], 980, 'Save button right edge');
      assertClose(boxes['#lineNumbers'], [0, 54, 56, 700], 'gutter');
      assertClose(boxes['#editor'], [56, 54, 1000, 700], 'text area');

      // The file-name field once focused, after its 0.15 s fade.
      await page.click('.btn-start');
      await page.focus('#filenameInput');
      const focused = await page.evaluate(async () => {
        await Promise.all(document.getAnimations().map((a) => a.finished));
        const s = getComputedStyle(document.getElementById('filenameInput'));
        return [s.borderColor, s.backgroundColor, s.color, s.outlineStyle];
      });
      assert.deepEqual(focused, ['rgb(88, 166, 255)', 'rgb(13, 17, 23)', 'rgb(230, 237, 243)', 'none']);
    },
  },
  {
    name: 'buttons brighten under the pointer and darken when pressed; the start button stays bright',
    async run(env) {
      const page = await openEditor(env, { welcome: true });
      const filterOf = (selector) => page.evaluate(async (s) => {
        await Promise.all(document.getAnimations().map((a) => a.finished));
        return getComputedStyle(document.querySelector(s)).filter;
      }, selector);
      const start = await page.box('.btn-start');
      assert.equal(await filterOf('.btn-start'), 'none');
      await page.mouse.move(start.x + 5, start.y + 5);
      assert.equal(await filterOf('.btn-start'), 'brightness(1.15)', 'start button hovered');
      await page.mouse.down();
      assert.equal(await filterOf('.btn-start'), 'brightness(1.15)', 'start button pressed under the pointer');
      await page.mouse.move(start.x - 30, start.y + 5);
      assert.equal(await filterOf('.btn-start'), 'brightness(0.9)', 'start button pressed, pointer moved off');
      await page.mouse.up();
      await page.click('.btn-start');
      for (const selector of ['.btn-open', '.btn-save']) {
        const box = await page.box(selector);
        await page.mouse.move(box.x + 5, box.y + 5);
        assert.equal(await filterOf(selector), 'brightness(1.15)', `${selector} hovered`);
        await page.mouse.down();
        assert.equal(await filterOf(selector), 'brightness(0.9)', `${selector} pressed`);
        await page.mouse.move(box.x - 300, box.y + 300);
        await page.mouse.up();
        assert.equal(await filterOf(selector), 'none', `${selector} left alone`);
      }
    },
  },
  {
    name: 'narrow and short windows: only the file-name field and the text area give way, nothing wraps',
    async run(env) {
      const page = await openEditor(env);
      const measure = () => page.evaluate(() => {
        const width = (s) => document.querySelector(s).getBoundingClientRect().width;
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        return {
          toolbar: r('.toolbar').height,
          fixed: ['.app-name', '.divider', '.btn-open', '.btn-save'].map(width),
          field: width('#filenameInput'),
          gutter: width('#lineNumbers'),
          editor: [r('#editor').width, r('.editor-wrap').height],
          buttonsTop: [r('.btn-open').top, r('.btn-save').top],
          pageScroll: [document.documentElement.scrollTop, document.documentElement.scrollLeft, window.scrollX, window.scrollY],
        };
      });
      const wide = await measure();
      for (const [width, height] of [[320, 700], [150, 700], [1000, 40]]) {
        if (width < 1000 && !env.can('narrowWindow')) {
          env.skip(`a window ${width} px wide`, 'narrowWindow');
          continue;
        }
        await page.setViewportSize({ width, height });
        const now = await measure();
        const what = `${width}x${height}`;
        assert.equal(now.toolbar, 54, `${what}: toolbar height`);
        assertClose(now.fixed, wide.fixed, `${what}: label, divider and buttons keep their widths`, 0.01);
        assert.deepEqual(now.buttonsTop, wide.buttonsTop, `${what}: buttons stay on the one row`);
        assert.equal(now.gutter, 56, `${what}: gutter width`);
        assert.deepEqual(now.pageScroll, [0, 0, 0, 0], `${what}: the page scrolled`);
        const room = width - 40 - 10 * 4 - wide.fixed.reduce((a, b) => a + b, 0);
        assert.ok(Math.abs(now.field - Math.max(16, room)) < 0.5, `${what}: field ${now.field} px for ${room} px of room`);
        assertClose(now.editor, [Math.max(40, width - 56), Math.max(0, height - 54)], `${what}: text area width, editing area height`);
      }
    },
  },
];
