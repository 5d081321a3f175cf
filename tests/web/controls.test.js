// Every control of the window reached by Tab and named for assistive technology, the focus
// kept on the control pressed, why Turn on is greyed out said in words, and the demo's
// own bar and wording.
'use strict';
const { test, assert, openPage, turnOn, demo } = require('./support');

// The visible controls of the window that a keyboard user must reach.
const CONTROLS = 'button:not([disabled]), a, input, select, textarea, [data-act]';

// What a control is, whatever re-render made it: its id, what it does, or its text.
function controlKey(el) {
  return el.id || [el.dataset.act, el.dataset.group, el.dataset.val, el.dataset.op]
    .filter((x) => x !== undefined).join(':') || el.outerHTML.slice(0, 60);
}

// Tabs through the window from its first control and checks that every visible control was
// reached.
async function checkTabReach(page, where) {
  const keyFn = `(${controlKey.toString()})`;
  const want = await page.evaluate(([sel, k]) => {
    const key = eval(k);
    return [...document.querySelectorAll(sel)].filter((el) =>
      el.getClientRects().length > 0 && !el.disabled).map(key);
  }, [CONTROLS, keyFn]);
  await page.focus('#btn-settings');
  const seen = new Set(['btn-settings']);
  // Until every one was seen, or twice round (a poll's re-render may cost a step).
  for (let i = 0; i < want.length * 2 + 4 && want.some((k) => !seen.has(k)); i++) {
    await page.keyboard.press('Tab');
    seen.add(await page.evaluate((k) => eval(k)(document.activeElement), keyFn));
  }
  const missed = want.filter((k) => !seen.has(k));
  assert.deepEqual(missed, [], `${where}: not reached by Tab`);
}

// Every button, link, field, box and switch that the accessibility tree holds has a name.
async function checkNames(page, where) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const roles = new Set(['button', 'link', 'textbox', 'checkbox', 'switch', 'radio', 'combobox']);
  const unnamed = nodes.filter((n) => !n.ignored && n.role && roles.has(n.role.value) &&
    !(n.name && String(n.name.value).trim())).map((n) => n.role.value);
  assert.deepEqual(unnamed, [], `${where}: controls without a name`);
}

async function checkControls(page, where) {
  await checkTabReach(page, where);
  await checkNames(page, where);
}

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el === document.body ? 'body' : (el.id || `${el.dataset.act}:${el.dataset.group}:${el.dataset.val}`);
});

test('every control is reached by Tab, named, and keeps the focus when pressed', async () => {
  // An update notice, so that the footer's link and the settings' download show too.
  const { page, child, errors, context } = await openPage({}, (c) => c.route('**/bridge/call', (route) => {
    if (route.request().postDataJSON().op !== 'UpdateNotice') return route.continue();
    return route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ ok: true, result: { state: 'available', version: '9.9.9', downloadUrl: 'https://hushgate.example/get/' } }),
    });
  }));
  try {
    // Why Turn on is disabled, in words under it.
    const why = () => page.locator('#turn-on-why').innerText();
    assert.equal(await page.isDisabled('#turn-on'), true);
    assert.equal(await why(), 'The partner password needs at least 6 characters.\n' +
      'Tick the box above to confirm that you understand the lock.');
    await page.fill('#pw1', 'secret1');
    assert.match(await why(), /^Repeat the partner password\./);
    await page.fill('#pw2', 'secret2');
    assert.match(await why(), /^The two partner passwords differ\./);
    await page.fill('#pw2', 'secret1');
    assert.equal(await why(), 'Tick the box above to confirm that you understand the lock.');
    await page.check('#agree');
    assert.equal(await why(), '');
    assert.equal(await page.isDisabled('#turn-on'), false);
    assert.equal(await page.getAttribute('#turn-on', 'aria-describedby'), 'turn-on-why');
    await page.uncheck('#agree');

    // The demo says it installs nothing, and its bar stays one line.
    assert.doesNotMatch(await page.textContent('#content p'), /installed but not on/);
    const bar = await page.locator('#demobar').boundingBox();
    const button = await page.locator('#demobar button').first().boundingBox();
    assert.ok(bar.height < button.height * 2, `preview bar ${bar.height} px high`);

    await checkControls(page, 'setup');
    // A chip pressed from the keyboard keeps the focus, now selected; so does the switch.
    await page.focus('.chip[data-group="term"][data-val="90"]');
    await page.keyboard.press('Space');
    assert.equal(await focused(page), 'chip:term:90');
    assert.equal(await page.getAttribute('.chip[data-group="term"].on', 'data-val'), '90');
    await page.focus('#pw-toggle');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'pw-toggle');
    assert.equal(await page.getAttribute('#pw-toggle', 'aria-checked'), 'false');
    await page.keyboard.press('Space');
    assert.equal(await focused(page), 'pw-toggle');
    assert.equal(await page.getAttribute('#pw-toggle', 'aria-checked'), 'true');

    await page.click('#btn-settings');
    await page.waitForSelector('#content[data-screen="settings"]');
    await checkControls(page, 'settings before turning on');
    await page.click('button[data-act="back"]');

    await turnOn(page, { term: 7, pw: 'secret1', delay: 1 });
    await page.click('#ext-open');
    await checkControls(page, 'status with the extend picker');
    await page.focus('.chip[data-group="ext"][data-val="30"]');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'chip:ext:30');

    await page.click('#open-remove');
    await page.waitForSelector('#start-unlock');
    await checkControls(page, 'remove, locked');
    await page.click('button[data-act="back"]');
    await page.click('button[data-act="addSite"]');
    await page.waitForSelector('#content[data-screen="add-site"]');
    await checkControls(page, 'add a site');
    await page.click('button[data-act="back"]');
    await page.waitForSelector('#content[data-screen="status"]');
    await page.click('#content button[data-act="openSettings"]');
    await page.waitForSelector('#content[data-screen="settings"]');
    await checkControls(page, 'settings');
    await page.click('button[data-act="back"]');

    for (let i = 0; i < 7; i++) await demo(page, '+24 h');
    await page.click('#open-remove');
    await page.waitForSelector('#remove-lock', { timeout: 10000 });
    await page.click('#remove-lock');
    await page.waitForSelector('#content[data-screen="removed"]', { timeout: 30000 });
    await checkControls(page, 'removed');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});
