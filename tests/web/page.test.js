// The window's page in headless Chromium, driven through the browser bridge of a real
// `Hushgate -demo` run: the real page against the real demo backend, loopback only.
// Exits 77 (skipped) when Chromium or playwright-core is missing (tools/deps.sh --browser).
'use strict';
const {
  test, assert, startDemo, openPage, demo, waitText, backend, turnOn, browser,
} = require('./support');

test('a 5-character partner password keeps Turn on disabled with the too-short cross', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    await page.click('.chip[data-group="term"][data-val="7"]');
    await page.fill('#pw1', 'abcde');
    await page.fill('#pw2', 'abcde');
    await page.check('#agree');
    assert.equal(await page.isDisabled('#turn-on'), true);
    const hint = page.locator('#pw-hint');
    assert.equal(await hint.getAttribute('data-state'), 'min');
    assert.equal(await hint.getAttribute('title'), 'At least 6 characters');
    assert.equal(await hint.textContent(), '\u2717');

    await page.fill('#pw2', 'abcdex');
    assert.equal(await hint.getAttribute('title'), 'The passwords differ');
    await page.fill('#pw1', 'abcdex');
    assert.equal(await hint.getAttribute('data-state'), 'match');
    assert.equal(await page.isDisabled('#turn-on'), false);

    // Switching the partner password off clears both fields; on again shows them empty.
    await page.click('#pw-toggle');
    assert.equal(await page.locator('#pw1').count(), 0);
    await page.click('#pw-toggle');
    assert.equal(await page.inputValue('#pw1'), '');
    assert.equal(await page.inputValue('#pw2'), '');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('a 7-day lock with a partner password: status, 7 x 24 h, remove, removed', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    await page.click('.chip[data-group="term"][data-val="7"]');
    await page.fill('#pw1', 'secret1');
    await page.fill('#pw2', 'secret1');
    await page.click('.chip[data-group="delay"][data-val="1"]');
    await page.check('#agree');
    await page.click('#turn-on');
    await page.waitForSelector('#content[data-screen="status"]', { timeout: 15000 });
    assert.match(await page.textContent('#content h1'), /Protection is on/);
    assert.equal(await page.textContent('#pill'), 'Closed');
    assert.match(await page.textContent('#lock-card'), /7 days/);
    assert.match(await page.textContent('#lock-card'), /Set, 1-hour cool-down/);
    // The lock choices are remembered, never the password.
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('lastLock')));
    assert.deepEqual(stored, { usePw: true, delay: 1, term: 7 });

    // While locked, the remove screen asks for the partner password.
    await page.click('#open-remove');
    await page.waitForSelector('#start-unlock');
    await page.click('button[data-act="back"]');
    await page.waitForSelector('#content[data-screen="status"]');

    for (let i = 0; i < 7; i++) await demo(page, '+24 h');
    await page.waitForFunction(() => document.querySelector('#pill') &&
      document.querySelector('#pill').textContent === 'Open', null, { timeout: 10000 });

    await page.click('#open-remove');
    await page.waitForSelector('#remove-lock');
    await page.click('#remove-lock');
    await page.waitForSelector('#content[data-screen="removed"]', { timeout: 30000 });
    assert.match(await page.textContent('#content h1'), /The lock is removed/);

    // Set a new lock: back on the setup screen with the remembered choices.
    await page.click('#new-lock');
    await page.waitForSelector('#content[data-screen="setup"]');
    assert.equal(await page.getAttribute('.chip[data-group="term"].on', 'data-val'), '7');
    assert.equal(await page.isChecked('#agree'), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('an update notice: footer link, settings row with Download only while off; the updated banner', async () => {
  // The demo answers the empty notice: this bridge answers as a site with a newer version.
  const notice = { state: 'available', version: '9.9.9', downloadUrl: 'https://hushgate.example/download/' };
  let asked = 0;
  const { page, child, errors, context } = await openPage({}, async (c) => {
    await c.route('**/bridge/call', (route) => {
      if (route.request().postDataJSON().op !== 'UpdateNotice') return route.continue();
      asked++;
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, result: notice }) });
    });
    // An earlier window version seen, and the browser's window.open recorded.
    await c.addInitScript(() => {
      if (localStorage.getItem('seenVersion') === null) localStorage.setItem('seenVersion', '0.1.1');
      window.opened = [];
      window.open = (u) => { window.opened.push(u); return null; };
    });
  });
  try {
    await page.waitForFunction(() => state.upd !== null);
    await page.click('#btn-settings');
    await waitText(page, '#content .row:has(button[data-act="download"]) span', 'Version 9.9.9 is available.');
    await page.click('button[data-act="download"]');
    assert.deepEqual(await page.evaluate(() => window.opened), [notice.downloadUrl]);
    await page.click('button[data-act="back"]');

    await turnOn(page, { term: 7, pw: 'secret1', delay: 1 });
    const banner = page.locator('#content .banner.ok');
    assert.equal(await banner.locator('div').innerText(), 'Hushgate was updated to version 0.1.2.');
    await page.click('.foot button[data-act="openSettings"]');
    await page.waitForSelector('#content[data-screen="settings"]');
    // Turned on: no download, only why not.
    assert.equal(await page.locator('button[data-act="download"]').count(), 0);
    await waitText(page, '#content .note', /^The setup cannot replace the program while it is turned on\./);
    await page.click('button[data-act="back"]');
    await page.waitForSelector('#content[data-screen="status"]');
    await page.click('#content .banner.ok button[data-act="dismissUpd"]');
    assert.equal(await banner.count(), 0);
    assert.equal(asked, 1, 'asked once per window start');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('a wrong partner password shows the coded error in the error line', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    await page.fill('#pw1', 'secret1');
    await page.fill('#pw2', 'secret1');
    await page.check('#agree');
    await page.click('#turn-on');
    await page.waitForSelector('#content[data-screen="status"]', { timeout: 15000 });
    await page.click('#open-remove');
    await page.fill('#rm-pw', 'wrong!');
    await page.click('#start-unlock');
    await page.waitForFunction(() => document.querySelector('#error') &&
      document.querySelector('#error').textContent !== '', null, { timeout: 10000 });
    assert.equal(await page.textContent('#error'), 'Wrong partner password');
    assert.equal(await page.inputValue('#rm-pw'), '');
    // The activity card counts it.
    await page.click('button[data-act="back"]');
    await page.waitForSelector('#content[data-screen="status"]', { timeout: 5000 });
    await waitText(page, '#activity', /Wrong partner passwords\s*1 \u00b7 last /);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('stored lock choices: only known values are taken; a test term is sent in minutes and not kept', async () => {
  const p = startDemo();
  const url = await p.url;
  const context = await browser().newContext({ viewport: { width: 500, height: 676 } });
  await context.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('lastLock', JSON.stringify({ term: 14, usePw: false, delay: 72, pw: 'x' }));
    }
  });
  const page = await context.newPage();
  try {
    await page.goto(url);
    await page.waitForSelector('#content[data-screen="setup"]', { timeout: 15000 });
    // 14 is no term choice: the default 30 stays; the switch is off as stored.
    assert.equal(await page.getAttribute('.chip[data-group="term"].on', 'data-val'), '30');
    assert.equal(await page.locator('#pw1').count(), 0);
    await page.click('#pw-toggle');
    assert.equal(await page.getAttribute('.chip[data-group="delay"].on', 'data-val'), '72');

    await page.click('#pw-toggle');
    await page.click('.chip[data-group="term"][data-val="-10"]');
    await page.check('#agree');
    await page.click('#turn-on');
    await page.waitForSelector('#content[data-screen="status"]', { timeout: 15000 });
    assert.match(await page.textContent('#lock-card'), /10 minutes/);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('lastLock')));
    assert.deepEqual(stored, { term: 14, usePw: false, delay: 72, pw: 'x' });
  } finally {
    await context.close();
    p.child.kill();
  }
});

