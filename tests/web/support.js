// What the browser tests of the window's page share: a real `Hushgate -demo` run with its
// browser bridge on free ports, headless Chromium, and the steps the tests take on the page.
// Exits 77 (skipped) when Chromium or playwright-core is missing (tools/deps.sh --browser).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const chromium = process.env.HUSHGATE_CHROMIUM || '/usr/bin/chromium';
const program = process.env.HUSHGATE_UI;
let playwright = null;
try {
  playwright = require('playwright-core');
} catch (e) {
  playwright = null;
}
if (!program || !fs.existsSync(program) || !fs.existsSync(chromium) || !playwright) {
  console.log('browser tests skipped: need HUSHGATE_UI, ' + chromium +
    ' and playwright-core (tools/deps.sh --browser)');
  process.exit(77);
}

const test = require('node:test');
const assert = require('node:assert/strict');

// Starts a demo with its browser bridge on free ports; resolves with the address to open.
// `saved`: the sites of earlier installs in the demo's kept-sites file.
function startDemo(saved) {
  // The demo's kept sites go to a folder of this run, not the user's.
  const config = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'hushgate-web-'));
  if (saved) {
    fs.mkdirSync(path.join(config, 'Hushgate'));
    fs.writeFileSync(path.join(config, 'Hushgate', 'saved-sites-demo.txt'), saved.map((s) => s + '\n').join(''));
  }
  const child = spawn(program, ['-demo', '-demo-port', '0', '-serve', '127.0.0.1:0'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: Object.assign({}, process.env, { XDG_CONFIG_HOME: config, APPDATA: '' }),
  });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  // The demo's settings folder outlives the run: removed when the run ends.
  child.on('exit', () => {
    fs.rmSync(config, { recursive: true, force: true });
    const m = /preview: settings in (\S+hushgate-demo[0-9a-f]+)/.exec(err);
    if (m) fs.rmSync(m[1], { recursive: true, force: true });
  });
  const url = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /open (http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`Hushgate ended (${code}): ${err}`)));
    setTimeout(() => reject(new Error('Hushgate printed no address: ' + err)), 15000);
  });
  return { child, url };
}

let browser = null;
test.before(async () => {
  browser = await playwright.chromium.launch({
    executablePath: chromium,
    headless: true,
    // Root in CI has no user namespace for the sandbox; nothing but loopback is opened.
    args: ['--no-sandbox', '--disable-gpu'],
  });
});
test.after(async () => {
  if (browser) await browser.close();
});

async function openPage(contextOptions, prepare, saved) {
  const p = startDemo(saved);
  const url = await p.url;
  const context = await browser.newContext(Object.assign({ viewport: { width: 500, height: 676 } },
    contextOptions));
  if (prepare) await prepare(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForSelector('#content[data-screen="setup"]', { timeout: 15000 });
  return { page, child: p.child, errors, context };
}

// Clicks a demo-bar button and waits until its action has finished.
async function demo(page, label) {
  await page.click(`#demobar button:text-is("${label}")`);
  await page.waitForFunction(() => !state.busy);
}

// Waits until the element's text equals `want` (a text) or matches it (a pattern), then
// asserts it, so that a failure names the text last seen. Actions clear busy before their
// refresh has answered: what the refresh shows is waited for.
async function waitText(page, sel, want, timeout = 5000) {
  const src = want instanceof RegExp ? { re: want.source, flags: want.flags } : { text: want };
  await page.waitForFunction(([q, w]) => {
    const el = document.querySelector(q);
    if (!el) return false;
    return w.re !== undefined ? new RegExp(w.re, w.flags).test(el.textContent) : el.textContent === w.text;
  }, [sel, src], { timeout }).catch(() => {});
  const [got, screenNow, all] = await page.evaluate((q) => {
    const el = document.querySelector(q);
    const c = document.querySelector('#content');
    return [el ? el.textContent : null, c.dataset.screen, c.innerText];
  }, sel);
  const where = `${sel} on the ${screenNow} screen: ${all}`;
  if (want instanceof RegExp) assert.match(String(got), want, where);
  else assert.equal(got, want, where);
}

// Calls the demo backend beside the page, through the same bridge but outside its flows:
// what another window or the passing of time would change behind the page's back.
function backend(page, op, ...args) {
  return page.evaluate(([o, a]) => App[o](...a), [op, args]);
}

// Sets a lock from the setup screen and waits for the status screen.
async function turnOn(page, { term, pw, delay }) {
  await page.click(`.chip[data-group="term"][data-val="${term}"]`);
  if (pw) {
    await page.fill('#pw1', pw);
    await page.fill('#pw2', pw);
    await page.click(`.chip[data-group="delay"][data-val="${delay}"]`);
  } else {
    await page.click('#pw-toggle');
  }
  await page.check('#agree');
  await page.click('#turn-on');
  await page.waitForSelector('#content[data-screen="status"]', { timeout: 15000 });
}


module.exports = {
  test, assert, startDemo, openPage, demo, waitText, backend, turnOn,
  browser: () => browser,
};
