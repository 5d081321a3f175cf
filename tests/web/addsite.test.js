// The add-site screen against the demo's real control API (the real site rules and lists),
// and the uninstall start of a window whose lock is closed.
'use strict';
const { test, assert, openPage, turnOn, demo, waitText, backend } = require('./support');

// Opens the add-site screen from the status screen.
async function openAddSite(page) {
  await page.click('button[data-act="addSite"]');
  await page.waitForSelector('#content[data-screen="add-site"] #site');
}
// Types `text` into the field and presses Enter.
async function check(page, text) {
  await page.fill('#site', text);
  await page.press('#site', 'Enter');
  await page.waitForSelector('#site-msg');
}

test('checking, blocking, undoing and the history of earlier sites', async () => {
  // Two sites of an earlier install, and two more, in the demo's own kept-sites file.
  const { page, child, errors, context } = await openPage({}, (c) => c.clock.install());
  try {
    await turnOn(page, { term: 7 });
    await openAddSite(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'site');
    assert.equal(await page.getAttribute('#site', 'autocomplete'), 'off');
    assert.equal(await page.getAttribute('#site', 'spellcheck'), 'false');

    // A pasted address with a path: the page sentence first; Enter checks and never blocks.
    await check(page, 'https://blog.my-weak-spot.test/2024/05/post?x=1');
    assert.equal(await page.textContent('#site-msg'),
      'Only a whole site can be blocked, not a single page. ' +
      'blog.my-weak-spot.test is part of my-weak-spot.test.');
    assert.equal(await page.textContent('#block-site'), 'Block only blog.my-weak-spot.test');
    assert.equal(await page.textContent('#block-whole'), 'Block all of my-weak-spot.test');
    await page.press('#site', 'Enter');
    await page.waitForFunction(() => !state.busy);
    assert.deepEqual((await backend(page, 'MySites')), []);
    // Typing clears the result, which no longer matches the text.
    await page.type('#site', 'x');
    assert.equal(await page.locator('#site-msg').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'site');

    // A popular site needs the second, red button; a critical one offers only Check.
    await check(page, 'reddit.com/r/something');
    assert.match(await page.textContent('#site-msg'), /^Only a whole site .* reddit\.com is a very popular site/);
    assert.equal(await page.locator('#block-site').count(), 0);
    assert.equal(await page.getAttribute('#block-anyway', 'class'), 'btn danger');
    await check(page, 'www.gstatic.com');
    assert.equal(await page.textContent('#site-msg'),
      'gstatic.com is something Windows or large parts of the internet depend on, so it is ' +
      'not blocked from here.');
    assert.deepEqual(await page.$$eval('#content .btn', (b) => b.map((x) => x.dataset.act)),
      ['checkSite', 'back']);

    // Blocking the whole site: a note, the field cleared, the row counting down.
    await check(page, 'blog.my-weak-spot.test');
    await page.click('#block-whole');
    await page.waitForSelector('#site-note');
    assert.match(await page.textContent('#site-note'), /^my-weak-spot\.test is blocked\./);
    assert.equal(await page.inputValue('#site'), '');
    const tag = page.locator('#mine .tag');
    assert.match(await tag.textContent(), /^(10:00|9:5\d)$/);
    assert.equal(await tag.getAttribute('class'), 'tag');
    // In its last minute the tag is orange; once run out (and 10 minutes gone on the
    // demo's clock) the row is kept.
    await page.clock.fastForward(9 * 60000 + 2000);
    await waitText(page, '#mine .tag', /^0:5\d$/);
    assert.equal(await tag.getAttribute('class'), 'tag soon');
    await backend(page, 'DemoSkip', 1);
    await page.clock.fastForward(65000);
    await waitText(page, '#mine .tag', 'kept');
    assert.equal(await page.locator('#mine [data-act="undoSite"]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('undo within 10 minutes, and the earlier sites: show all, delete and keep', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    await turnOn(page, { term: 7 });
    await openAddSite(page);
    await check(page, 'my-weak-spot.test');
    await page.click('#block-site');
    await page.waitForSelector('#mine [data-act="undoSite"]');
    await page.click('#mine [data-act="undoSite"]');
    await waitText(page, '#site-note', 'my-weak-spot.test is no longer blocked.');
    assert.equal(await page.locator('#mine').count(), 0);

    // Earlier sites come from the kept-sites file; the demo keeps its own.
    await page.evaluate(async () => {
      for (const d of ['a-one.test', 'b-two.test', 'c-three.test', 'd-four.test']) {
        await App.AddSite(d, false);
      }
      await App.SaveSites();
      for (const d of ['a-one.test', 'b-two.test', 'c-three.test', 'd-four.test']) {
        await App.UndoSite(d);
      }
    });
    await page.click('button[data-act="back"]');
    await openAddSite(page);
    await page.waitForSelector('#before');
    const rows = () => page.$$eval('#before .row span:first-child', (r) => r.map((x) => x.textContent));
    // Saved newest first, as the service lists them.
    assert.deepEqual(await rows(), ['d-four.test', 'c-three.test', 'b-two.test']);
    await page.click('button[data-act="histAll"]');
    assert.deepEqual(await rows(), ['d-four.test', 'c-three.test', 'b-two.test', 'a-one.test']);
    assert.equal(await page.textContent('button[data-act="histFewer"]'), 'Show fewer');

    // The cross asks; Keep keeps, Delete deletes from the file.
    await page.click('button[data-act="askForget"][data-val="b-two.test"]');
    assert.equal(await page.locator('#before .row').nth(2).locator('span').first().textContent(),
      'Delete b-two.test from the list?');
    await page.click('button[data-act="keepSite"]');
    assert.deepEqual(await rows(), ['d-four.test', 'c-three.test', 'b-two.test', 'a-one.test']);
    await page.click('button[data-act="askForget"][data-val="b-two.test"]');
    await page.click('button[data-act="forgetSite"]');
    await page.waitForFunction(() => !state.saved.includes('b-two.test'));
    assert.deepEqual(await rows(), ['d-four.test', 'c-three.test', 'a-one.test']);
    assert.deepEqual(await backend(page, 'SavedSites'), ['d-four.test', 'c-three.test', 'a-one.test']);

    // Block from the history: blocked, and so no longer among the earlier sites.
    await page.click('button[data-act="blockBefore"][data-val="c-three.test"]');
    await page.waitForSelector('#site-note');
    assert.deepEqual(await rows(), ['d-four.test', 'a-one.test']);
    assert.equal(await page.textContent('#mine .row span:first-child'), 'c-three.test');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('the sites of an earlier install are offered at setup and blocked again', async () => {
  const sent = [];
  const { page, child, errors, context } = await openPage({}, null,
    ['my-weak-spot.test', 'gstatic.com', 'other-one.test']);
  try {
    page.on('request', (r) => {
      const call = r.url().endsWith('/bridge/call') ? r.postDataJSON() : null;
      if (call && call.op === 'Install') sent.push(call.args[0].sites);
    });
    assert.equal(await page.textContent('label.box:has(#saved-also)'), 'Also block the 3 sites I added before');
    assert.equal(await page.isChecked('#saved-also'), true);
    await turnOn(page, { term: 7 });
    assert.deepEqual(sent, [['my-weak-spot.test', 'gstatic.com', 'other-one.test']]);
    // The critical one is left out; the others are blocked, past their undo time.
    await openAddSite(page);
    await page.waitForSelector('#mine');
    assert.deepEqual(await page.$$eval('#mine .row', (r) => r.map((x) => x.innerText.replace(/\s+/g, ' '))),
      ['other-one.test kept', 'my-weak-spot.test kept']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('an uninstall start while the lock is closed is counted once per window start', async () => {
  const noted = [];
  const { page, child, errors, context } = await openPage({}, (c) => c.route('**/bridge/call', async (route) => {
    const op = route.request().postDataJSON().op;
    if (op === 'NoteUninstall') noted.push(op);
    if (op !== 'Status') return route.continue();
    // The demo's status, as a window started from the list of apps reports it.
    const answer = await route.fetch();
    const j = await answer.json();
    j.result.uninstallMode = true;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(j) });
  }));
  try {
    // The first status (not installed) takes the start as handled: nothing to remove here.
    assert.deepEqual(noted, []);
    await page.reload();
    await page.waitForSelector('#content[data-screen="setup"]', { timeout: 15000 });
    await turnOn(page, { term: 7 });
    assert.deepEqual(noted, []);
    await page.reload();
    await page.waitForSelector('#content[data-screen="remove"]', { timeout: 15000 });
    await waitText(page, '.banner.warning', /Nothing was removed\. This try was noted/);
    await page.waitForTimeout(3500);
    assert.deepEqual(noted, ['NoteUninstall']);
    assert.equal(await page.locator('#start-unlock, #remove-lock').count(), 0);
    assert.equal(await page.textContent('#content h1'), 'The lock is closed');
    await page.reload();
    await page.waitForSelector('#content[data-screen="remove"]', { timeout: 15000 });
    assert.deepEqual(noted, ['NoteUninstall', 'NoteUninstall']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});
