// One small page API over the drivers of the three browser engines, so that
// every test is written once:
//   chromium  /usr/bin/chromium through puppeteer-core (CDP)
//   firefox   /usr/bin/firefox-esr through puppeteer-core (WebDriver BiDi)
//   webkit    WebKitGTK's MiniBrowser through selenium-webdriver and
//             WebKitWebDriver (classic WebDriver; needs an X display, e.g.
//             xvfb-run)
// What a driver cannot do is listed in `cannot`, with the reason; tests skip
// those checks for that engine and say so in their output.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './server.mjs';

const require = createRequire(import.meta.url);
function load(name) {
  try {
    return require(name);
  } catch (error) {
    console.error(`${name} is missing: run \`npm ci\` in tests/browser (or \`make test-deps\`)`);
    throw error;
  }
}

export const ENGINES = ['chromium', 'firefox', 'webkit'];

export const CHROMIUM_PATH = '/usr/bin/chromium';
export const FIREFOX_PATH = '/usr/bin/firefox-esr';
export const WEBKIT_DRIVER_PATH = '/usr/bin/WebKitWebDriver';

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Firefox preferences: scroll bars that take room, as on a desktop without
// overlay bars; downloads straight into a folder without asking; the
// asynchronous clipboard usable from test scripts; no calls home.
function firefoxPrefs(downloads, extra) {
  return {
    'widget.gtk.overlay-scrollbars.enabled': false,
    'browser.download.folderList': 2,
    'browser.download.dir': downloads,
    'browser.download.useDownloadDir': true,
    'browser.download.always_ask_before_handling_new_types': false,
    'browser.download.start_downloads_in_tmp_dir': false,
    'browser.download.alwaysOpenPanel': false,
    'browser.download.panel.shown': true,
    'browser.helperApps.neverAsk.saveToDisk': 'text/plain,application/octet-stream',
    'dom.events.testing.asyncClipboard': true,
    'dom.events.asyncClipboard.clipboardItem': true,
    'datareporting.policy.dataSubmissionEnabled': false,
    'app.update.enabled': false,
    'browser.shell.checkDefaultBrowser': false,
    ...extra,
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// "Control+Shift+z" -> ['Control', 'Shift', 'z']
const splitKeys = (combo) => (combo === '+' ? ['+'] : combo.split('+').map((k, i, all) => (k === '' && i === all.length - 1 ? '+' : k)));

// Waits for one finished file in `dir` (no partial-download suffix, size
// steady) and returns its name and bytes.
async function waitForDownload(dir, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < deadline) {
    const names = fs.readdirSync(dir).filter((n) => !/\.(crdownload|part)$/.test(n) && !n.startsWith('.'));
    const partial = fs.readdirSync(dir).some((n) => /\.(crdownload|part)$/.test(n));
    if (names.length === 1 && !partial) {
      const file = path.join(dir, names[0]);
      const size = fs.statSync(file).size;
      if (last && last.name === names[0] && last.size === size) return { suggested: names[0], bytes: fs.readFileSync(file) };
      last = { name: names[0], size };
    }
    await sleep(100);
  }
  return null;
}

function clearDir(dir) {
  for (const name of fs.readdirSync(dir)) fs.rmSync(path.join(dir, name), { recursive: true, force: true });
}

// Writes {name, buffer} files into fresh folders of `scratch`; paths pass through.
function filePaths(scratch, files) {
  return [].concat(files).map((f) => {
    if (typeof f === 'string') return f;
    const dir = fs.mkdtempSync(path.join(scratch, 'upload-'));
    const file = path.join(dir, f.name);
    fs.writeFileSync(file, f.buffer);
    return file;
  });
}

// What both page kinds share, built on evaluate().
class PageBase {
  focus(selector) {
    return this.evaluate((s) => document.querySelector(s).focus(), selector);
  }

  // Replaces a field's whole value as typing would (an input event follows).
  fill(selector, value) {
    return this.evaluate(([s, v]) => {
      const field = document.querySelector(s);
      field.focus();
      field.select();
      if (v) document.execCommand('insertText', false, v);
      else document.execCommand('delete');
    }, [selector, value]);
  }

  inputValue(selector) {
    return this.evaluate((s) => document.querySelector(s).value, selector);
  }

  waitForTimeout(ms) {
    return sleep(ms);
  }
}

// ---------------------------------------------------------------------------
// Chromium and Firefox through puppeteer-core.

class PuppeteerPage extends PageBase {
  constructor(engine, page, context) {
    super();
    this.engine = engine;
    this.page = page;
    this.context = context;
    this.requests = [];
    this.errors = [];
    page.on('request', (r) => this.requests.push({ method: r.method(), url: r.url(), navigation: r.isNavigationRequest() }));
    page.on('pageerror', (e) => this.errors.push(e));
    const keyboard = page.keyboard;
    this.keyboard = {
      async press(combo) {
        const keys = splitKeys(combo);
        for (const k of keys.slice(0, -1)) await keyboard.down(k);
        await keyboard.press(keys.at(-1));
        for (const k of keys.slice(0, -1).reverse()) await keyboard.up(k);
      },
      type: (text) => keyboard.type(text),
    };
    const mouse = page.mouse;
    this.mouse = {
      move: (x, y) => mouse.move(x, y),
      down: () => mouse.down(),
      up: () => mouse.up(),
      click: (x, y) => mouse.click(x, y),
      wheel: (dx, dy) => mouse.wheel({ deltaX: dx, deltaY: dy }),
    };
  }

  async goto(url) {
    const response = await this.page.goto(url, { waitUntil: 'load' });
    return response && { status: response.status(), contentType: response.headers()['content-type'] };
  }

  async reload() {
    await this.page.reload({ waitUntil: 'load' });
  }

  // Makes this page's window the one in front, with the keyboard focus.
  bringToFront() {
    return this.page.bringToFront();
  }

  evaluate(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  async waitForFunction(fn, arg, { timeout = 10000 } = {}) {
    await this.page.waitForFunction(fn, { timeout, polling: 'raf' }, arg);
  }

  async click(selector, { position } = {}) {
    if (!position) return this.page.click(selector);
    const box = await this.box(selector);
    return this.page.mouse.click(box.x + position.x, box.y + position.y);
  }

  async box(selector) {
    const handle = await this.page.$(selector);
    return handle.boundingBox();
  }

  async screenshot() {
    return Buffer.from(await this.page.screenshot({ type: 'png' }));
  }

  setViewportSize({ width, height }) {
    return this.page.setViewport({ width, height });
  }

  // Clicks Open and answers the browser's file chooser with `files`.
  async chooseFiles(files) {
    const paths = filePaths(this.engine.scratch, files);
    const [chooser] = await Promise.all([this.page.waitForFileChooser({ timeout: 10000 }), this.page.click('.btn-open')]);
    const multiple = chooser.isMultiple();
    if (paths.length) await chooser.accept(paths);
    else await chooser.cancel();
    return { throughOpen: true, multiple };
  }

  // Runs `action`; resolves to the file the browser wrote ({suggested, bytes}).
  async captureDownload(action, timeoutMs = 10000) {
    clearDir(this.engine.downloads);
    await action();
    return waitForDownload(this.engine.downloads, timeoutMs);
  }

  async setClipboard(text) {
    if (this.engine.name === 'chromium') {
      await this.context.overridePermissions(new URL(this.page.url()).origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    }
    await this.page.evaluate((t) => navigator.clipboard.writeText(t), text);
  }

  close() {
    return this.page.close();
  }
}

class PuppeteerEngine {
  constructor(name, browser, scratch, downloads) {
    this.name = name;
    this.browser = browser;
    this.scratch = scratch;
    this.downloads = downloads;
    this.cannot = {};
    this.contexts = [];
    this.initScripts = [];
  }

  async version() {
    return this.browser.version();
  }

  // A fresh context: its own storage and pages.
  async newContext() {
    const options = this.name === 'chromium' ? { downloadBehavior: { policy: 'allow', downloadPath: this.downloads } } : {};
    const context = await this.browser.createBrowserContext(options);
    this.contexts.push(context);
    return context;
  }

  // `window`: a window of its own rather than a tab, so that it keeps
  // painting beside another page (Firefox pauses tabs behind others).
  async newPage(context, { viewport = { width: 1000, height: 700 }, window = false } = {}) {
    const page = await context.newPage(window ? { type: 'window' } : undefined);
    await page.setViewport(viewport);
    for (const script of this.initScripts) await page.evaluateOnNewDocument(script);
    return new PuppeteerPage(this, page, context);
  }

  addInitScript(fn) {
    this.initScripts.push(fn);
  }

  async close() {
    await this.browser.close().catch(() => {});
  }
}

async function launchPuppeteer(name, { scratch, firefoxPrefs: extraPrefs = {} } = {}) {
  const puppeteer = load('puppeteer-core');
  const profile = fs.mkdtempSync(path.join(scratch, `${name}-profile-`));
  const downloads = fs.mkdtempSync(path.join(scratch, `${name}-downloads-`));
  let browser;
  if (name === 'chromium') {
    browser = await puppeteer.launch({
      browser: 'chrome',
      executablePath: process.env.CHROMIUM ?? CHROMIUM_PATH,
      headless: true,
      userDataDir: profile,
      args: [...CHROMIUM_ARGS, '--headless'],
      // Scroll bars take room, as they do for a user.
      ignoreDefaultArgs: ['--hide-scrollbars'],
    });
  } else {
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: process.env.FIREFOX ?? FIREFOX_PATH,
      headless: true,
      userDataDir: profile,
      extraPrefsFirefox: firefoxPrefs(downloads, extraPrefs),
    });
  }
  return new PuppeteerEngine(name, browser, scratch, downloads);
}

// ---------------------------------------------------------------------------
// WebKitGTK through selenium-webdriver and WebKitWebDriver.

const WEBKIT_CANNOT = {
  initScripts: 'WebKitWebDriver takes no BiDi session, so nothing runs before the page\'s own script (the recorder is added after load)',
  requests: 'WebKitWebDriver takes no BiDi session: no network events',
  pageErrors: 'WebKitWebDriver takes no BiDi session: no console or error events',
  fileChooser: 'WebKitWebDriver cannot intercept the file chooser: files are given to the hidden file input directly',
  downloads: 'WebKitWebDriver has no download handling: the bytes are read from the blob the page hands to its link',
  responses: 'classic WebDriver does not expose the document\'s response',
  undoKeys: 'Ctrl+Z and Ctrl+Shift+Z sent through WebKitWebDriver do not reach WebKitGTK\'s undo (the undo and redo commands run through execCommand instead)',
  narrowWindow: 'MiniBrowser\'s window does not get narrower than 447 px',
  pseudoStyles: 'WebKit\'s getComputedStyle ignores the ::placeholder and ::selection pseudo-elements',
};
export const NARROWEST_WEBKIT_WINDOW = 447;

function miniBrowserPath() {
  const candidates = [
    process.env.MINIBROWSER,
    '/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser',
    '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
    '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.0/MiniBrowser',
  ].filter(Boolean);
  for (const c of candidates) if (fs.existsSync(c)) return c;
  try {
    const found = execFileSync('sh', ['-c', 'ls /usr/lib/*/webkit*/MiniBrowser 2>/dev/null | head -1']).toString().trim();
    if (found) return found;
  } catch {
    // none
  }
  return null;
}

class SeleniumPage extends PageBase {
  constructor(engine) {
    super();
    this.engine = engine;
    this.driver = engine.driver;
    this.requests = null;
    this.errors = [];
    const driver = this.driver;
    const { Key, Origin } = engine.selenium;
    const names = {
      Control: Key.CONTROL, Shift: Key.SHIFT, Alt: Key.ALT, Meta: Key.META, Tab: Key.TAB, Enter: Key.ENTER,
      Backspace: Key.BACK_SPACE, Delete: Key.DELETE, Escape: Key.ESCAPE, Home: Key.HOME, End: Key.END,
      ArrowUp: Key.ARROW_UP, ArrowDown: Key.ARROW_DOWN, ArrowLeft: Key.ARROW_LEFT, ArrowRight: Key.ARROW_RIGHT,
    };
    const key = (k) => names[k] ?? k;
    let pointer = { x: 0, y: 0 };
    this.keyboard = {
      async press(combo) {
        const keys = splitKeys(combo).map(key);
        let actions = driver.actions({ async: true });
        for (const k of keys) actions = actions.keyDown(k);
        for (const k of keys.reverse()) actions = actions.keyUp(k);
        await actions.perform();
      },
      async type(text) {
        await driver.actions({ async: true }).sendKeys(text).perform();
      },
    };
    const at = (x, y) => ({ x: Math.round(x), y: Math.round(y), origin: Origin.VIEWPORT });
    this.mouse = {
      async move(x, y) {
        pointer = { x, y };
        await driver.actions({ async: true }).move(at(x, y)).perform();
      },
      down: () => driver.actions({ async: true }).press().perform(),
      up: () => driver.actions({ async: true }).release().perform(),
      async click(x, y) {
        pointer = { x, y };
        await driver.actions({ async: true }).move(at(x, y)).press().release().perform();
      },
      wheel: (dx, dy) => driver.actions({ async: true }).scroll(Math.round(pointer.x), Math.round(pointer.y), dx, dy).perform(),
    };
  }

  async goto(url) {
    await this.driver.get(url);
    await this.afterLoad();
    return null;
  }

  async reload() {
    await this.driver.navigate().refresh();
    await this.afterLoad();
  }

  async afterLoad() {
    for (const script of this.engine.initScripts) {
      await this.driver.executeScript(`if (!window.__jotpaneTest) (${script})();`);
    }
  }

  async evaluate(fn, arg) {
    const result = await this.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn})(arguments[0]))
        .then((value) => done({ value: value === undefined ? null : value }),
              (error) => done({ error: String(error && error.stack || error) }));`, arg === undefined ? null : arg);
    if (result.error) throw new Error(`in the page: ${result.error}`);
    return result.value;
  }

  async waitForFunction(fn, arg, { timeout = 10000 } = {}) {
    const deadline = Date.now() + timeout;
    while (!(await this.evaluate(fn, arg))) {
      if (Date.now() > deadline) throw new Error(`waitForFunction timed out after ${timeout} ms: ${fn}`);
      await sleep(30);
    }
  }

  async click(selector, { position } = {}) {
    const box = await this.box(selector);
    const p = position ?? { x: box.width / 2, y: box.height / 2 };
    await this.mouse.click(box.x + p.x, box.y + p.y);
  }

  box(selector) {
    return this.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    }, selector);
  }

  async screenshot() {
    return Buffer.from(await this.driver.takeScreenshot(), 'base64');
  }

  // Sets the window so that its viewport is `width` x `height`, and returns
  // once the page has been laid out at that size: the window manager may take
  // a while to apply a new size, and a busy machine longer.
  async setViewportSize({ width, height }) {
    const win = this.driver.manage().window();
    const inner = () => this.driver.executeScript('return [window.innerWidth, window.innerHeight];');
    for (let attempt = 0; attempt < 3; attempt++) {
      let now = await inner();
      if (now[0] === width && now[1] === height) break;
      const rect = await win.getRect();
      await win.setRect({ width: rect.width + width - now[0], height: rect.height + height - now[1] });
      for (let waited = 0; waited < 2000; waited += 50) {
        now = await inner();
        if (now[0] === width && now[1] === height) break;
        await sleep(50);
      }
    }
    const reached = await inner();
    if (reached[0] !== width || reached[1] !== height)
      throw new Error(`the viewport stayed ${reached.join('x')}, not ${width}x${height}`);
    // Two frames: the resize's layout has been done and painted.
    await this.driver.executeAsyncScript(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  }

  async chooseFiles(files) {
    const paths = filePaths(this.engine.scratch, files);
    const input = await this.driver.findElement(this.engine.selenium.By.id('fileInput'));
    if (paths.length) await input.sendKeys(paths.join('\n'));
    return { throughOpen: false, multiple: await this.evaluate(() => document.getElementById('fileInput').multiple) };
  }

  captureDownload() {
    return Promise.resolve(null);
  }

  // The asynchronous clipboard needs a user's gesture here: a real Ctrl+C
  // whose copy event is answered with the text does the same.
  async setClipboard(text) {
    await this.evaluate((t) => {
      document.addEventListener('copy', (event) => {
        event.preventDefault();
        event.clipboardData.setData('text/plain', t);
      }, { once: true, capture: true });
    }, text);
    await this.keyboard.press('Control+c');
  }

  async close() {
    await this.driver.get('about:blank');
  }
}

class SeleniumEngine {
  constructor(driver, end, selenium, scratch) {
    this.name = 'webkit';
    this.driver = driver;
    this.end = end;
    this.selenium = selenium;
    this.scratch = scratch;
    this.cannot = WEBKIT_CANNOT;
    this.initScripts = [];
    this.current = null;
  }

  async version() {
    const caps = await this.driver.getCapabilities();
    return `${caps.getBrowserName()} ${caps.getBrowserVersion()}`;
  }

  // One window serves every page, one after another.
  async newContext() {
    return null;
  }

  async newPage(context, { viewport = { width: 1000, height: 700 } } = {}) {
    const page = new SeleniumPage(this);
    await this.driver.get('about:blank');
    await page.setViewportSize(viewport);
    this.current = page;
    return page;
  }

  addInitScript(fn) {
    this.initScripts.push(fn);
  }

  // A driver whose browser has died may never answer: it gets 10 s to quit.
  async close() {
    let timer;
    const waited = new Promise((resolve) => {
      timer = setTimeout(resolve, 10000);
    });
    await Promise.race([this.driver.quit().catch(() => {}), waited]);
    clearTimeout(timer);
    this.end();
  }
}

async function launchWebKit({ scratch }) {
  const selenium = load('selenium-webdriver');
  const driverPath = process.env.WEBKIT_DRIVER ?? WEBKIT_DRIVER_PATH;
  if (!fs.existsSync(driverPath)) throw new Error(`${driverPath} is missing: install webkit2gtk-driver (make test-deps)`);
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) throw new Error('WebKitGTK needs a display: run under xvfb-run');
  const binary = miniBrowserPath();
  if (!binary) throw new Error('MiniBrowser not found (it comes with webkit2gtk-driver)');
  const port = await freePort();
  // Skia paints on the CPU: under Xvfb its GPU painting threads run on Mesa's
  // software rasteriser, which has crashed there under load. The driver has a
  // process group of its own, so that the browser it starts ends with it.
  const env = { ...process.env, WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' };
  const service = spawn(driverPath, [`--port=${port}`, '--host=127.0.0.1'],
    { stdio: ['ignore', 'ignore', 'pipe'], env, detached: true });
  let log = '';
  service.stderr.on('data', (d) => {
    log += d;
  });
  const end = () => {
    try {
      process.kill(-service.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  };
  process.on('exit', end);
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      http.get(`${url}/status`, (r) => {
        r.resume();
        resolve(r.statusCode === 200);
      }).on('error', () => resolve(false));
    });
    if (up) break;
    if (i > 100) throw new Error(`WebKitWebDriver did not start: ${log}`);
    await sleep(100);
  }
  const capabilities = new selenium.Capabilities();
  capabilities.setBrowserName('MiniBrowser');
  capabilities.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
  const driver = await new selenium.Builder().usingServer(url).withCapabilities(capabilities).build();
  await driver.manage().setTimeouts({ script: 60000, pageLoad: 30000 });
  return new SeleniumEngine(driver, end, selenium, scratch);
}

export async function launchEngine(name, options = {}) {
  const scratch = options.scratch ?? fs.mkdtempSync(path.join(os.tmpdir(), 'jotpane-engine-'));
  if (name === 'chromium' || name === 'firefox') return launchPuppeteer(name, { ...options, scratch });
  if (name === 'webkit') return launchWebKit({ ...options, scratch });
  throw new Error(`unknown engine ${name}: one of ${ENGINES.join(', ')}`);
}
