// The real GTK window under Xvfb, driven by a script of the test build's window probe, and
// what it drew read back from the web view's own snapshot (a PNG): the outlines of the
// controls stand out from their ground. Skipped (77) without the GTK window, Xvfb or a test
// build.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawn } = require('node:child_process');

const program = process.env.HUSHGATE_UI;
const xvfb = '/usr/bin/Xvfb';
if (!program || !fs.existsSync(program) || !fs.existsSync(xvfb) || process.env.HUSHGATE_GTK !== '1') {
  console.log('GTK window tests skipped: need HUSHGATE_UI with the GTK window and ' + xvfb);
  process.exit(77);
}
const test = require('node:test');
const assert = require('node:assert/strict');

// An 8-bit RGB or RGBA PNG, not interlaced (what cairo writes): { width, height, at(x, y) }.
function readPNG(file) {
  const buf = fs.readFileSync(file);
  let pos = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const body = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      assert.equal(body[12], 0, 'interlace');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, 'colour type ' + body[9]);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? px[(y - 1) * stride + i - channels] : 0;
      let v = line[i];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + i] = v & 255;
    }
  }
  return {
    width, height,
    at: (x, y) => [0, 1, 2].map((k) => px[y * stride + x * channels + k]),
  };
}

// WCAG's contrast ratio of two sRGB colours.
function contrast(p, q) {
  const lum = ([r, g, b]) => [r, g, b].map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  }).reduce((acc, v, i) => acc + v * [0.2126, 0.7152, 0.0722][i], 0);
  const [a, b] = [lum(p), lum(q)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

// Starts Xvfb on a display it picks; resolves with the display and the server.
function startX() {
  const server = spawn(xvfb, ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1024x800x24'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve({ display: ':' + m[1], server });
    });
    server.on('exit', (code) => reject(new Error('Xvfb ended: ' + code)));
  });
}

// Runs the window in demo mode with `script` (the body of an async function run in the
// page once it is ready, returning a text); resolves with that text and the PNG of the window.
async function runWindow(display, script, snapshot) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'hushgate-gtk-'));
  const scriptFile = path.join(home, 'probe.js');
  fs.writeFileSync(scriptFile, script);
  const env = Object.assign({}, process.env, {
    DISPLAY: display, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
    HOME: home, APPDATA: path.join(home, 'roaming'),
    HUSHGATE_WINDOW_PROBE: 'stay', HUSHGATE_WINDOW_SCRIPT: scriptFile, HUSHGATE_WINDOW_SNAPSHOT: snapshot,
  });
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, ['-demo', '-demo-port', '0'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => {
    const timer = setTimeout(() => child.kill(), 90000);
    child.on('exit', (c) => { clearTimeout(timer); resolve(c); });
  });
  const demo = /preview: settings in (\S+hushgate-demo[0-9a-f]+)/.exec(err);
  if (demo) fs.rmSync(demo[1], { recursive: true, force: true });
  // The web view's helper processes may still be writing their caches: retried.
  try { fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }); } catch (e) { /* left in tmp */ }
  assert.equal(code, 0, err);
  const m = /window: probe (.*)/.exec(err);
  assert.ok(m, err);
  assert.match(err, /window: snapshot \//, err);
  return m[1];
}

// Waits in the page for a selector (the bridge and the first refresh come first).
const waitFor = `
  const waitFor = async (sel) => {
    for (let i = 0; i < 400 && !document.querySelector(sel); i++) await new Promise((r) => setTimeout(r, 25));
    return document.querySelector(sel);
  };
  const rect = (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
`;

let x = null;
test.before(async () => { x = await startX(); });
test.after(() => { if (x) x.server.kill(); });

test('unticked boxes, field outlines and unselected chips stand out at 3:1 or more', async () => {
  const png = path.join(os.tmpdir(), `hushgate-gtk-contrast-${process.pid}.png`);
  const out = await runWindow(x.display, waitFor + `
    await waitFor('#content[data-screen="setup"] #agree');
    return JSON.stringify({
      box: rect(document.querySelector('#agree')),
      field: rect(document.querySelector('#pw1')),
      chip: rect(document.querySelector('.chip[data-group="term"]:not(.on)')),
      ratio: devicePixelRatio,
    });
  `, png);
  const r = JSON.parse(out);
  const img = readPNG(png);
  fs.rmSync(png, { force: true });
  assert.equal(r.ratio, 1);
  // The outline's strongest column at its left edge against the ground just outside it.
  for (const [name, b] of Object.entries({ box: r.box, field: r.field, chip: r.chip })) {
    const y = Math.round(b.y + b.h / 2);
    const ground = img.at(Math.floor(b.x) - 4, y);
    const edge = Math.max(...[0, 1, 2].map((d) => contrast(img.at(Math.floor(b.x) + d, y), ground)));
    assert.ok(edge >= 3, `${name}: ${edge.toFixed(2)}:1 against ${ground}`);
  }
});

test('the add-site screen with a popular site\'s verdict, as the GTK window draws it', async () => {
  const keep = process.env.HUSHGATE_KEEP_SNAPSHOT;
  const png = keep || path.join(os.tmpdir(), `hushgate-gtk-addsite-${process.pid}.png`);
  const out = await runWindow(x.display, waitFor + `
    await waitFor('#content[data-screen="setup"] #agree');
    Object.assign(state.form, { term: 7, usePw: false, agree: true });
    await turnOn();
    await waitFor('#content[data-screen="status"]');
    await openAddSite();
    state.site.text = 'https://www.reddit.com/r/some/page';
    render();
    await checkSite();
    const msg = await waitFor('#site-msg');
    document.activeElement.blur();
    await new Promise((r) => setTimeout(r, 100));
    return JSON.stringify({
      msg: msg.textContent,
      button: document.querySelector('#block-anyway').textContent,
      red: rect(document.querySelector('#block-anyway')),
    });
  `, png);
  const r = JSON.parse(out);
  assert.equal(r.msg, 'Only a whole site can be blocked, not a single page. reddit.com is a very ' +
    'popular site. It is blocked only after you confirm, and cannot be undone after 10 minutes.');
  assert.equal(r.button, 'Block anyway');
  const img = readPNG(png);
  if (!keep) fs.rmSync(png, { force: true });
  assert.deepEqual([img.width, img.height], [500, 720]);
  // The confirming button is drawn in the error red (#ff7b7b) outline.
  const y = Math.round(r.red.y + r.red.h / 2);
  const edge = [0, 1, 2].map((d) => img.at(Math.floor(r.red.x) + d, y)).sort((p, q) => q[0] - p[0])[0];
  const [red, green, blue] = edge;
  assert.ok(red > 200 && green < 160 && blue < 160, `button outline ${edge}`);
});
