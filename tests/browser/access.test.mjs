// Assistive technology and the keyboard: axe-core finds nothing serious on
// the page, with the welcome panel shown or closed, and the editor can be
// used from the keyboard alone.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import { captureSave, openEditor, state } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe-core in the page; returns its serious and critical findings as
// "rule (impact): targets" lines, and how many rules it ran.
async function axeFindings(page) {
  return page.evaluate(async (source) => {
    if (!window.axe) (0, eval)(source);
    // The welcome box fades in: contrast is judged on the settled page.
    await Promise.all(document.getAnimations().map((animation) => animation.finished));
    const results = await window.axe.run(document, { resultTypes: ['violations'] });
    return {
      findings: results.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`),
      passes: results.passes.length,
    };
  }, AXE_SOURCE);
}

export const tests = [
  {
    name: 'axe-core finds nothing serious or critical, with the welcome panel shown and after it closes',
    async run(env) {
      const page = await openEditor(env, { welcome: true });
      const shown = await axeFindings(page);
      assert.ok(shown.passes > 10, `axe ran only ${shown.passes} passing rules`);
      assert.deepEqual(shown.findings, [], 'with the welcome panel shown');
      await page.click('.btn-start');
      await page.keyboard.type('some text\nand a second line');
      const closed = await axeFindings(page);
      assert.deepEqual(closed.findings, [], 'with the panel closed and text typed');
      // What assistive technology is told: names and roles.
      const names = await page.evaluate(() => ({
        field: document.getElementById('filenameInput').getAttribute('aria-label'),
        dialog: document.getElementById(document.querySelector('[role=dialog]').getAttribute('aria-labelledby')).textContent,
        gutterHidden: document.getElementById('lineNumbers').getAttribute('aria-hidden'),
        landmarks: [...document.querySelectorAll('[role=banner], [role=main]')].map((e) => e.getAttribute('role')),
      }));
      assert.deepEqual(names, { field: 'File name', dialog: 'Jotpane', gutterHidden: 'true', landmarks: ['banner', 'main'] });
    },
  },
  {
    name: 'the keyboard alone: reach and press Start editing, type, indent, rename and save',
    async run(env) {
      const page = await openEditor(env, { welcome: true });
      // From the page's start, Shift+Tab goes back to the last control: the
      // panel's start button.
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.evaluate(() => document.activeElement.className), 'btn-start', 'Shift+Tab from the page start');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('welcomeOverlay').classList.contains('hidden'));
      assert.equal((await state(page)).focus, 'editor', 'after Start editing');
      await page.keyboard.type('one');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Tab');
      await page.keyboard.type('two');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.type('three');
      let now = await state(page);
      assert.deepEqual([now.value, now.gutter, now.focus], ['one\n    two    three', '1\n2\n', 'editor']);
      // Out of the text area backwards to the file-name field: Shift+Tab is
      // the editor's own there, so the field is reached from the buttons.
      await page.focus('.btn-open');
      await page.keyboard.press('Shift+Tab');
      assert.equal((await state(page)).focus, 'filenameInput', 'Shift+Tab from Open');
      await page.keyboard.press('Control+a');
      await page.keyboard.type('keyboard.txt');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.className), 'btn-save', 'Tab, Tab from the field');
      const save = await captureSave(page, () => page.keyboard.press('Enter'));
      assert.equal(save.linkName, 'keyboard.txt');
      assert.deepEqual(save.bytes, Buffer.from('one\n    two    three'));
      // And Ctrl+S from the text area.
      await page.keyboard.press('Tab');
      now = await state(page);
      assert.equal(now.focus, 'editor', 'Tab from Save');
      const again = await captureSave(page, () => page.keyboard.press('Control+s'));
      assert.equal(again.linkName, 'keyboard.txt');
    },
  },
];