test('extending a locked lock: the picker says the new term, and the lock card shows it', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    await page.click('.chip[data-group="term"][data-val="1"]');
    await page.click('#pw-toggle');
    await page.check('#agree');
    await page.click('#turn-on');
    await page.waitForSelector('#content[data-screen="status"]', { timeout: 15000 });
    await page.click('#ext-open');
    // A one-day term is not shorter than a day: no test chip.
    assert.equal(await page.locator('.chip[data-group="ext"][data-val="-10"]').count(), 0);
    assert.equal(await page.getAttribute('.chip[data-group="ext"].on', 'data-val'), '7');
    assert.match(await page.textContent('#ext'), /The lock time becomes 8 days/);
    await page.click('.chip[data-group="ext"][data-val="30"]');
    assert.match(await page.textContent('#ext'), /Extend by 30 days/);
    await page.click('button[data-act="extConfirm"]');
    await page.waitForFunction(() => !state.busy);
    await page.waitForFunction(() => /31 days/.test(document.querySelector('#lock-card').textContent));
    assert.equal(await page.locator('#ext').count(), 0);
    assert.equal(await page.textContent('#error'), '');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('pause on/off toggles the hero between on and paused and counts the pauses', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    await turnOn(page, { term: 7 });
    assert.equal(await page.textContent('.hero h1'), 'Protection is on');
    assert.equal(await page.getAttribute('.hero .ring', 'class'), 'ring on');
    assert.equal(await page.locator('#activity').count(), 0);

    await demo(page, 'pause on/off');
    await waitText(page, '.hero h1', 'Protection is paused');
    assert.equal(await page.getAttribute('.hero .ring', 'class'), 'ring warn');
    // The pause start as the page's date and time, not the raw timestamp.
    const st = await backend(page, 'Status');
    const when = await page.evaluate((at) => fmtDateTime(Date.parse(at)), st.pausedSince);
    assert.ok((await page.textContent('.hero p')).includes(`given back since ${when}.`));
    assert.doesNotMatch(await page.textContent('.hero p'), /\d{4}-\d{2}-\d{2}T/);
    await waitText(page, '#activity', /Protection paused\s*1 time$/);

    await demo(page, 'pause on/off');
    await waitText(page, '.hero h1', 'Protection is on');
    assert.equal(await page.getAttribute('.hero .ring', 'class'), 'ring on');
    await waitText(page, '#activity', /Protection paused\s*1 time$/);

    // A poll's answer from before the next pause arrives only after the pause's own refresh:
    // it is older than what the page shows and must not bring the old hero back.
    let hold = null;
    await page.route('**/bridge/call', async (route) => {
      if (!hold || route.request().postDataJSON().op !== 'Status') return route.continue();
      const h = hold;
      hold = null;
      const answer = await route.fetch();
      h.caught();
      await h.gate;
      await route.fulfill({ response: answer });
      h.done();
    });
    let release;
    const held = {};
    const caught = new Promise((r) => { held.caught = r; });
    const done = new Promise((r) => { held.done = r; });
    held.gate = new Promise((r) => { release = r; });
    hold = held;
    await caught;
    await demo(page, 'pause on/off');
    await waitText(page, '.hero h1', 'Protection is paused');
    await waitText(page, '#activity', /Protection paused\s*2 times$/);
    release();
    await done;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(await page.textContent('.hero h1'), 'Protection is paused');
    assert.match(await page.textContent('#activity'), /Protection paused\s*2 times$/);
    await page.unroute('**/bridge/call');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('a DNS change shows the banner until dismissed; the next change shows it again', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    await turnOn(page, { term: 7 });
    assert.equal(await page.locator('#dns-banner').count(), 0);

    await demo(page, '+ DNS change');
    const banner = page.locator('#dns-banner');
    await banner.waitFor({ timeout: 5000 });
    const first = await backend(page, 'Status');
    const when = await page.evaluate((at) => fmtDateTime(Date.parse(at)), first.lastBypassAt);
    assert.equal(await banner.locator('div').innerText(),
      `A DNS change was noticed on ${when}, and Hushgate put its own DNS back.\n` +
      'A VPN used a DNS server it had not used before.');
    await waitText(page, '#activity', /DNS changes\s*1 \u00b7 last /);

    await banner.locator('button.x').click();
    assert.equal(await banner.count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('dismissedDnsBanner')), first.lastBypassAt);
    // Dismissed stays dismissed across polls and a new start of the page; the row stays.
    await page.reload();
    await page.waitForSelector('#content[data-screen="status"]', { timeout: 15000 });
    await page.waitForTimeout(3500);
    await waitText(page, '#activity', /DNS changes\s*1 \u00b7 last /);
    assert.equal(await banner.count(), 0);

    await demo(page, '+24 h');
    await demo(page, '+ DNS change');
    await banner.waitFor({ timeout: 5000 });
    const second = await backend(page, 'Status');
    assert.notEqual(second.lastBypassAt, first.lastBypassAt);
    await waitText(page, '#activity', /DNS changes\s*2 \u00b7 last /);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

// HH:MM:SS in seconds.
const seconds = (s) => s.split(':').reduce((acc, x) => acc * 60 + Number(x), 0);

test('the remove screen in the cool-down counts down in place, then offers removal', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    await turnOn(page, { term: 7, pw: 'secret1', delay: 1 });
    await page.click('#open-remove');
    await page.fill('#rm-pw', 'secret1');
    await page.click('#start-unlock');
    await page.waitForSelector('.countdown', { timeout: 10000 });
    assert.equal(await page.textContent('#content h1'), 'Unlock requested');
    assert.match(await page.textContent('#content'), /a 24-hour removal window opens/);
    const st = await backend(page, 'Status');
    assert.equal(st.phase, 'cooldown');
    const opens = await page.evaluate((at) => fmtDateTime(Date.parse(at)), st.phaseEndsAt);
    assert.ok((await page.textContent('#content')).includes('Opens ' + opens));

    const cd = await page.$('.countdown');
    const before = await cd.textContent();
    assert.match(before, /^00:59:[0-5]\d$/);
    await page.waitForFunction((b) => document.querySelector('.countdown').textContent !== b, before,
      { timeout: 3000 });
    const after = await cd.textContent();
    const drop = seconds(before) - seconds(after);
    assert.ok(drop >= 1 && drop <= 3, `${before} -> ${after}`);
    // Rewritten in place: the element is the one rendered, not a re-render's new one.
    assert.equal(await cd.evaluate((el) => el.isConnected), true);

    await demo(page, '+24 h');
    await page.waitForSelector('#remove-lock', { timeout: 10000 });
    assert.equal(await page.locator('.countdown').count(), 0);
    assert.equal(await page.textContent('#content h1'), 'Remove the lock');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('a refused removal shows the catalogue sentence with "until" as a local date', async () => {
  // de-AT has no texts of its own: the words stay English, the date follows the browser's
  // locale and time zone (+05:30, so a UTC date shows as a different hour).
  const { page, child, errors, context } = await openPage(
    { locale: 'de-AT', timezoneId: 'Asia/Kolkata' },
    (c) => c.clock.install());
  try {
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await turnOn(page, { term: 1 });
    await demo(page, '+24 h');
    await page.waitForFunction(() => document.querySelector('#pill').textContent === 'Open');
    await page.click('#open-remove');
    await page.waitForSelector('#remove-lock');

    // The window ends while the page still shows it: its polls are held, the backend moves on.
    await page.clock.pauseAt(Date.now() + 1000);
    // A poll already on its way lands first, so that none answers after the skip.
    await page.waitForFunction(() => state.statusShown === state.statusAsked, null, { polling: 100 });
    await backend(page, 'DemoSkip', 24);
    await page.click('#remove-lock');
    await page.waitForFunction(() => document.querySelector('#error') &&
      document.querySelector('#error').textContent !== '', null, { timeout: 10000, polling: 100 });
    const shown = await page.textContent('#error');

    const st = await backend(page, 'Status');
    assert.equal(st.phase, 'locked');
    const expected = await page.evaluate((at) => new Intl.DateTimeFormat('de-AT', {
      timeZone: 'Asia/Kolkata', weekday: 'short', day: 'numeric', month: 'short',
      hour: '2-digit', minute: '2-digit',
    }).format(new Date(at)), st.termEndsAt);
    assert.equal(shown, 'Locked until ' + expected);
    assert.doesNotMatch(shown, /\d{4}-\d{2}-\d{2}/);
    assert.equal(await page.locator('#content[data-screen="remove"]').count(), 1);

    // The next poll shows the lock closed again.
    await page.clock.resume();
    await page.waitForSelector('#content h1:text-is("The lock is closed")', { timeout: 10000 });
    assert.equal(await page.locator('#remove-lock').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('without kept sites: no box for them and an empty list sent; + blocked counts each new site', async () => {
  const { page, child, errors, context } = await openPage();
  try {
    const sent = [];
    page.on('request', (r) => {
      const call = r.url().endsWith('/bridge/call') ? r.postDataJSON() : null;
      if (call && call.op === 'Install') sent.push(call.args[0]);
    });
    assert.equal(await page.locator('#saved-also').count(), 0);
    await turnOn(page, { term: 30, pw: 'secret1', delay: 24 });
    assert.deepEqual(sent, [{
      termDays: 30, termMinutes: 0, partnerPassword: 'secret1', delayHours: 24, dev: false, sites: [],
    }]);
    const today = page.locator('.tile:nth-child(2)');
    await waitText(page, '.tile:nth-child(2)', /^0sites blocked today/);
    assert.equal(await page.textContent('.tile:nth-child(1) .big'), 'Day 1');

    await demo(page, '+ blocked');
    await waitText(page, '.tile:nth-child(2) .big', '1');
    await demo(page, '+ blocked');
    await waitText(page, '.tile:nth-child(2) .big', '2');
    assert.match(await today.textContent(), /each counted once/);
    // A day later on the demo clock: the second day of protection, and a new day's count.
    await demo(page, '+24 h');
    await waitText(page, '.tile:nth-child(1) .big', 'Day 2');
    await waitText(page, '.tile:nth-child(2) .big', '0');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('a service that stops answering reads as restarting for 90 s, then as stopped', async () => {
  const { page, child, errors, context } = await openPage({}, (c) => c.clock.install());
  try {
    await turnOn(page, { term: 7 });
    // The demo's service lives in the window and cannot stop: its status answers are
    // replaced by what the window reports of a service that exists but does not answer.
    let down = true;
    await page.route('**/bridge/call', async (route) => {
      if (!down || route.request().postDataJSON().op !== 'Status') return route.continue();
      return route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ ok: true, result: { reachable: false, serviceExists: true, demo: true } }),
      });
    });
    await page.waitForSelector('#content[data-screen="stopped"]', { timeout: 10000 });
    await waitText(page, '#content h1', 'Restarting\u2026');
    await page.clock.fastForward(60000);
    await page.waitForTimeout(300);
    await waitText(page, '#content h1', 'Restarting\u2026');
    await page.clock.fastForward(31000);
    await waitText(page, '#content h1', 'Protection does not answer');
    assert.match(await page.textContent('#content'), /Windows restarts it within a minute/);

    down = false;
    await page.click('button[data-act="checkAgain"]');
    await page.waitForSelector('#content[data-screen="status"]', { timeout: 10000 });
    await waitText(page, '#content h1', 'Protection is on');
    await page.unroute('**/bridge/call');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});

test('the removal wait gives up after 120 status calls and shows the removed screen', async () => {
  const { page, child, errors, context } = await openPage({}, (c) => c.clock.install());
  try {
    await turnOn(page, { term: 1 });
    await demo(page, '+24 h');
    await page.waitForFunction(() => document.querySelector('#pill').textContent === 'Open');
    await page.click('#open-remove');
    await page.waitForSelector('#remove-lock');
    // After Remove, a service whose teardown never ends: it answers, no longer installed.
    let removed = false;
    let calls = 0;
    await page.route('**/bridge/call', async (route) => {
      const op = route.request().postDataJSON().op;
      if (op === 'Remove') {
        const answer = await route.fetch();
        removed = true;
        return route.fulfill({ response: answer });
      }
      if (!removed || op !== 'Status') return route.continue();
      calls++;
      return route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ ok: true, result: { reachable: true, serviceExists: true, installed: false } }),
      });
    });
    await page.click('#remove-lock');
    await page.waitForSelector('#content[data-screen="removing"]', { timeout: 10000 });
    const screenNow = () => page.getAttribute('#content', 'data-screen');
    for (let i = 0; i < 130 && (await screenNow()) === 'removing'; i++) {
      const before = calls;
      await page.clock.runFor(1000);
      for (let w = 0; w < 200 && calls === before && (await screenNow()) === 'removing'; w++) {
        await new Promise((r) => setTimeout(r, 10));
      }
    }
    await page.waitForSelector('#content[data-screen="removed"]', { timeout: 5000 });
    assert.equal(calls, 120);
    await page.unroute('**/bridge/call');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    child.kill();
  }
});
