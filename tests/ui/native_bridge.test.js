// The script the Windows shell adds to every document (NativeScript in native_bridge.cc), run
// against a stand-in for the web view's message channel: calls travel with their own ids and
// settle the right promise, and the page's title bar, buttons and load reach the shell.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(
  path.join(__dirname, '../../src/cmd/hushgate-ui/native_bridge.cc'), 'utf8');
const script = /R"js\(([\s\S]*?)\)js"/.exec(source)[1];

// A page with the web view's channel: what the script posts, and a way to answer it.
function page() {
  const sent = [];
  const listeners = {};
  const docListeners = {};
  const winListeners = {};
  const window = {
    chrome: {
      webview: {
        postMessage: (m) => sent.push(JSON.parse(JSON.stringify(m))),
        addEventListener: (type, fn) => { listeners[type] = fn; },
      },
    },
    addEventListener: (type, fn) => { winListeners[type] = fn; },
  };
  const document = {
    addEventListener: (type, fn) => { docListeners[type] = fn; },
  };
  // Elements carry their app-region as the page's style sheet gives it.
  const getComputedStyle = (el) => ({
    getPropertyValue: (p) => (p === 'app-region' ? el.region || '' : ''),
  });
  vm.runInNewContext(script, { window, document, getComputedStyle });
  return {
    native: window.hushgateNative,
    window,
    sent,
    answer: (m) => listeners.message({ data: m }),
    mousedown: (target, button = 0, detail = 1) => {
      let prevented = false;
      winListeners.mousedown({ target, button, detail, preventDefault: () => { prevented = true; } });
      return prevented;
    },
    load: () => docListeners.DOMContentLoaded(),
  };
}

test('calls carry their own ids and settle their own promise', async () => {
  const p = page();
  const status = p.native.call('Status', []);
  const extend = p.native.call('Extend', [-10]);
  assert.deepEqual(p.sent, [
    { kind: 'call', id: 1, op: 'Status', args: [] },
    { kind: 'call', id: 2, op: 'Extend', args: [-10] },
  ]);
  // Answered out of order, each to its own caller.
  p.answer({ id: 2, ok: false, error: '[[lock.term_active|{}]] the lock is on' });
  p.answer({ id: 1, ok: true, result: { reachable: false } });
  assert.deepEqual(await status, { reachable: false });
  await assert.rejects(extend, (e) => e === '[[lock.term_active|{}]] the lock is on');
});

test('answers to unknown or settled ids change nothing', async () => {
  const p = page();
  const about = p.native.call('About');
  assert.deepEqual(p.sent[0].args, [], 'no arguments travel as an empty list');
  p.answer({ id: 7, ok: true, result: 'stray' });
  p.answer(null);
  p.answer({ ok: true, result: 'no id' });
  p.answer({ id: 1, ok: true, result: { version: '0.1.2' } });
  p.answer({ id: 1, ok: false, error: 'late' });
  assert.deepEqual(await about, { version: '0.1.2' });
});

test('quit, minimise and open reach the shell', () => {
  const p = page();
  p.native.quit();
  p.native.minimise();
  p.native.openURL('https://hushgate.example/help');
  assert.deepEqual(p.sent, [
    { kind: 'quit' },
    { kind: 'minimise' },
    { kind: 'open', url: 'https://hushgate.example/help' },
  ]);
});

test('a press on the title bar drags, one on its buttons does not', () => {
  const p = page();
  const bar = { nodeType: 1, region: 'drag', parentElement: null };
  const name = { nodeType: 1, parentElement: bar };
  const btns = { nodeType: 1, region: 'no-drag', parentElement: bar };
  const close = { nodeType: 1, parentElement: btns };
  const body = { nodeType: 1, parentElement: null };
  assert.equal(p.mousedown(name), true);
  assert.equal(p.mousedown(close), false);
  assert.equal(p.mousedown(body), false);
  assert.equal(p.mousedown(bar, 2), false, 'right button');
  assert.equal(p.mousedown(bar, 0, 2), false, 'double click');
  assert.deepEqual(p.sent, [{ kind: 'drag' }]);
});

test('the loaded document says so once; the bridge cannot be replaced', () => {
  const p = page();
  p.load();
  assert.deepEqual(p.sent, [{ kind: 'ready' }]);
  const before = p.window.hushgateNative;
  assert.throws(() => { 'use strict'; p.window.hushgateNative = {}; });
  assert.equal(p.window.hushgateNative, before);
  assert.throws(() => { p.native.call = null; });
});
