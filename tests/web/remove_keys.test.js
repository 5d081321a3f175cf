// Enter on the remove screen, in every phase of the lock: in the password field, or with no
// control focused, it presses the screen's main button; on a focused control it does exactly
// what clicking that control does (never removes the lock behind a focused Back).
'use strict';
const { test, assert, openPage, demo, turnOn } = require('./support');

// Every call that changes something, and the window's quit, are answered by the page itself
// while `__fake` is on (Remove as refused), and recorded in `__ops`: what a key or click
// asked for, with the demo left as it was.
function fakeChanges() {
  const real = window.fetch.bind(window);
  const change = new Set(['Remove', 'RequestRemoval', 'CancelRemoval', 'Extend', 'SaveSites',
    'Install', 'NoteUninstall', 'DemoSkip', 'DemoBlocked', 'DemoPause', 'DemoBypass']);
  const answer = (body) => Promise.resolve(new Response(JSON.stringify(body),
    { headers: { 'Content-Type': 'application/json' } }));
  const ok = () => answer({ ok: true, result: null });
  window.__ops = [];
  window.__fake = false;
  window.close = () => {};
  window.fetch = (url, init) => {
    if (window.__fake) {
      if (String(url).endsWith('/bridge/quit')) { window.__ops.push('quit'); return ok(); }
      const op = JSON.parse(init.body).op;
      if (!change.has(op)) return real(url, init);
      window.__ops.push(op);
      // A refused removal: the page does not go on to wait for the service to go.
      return op === 'Remove' ? answer({ ok: false, error: 'not removed in this test' }) : ok();
    }
    return real(url, init);
  };
}

// The remove screen afresh, and what pressing control `i` (or Enter with nothing focused, i
// -1) by `how` leads to: the calls made and the screen shown.
async function outcome(page, i, how) {
  await page.evaluate(() => {
    window.__ops.length = 0;
    state.busy = false;
    state.error = '';
    state.rmPw = '';
    go('remove');
  });
  const target = await page.evaluate(([n, h]) => {
    const list = [...document.querySelectorAll('button:not([disabled]), a[href], input')]
      .filter((el) => el.getClientRects().length > 0);
    if (n < 0) { document.activeElement.blur(); return 'nothing focused'; }
    const el = list[n];
    if (h === 'click') el.click(); else el.focus();
    return el.id || el.dataset.act || el.textContent.trim();
  }, [i, how]);
  if (how === 'enter') await page.keyboard.press('Enter');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  const got = await page.evaluate(() => ({ ops: window.__ops.slice(), screen: state.screen }));
  return { target, got };
}

// Checks every control of the remove screen as it stands; `main` is what Enter with nothing
// focused (and in the password field) asks for.
async function checkScreen(page, phase, main) {
  await page.evaluate(() => { window.__fake = true; });
  const n = await page.evaluate(() => [...document.querySelectorAll('button:not([disabled]), a[href], input')]
    .filter((el) => el.getClientRects().length > 0).length);
  assert.ok(n >= 9, `${phase}: ${n} controls`);
  for (let i = 0; i < n; i++) {
    const clicked = await outcome(page, i, 'click');
    const entered = await outcome(page, i, 'enter');
    if (entered.target === 'rm-pw') {
      assert.deepEqual(entered.got.ops, main, `${phase}: Enter in the password field`);
      continue;
    }
    assert.deepEqual(entered.got, clicked.got, `${phase}: Enter on "${entered.target}"`);
  }
  const unfocused = await outcome(page, -1, 'enter');
  assert.deepEqual(unfocused.got.ops, main, `${phase}: Enter with nothing focused`);
  await page.evaluate(() => { window.__fake = false; window.__ops.length = 0; state.busy = false; go('remove'); });
}

test('Enter on the remove screen does what the focused control says, in every phase', async () => {
  const { page, child, errors, context } = await openPage({}, (c) => c.addInitScript(fakeChanges));
  try {
    await turnOn(page, { term: 7, pw: 'secret1', delay: 1 });
    await page.click('#open-remove');
    await page.waitForSelector('#start-unlock');
    await checkScreen(page, 'locked with a partner password', ['RequestRemoval']);

    await page.fill('#rm-pw', 'secret1');
    await page.click('#start-unlock');
    await page.waitForSelector('.countdown', { timeout: 10000 });
    await checkScreen(page, 'cool-down', []);

    await demo(page, '+24 h');
    await page.waitForSelector('#remove-lock', { timeout: 10000 });
    await checkScreen(page, 'open', ['Remove']);

    await page.click('#remove-lock');
    await page.waitForSelector('#content[data-screen="removed"]', { timeout: 30000 });
    await page.click('#new-lock');
    await page.waitForSelector('#content[data-screen="setup"]');
    await turnOn(page, { term: 1 });
    await page.click('#open-remove');
    await page.waitForSelector('#content h1:text-is("The lock is closed")');
    await checkScreen(page, 'locked without a partner password', []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});
