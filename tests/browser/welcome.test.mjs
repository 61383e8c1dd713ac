// The welcome panel: shown at every load, closed only by its button or a
// click on the backdrop beside the box, which puts the caret in the text area.
import assert from 'node:assert/strict';
import { expectNoSave, captureSave, openEditor } from './harness.mjs';

const panelShown = (page) => page.evaluate(() => {
  const overlay = document.getElementById('welcomeOverlay');
  return !overlay.classList.contains('hidden') && getComputedStyle(overlay).display === 'flex';
});
const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName.toLowerCase());

// Waits for the box's entrance animation to end, so that clicks land where
// the box finally stands.
async function settled(page) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
}

export const tests = [
  {
    name: 'shown at load with nothing focused; the box rises in once with modalIn',
    async run(env) {
      const page = await openEditor(env, { welcome: true });
      assert.equal(await panelShown(page), true);
      assert.equal(await focused(page), 'body');
      if (env.can('initScripts')) {
        await page.waitForFunction(() => window.__jotpaneTest.animations.length === 2);
        assert.deepEqual(await page.evaluate(() => window.__jotpaneTest.animations),
          ['animationstart modalIn welcome-box', 'animationend modalIn welcome-box']);
      } else {
        env.skip('the box\'s animation events at load', 'initScripts');
        await settled(page);
      }
      const look = await page.evaluate(() => {
        const box = getComputedStyle(document.querySelector('.welcome-box'));
        const rule = [...document.styleSheets[0].cssRules].find((r) => r.name === 'modalIn');
        return {
          animation: [box.animationName, box.animationDuration, box.animationTimingFunction, box.animationIterationCount],
          frames: [...rule.cssRules].map((f) => [f.keyText, f.style.opacity, f.style.transform]),
          opacity: box.opacity,
          transform: box.transform,
        };
      });
      assert.deepEqual(look, {
        animation: ['modalIn', '0.2s', 'ease', '1'],
        frames: [['0%', '0', 'translateY(8px)'], ['100%', '1', 'translateY(0px)']],
        opacity: '1',
        transform: 'none',
      });
    },
  },
  {
    name: 'clicks on the box and anything in it, and any key, leave the panel shown',
    async run(env) {
      const page = await openEditor(env, { welcome: true });
      await settled(page);
      const box = await page.box('.welcome-box');
      const clicks = [
        ['box padding, top left', () => page.mouse.click(box.x + 4, box.y + 4)],
        ['box padding, bottom right', () => page.mouse.click(box.x + box.width - 4, box.y + box.height - 4)],
        ['heading', () => page.click('.logo')],
        ['tagline', () => page.click('.tagline')],
        ['shortcut box padding', () => page.click('.shortcuts', { position: { x: 3, y: 3 } })],
        ['label cell', () => page.click('.shortcuts td')],
        ['key cell', () => page.click('.shortcuts tr:nth-child(2) td:nth-child(2)')],
        ['key cap', () => page.click('.shortcuts tr:first-child kbd:last-child')],
        ['Escape', () => page.keyboard.press('Escape')],
        ['Enter', () => page.keyboard.press('Enter')],
        ['a letter', () => page.keyboard.press('q')],
      ];
      for (const [what, act] of clicks) {
        await act();
        assert.equal(await panelShown(page), true, `${what} closed the panel`);
      }
      assert.equal(await focused(page), 'body', 'nothing took the focus');
      assert.equal(await page.inputValue('#editor'), '', 'keys reached the text area');
    },
  },
  {
    name: 'the start button and backdrop clicks beside the box close it and focus the text area',
    async run(env) {
      const cases = [
        { what: 'start button', viewport: { width: 1000, height: 700 }, act: (page) => page.click('.btn-start') },
        { what: 'backdrop, top left corner (over the toolbar)', viewport: { width: 1000, height: 700 }, act: (page) => page.mouse.click(3, 3) },
        { what: 'backdrop, right of the box', viewport: { width: 1000, height: 700 }, act: (page) => page.mouse.click(990, 350) },
        { what: 'backdrop, below the box', viewport: { width: 1000, height: 700 }, act: (page) => page.mouse.click(500, 690) },
        // Narrower than 460 px: the box is the viewport less 40 px, centred.
        { what: 'backdrop, 20 px margin of a narrow window', viewport: { width: 400, height: 700 }, act: (page) => page.mouse.click(10, 350), boxWidth: 360 },
        // Shorter than the box: it overflows at both ends, the sides still close.
        { what: 'backdrop beside a box taller than the window', viewport: { width: 1000, height: 200 }, act: (page) => page.mouse.click(30, 100) },
      ];
      for (const c of cases) {
        if (c.viewport.width < 1000 && !env.can('narrowWindow')) {
          env.skip(c.what, 'narrowWindow');
          continue;
        }
        const page = await openEditor(env, { welcome: true, viewport: c.viewport });
        await settled(page);
        if (c.boxWidth) {
          const box = await page.box('.welcome-box');
          assert.equal(box.width, c.boxWidth, `${c.what}: box width`);
          assert.equal(box.x, (c.viewport.width - c.boxWidth) / 2, `${c.what}: box centred`);
        }
        await c.act(page);
        assert.equal(await panelShown(page), false, `${c.what} left the panel shown`);
        assert.equal(await focused(page), 'editor', `${c.what}: focus`);
        const overlayDisplay = await page.evaluate(() => getComputedStyle(document.getElementById('welcomeOverlay')).display);
        assert.equal(overlayDisplay, 'none', `${c.what}: panel still drawn`);
        // The caret is in the text area: typing lands there.
        await page.keyboard.type('hi');
        assert.equal(await page.inputValue('#editor'), 'hi', `${c.what}: typing after closing`);
        await page.close();
      }
    },
  },
  {
    name: 'a box taller than the window overflows it equally at top and bottom',
    async run(env) {
      const page = await openEditor(env, { welcome: true, viewport: { width: 1000, height: 200 } });
      await settled(page);
      const box = await page.box('.welcome-box');
      assert.ok(box.height > 200, `box height ${box.height}`);
      assert.ok(Math.abs(box.y + (box.y + box.height - 200)) <= 1, `overflow above ${-box.y}, below ${box.y + box.height - 200}`);
    },
  },
  {
    name: 'Ctrl+S is left to the browser until the panel is closed, then saves',
    async run(env) {
      const page = await openEditor(env, { welcome: true });
      await expectNoSave(page, () => page.keyboard.press('Control+s'), 'Ctrl+S with the panel shown');
      const keys = await page.evaluate(() => window.__jotpaneTest.keys);
      const { key, prevented, target } = keys.at(-1);
      assert.deepEqual({ key, prevented, target }, { key: 's', prevented: false, target: 'body' }, 'the page did not handle the key');
      await page.click('.btn-start');
      const save = await captureSave(page, () => page.keyboard.press('Control+s'));
      assert.equal(save.linkName, 'untitled.txt');
    },
  },
  {
    name: 'a reload shows the panel again, with the text and name gone',
    async run(env) {
      const page = await openEditor(env);
      await page.keyboard.type('draft');
      await page.fill('#filenameInput', 'draft.txt');
      assert.equal(await panelShown(page), false);
      await page.reload();
      assert.equal(await panelShown(page), true);
      assert.equal(await focused(page), 'body');
      assert.equal(await page.inputValue('#editor'), '');
      assert.equal(await page.inputValue('#filenameInput'), 'untitled.txt');
    },
  },
];
