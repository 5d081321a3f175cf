// The script the shells add to every document (NativeScript in native_bridge.cc over WebView2's
// channel, BridgeScript in gtk_bridge.cc over WebKit's), run against stand-ins for the web
// views' message channels: calls travel with their own ids and settle the right promise, and
// the page's title bar, buttons and load reach the shell.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

// A raw script literal of a source file, by its name.
function literal(file, name) {
  const source = fs.readFileSync(path.join(__dirname, '../../src/ui', file), 'utf8');
  return new RegExp(`${name} = R"js\\(([\\s\\S]*?)\\)js"`).exec(source)[1];
}
// As NativeScriptFor puts them together.
const scriptFor = (channel) => `(${literal('native_bridge.cc', 'scriptCore')})(${channel});\n`;
const script = scriptFor(literal('native_bridge.cc', 'webview2Channel'));
const webkitScript = scriptFor(literal('gtk_bridge.cc', 'webkitChannel'));

// A page element: its tag, the app-region its styles give it, its attributes.
function element({ tag = 'div', region = '', attrs = [], parent = null } = {}) {
  return {
    nodeType: 1,
    region,
    parentElement: parent,
    matches: (sel) => sel.split(',').map((s) => s.trim()).includes(tag),
    hasAttribute: (a) => attrs.includes(a),
  };
}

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
  const bar = element({ region: 'drag' });
  const name = element({ parent: bar });
  const btns = element({ region: 'no-drag', parent: bar });
  const close = element({ tag: 'button', parent: btns });
  const body = element();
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

// WebKit's channel: a message handler that takes texts, and replies that the shell hands over
// as text by evaluating window.__hushgateReply(...).
function webkitPage() {
  const sent = [];
  const docListeners = {};
  const winListeners = {};
  const window = {
    webkit: { messageHandlers: { hushgate: { postMessage: (t) => sent.push(t) } } },
    addEventListener: (type, fn) => { winListeners[type] = fn; },
  };
  const document = { addEventListener: (type, fn) => { docListeners[type] = fn; } };
  // WebKitGTK knows no app-region.
  const getComputedStyle = () => ({ getPropertyValue: () => '' });
  vm.runInNewContext(webkitScript, { window, document, getComputedStyle, JSON });
  return {
    native: window.hushgateNative,
    window,
    sent,
    reply: (text) => window.__hushgateReply(text),
    mousedown: (target) => {
      let prevented = false;
      winListeners.mousedown({ target, button: 0, detail: 1, preventDefault: () => { prevented = true; } });
      return prevented;
    },
    load: () => docListeners.DOMContentLoaded(),
  };
}

test('over WebKit: messages go as JSON texts, replies come back as texts', async () => {
  const p = webkitPage();
  const status = p.native.call('Status');
  const extend = p.native.call('Extend', [-10]);
  p.native.openURL('https://hushgate.example/help');
  p.load();
  assert.deepEqual(p.sent.map((t) => JSON.parse(t)), [
    { kind: 'call', id: 1, op: 'Status', args: [] },
    { kind: 'call', id: 2, op: 'Extend', args: [-10] },
    { kind: 'open', url: 'https://hushgate.example/help' },
    { kind: 'ready' },
  ]);
  p.reply('{"id":2,"ok":false,"error":"the lock is on"}');
  p.reply('{"id":1,"ok":true,"result":{"note":"</script>\\u2028"}}');
  p.reply('{"id":1,"ok":true,"result":"late"}');
  assert.deepEqual(await status, { note: '</script>\u2028' });
  await assert.rejects(extend, (e) => e === 'the lock is on');
  assert.throws(() => { 'use strict'; p.window.__hushgateReply = null; });
});

test('over WebKit: the title bar marked data-drag-region drags, its controls do not', () => {
  const p = webkitPage();
  const bar = element({ attrs: ['data-drag-region'] });
  const name = element({ tag: 'span', parent: bar });
  const btns = element({ parent: bar });
  const close = element({ tag: 'button', parent: btns });
  const body = element();
  assert.equal(p.mousedown(name), true);
  assert.equal(p.mousedown(bar), true);
  assert.equal(p.mousedown(close), false);
  assert.equal(p.mousedown(body), false);
  assert.deepEqual(p.sent.map((t) => JSON.parse(t)), [{ kind: 'drag' }, { kind: 'drag' }]);
});

test('without its web view channel the script does nothing', () => {
  const window = { addEventListener: () => assert.fail('listened') };
  for (const s of [script, webkitScript]) {
    vm.runInNewContext(s, { window, document: {}, getComputedStyle: () => null });
    assert.equal(window.hushgateNative, undefined);
  }
});
