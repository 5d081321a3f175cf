// The page's state, the one way to change screen, and the refresh that picks the screen from
// the status. Every screen (screens/*.js) registers its render, actions and keys here with
// defineScreen; main.js wires the events and timers.
'use strict';

// Everything the page keeps; lost when the window closes.
const state = {
  S: null,                // the last status
  skew: 0,                // serverNow minus the page clock, ms
  screen: 'loading',
  working: 'installing',  // the busy screen's word: installing, turningOn or removing
  uninstallHandled: false,
  busy: false,            // an action runs: polling pauses, Turn on is disabled
  error: '',              // the error line of the current screen
  lastKey: '',            // fingerprint of the last render
  form: { term: 30, usePw: true, pw: '', pw2: '', delay: 24, agree: false, dev: false, useSaved: true },
  about: null,
  settingsBack: 'setup',
  upd: null,
  updAsked: false,
  ver: '',
  updatedTo: '',
  downSince: 0,
  rmPw: '',
  saved: [],
  ext: { open: false, days: 7 },
  rmByUninstall: false,
  lastZeroRefresh: 0,
  statusAsked: 0,
  statusShown: 0,
};

const now = () => Date.now() + state.skew;
function coolMin() {
  const S = state.S;
  return S.delayMinutes > 0 ? S.delayMinutes : (S.delayHours || 0) * 60;
}
const winMin = () => (state.S.windowMinutes > 0 ? state.S.windowMinutes : 1440);

// name -> { render(): markup, after(): called after each render, enter(e): Enter key }
const SCREENS = {};
// data-act name -> function(element)
const ACTS = {};
function defineScreen(name, def) {
  SCREENS[name] = def;
  Object.assign(ACTS, def.acts || {});
}
function defineActs(acts) {
  Object.assign(ACTS, acts);
}

// Changes the screen (the only place that does) and renders it; with quiet, the caller's
// refresh renders it once the status is known.
function go(name, quiet) {
  state.screen = name;
  state.lastKey = '';
  if (!quiet) render();
}

// How to find the focused control again after a re-render: its id, or what it does.
function focusKey(el, c) {
  if (!el || el === document.body || !c.contains(el)) return '';
  if (el.id) return '#' + CSS.escape(el.id);
  const d = el.dataset || {};
  if (!d.act) return '';
  let sel = `[data-act="${CSS.escape(d.act)}"]`;
  if (d.group !== undefined) sel += `[data-group="${CSS.escape(d.group)}"]`;
  if (d.val !== undefined) sel += `[data-val="${CSS.escape(d.val)}"]`;
  return sel;
}

function render() {
  const c = $('#content');
  if (!c) return;
  const def = SCREENS[state.screen] || SCREENS.loading;
  if (state.screen !== 'loading' && !state.S && state.screen !== 'installing') return;
  // The control that has the focus keeps it across a re-render of the same screen (a field
  // also its caret), so that neither typing nor the keyboard loses its place.
  const active = document.activeElement;
  const same = c.dataset.screen === state.screen;
  const key = same ? focusKey(active, c) : '';
  const caret = key && active.tagName === 'INPUT' && active.type !== 'checkbox' ? active.selectionStart : null;
  c.innerHTML = def.render();
  if (key) {
    const again = c.querySelector(key);
    if (again) {
      again.focus();
      if (caret !== null) try { again.setSelectionRange(caret, caret); } catch (e) { /* no caret */ }
    }
  }
  c.dataset.screen = state.screen;
  $('#demobar').hidden = !(state.S && state.S.demo);
  if (def.after) def.after();
}

function loadLastLock() {
  let o = null;
  try { o = JSON.parse(storeGet('lastLock') || 'null'); } catch (e) { o = null; }
  if (!o || typeof o !== 'object') return;
  const form = state.form;
  if (TERMS.includes(o.term)) form.term = o.term;
  if (typeof o.usePw === 'boolean') form.usePw = o.usePw;
  if (DELAYS.includes(o.delay)) form.delay = o.delay;
}
function rememberLock() {
  let o = null;
  try { o = JSON.parse(storeGet('lastLock') || 'null'); } catch (e) { o = null; }
  if (!o || typeof o !== 'object' || Array.isArray(o)) o = {};
  const form = state.form;
  o.usePw = form.usePw;
  o.delay = form.delay;
  if (form.term > 0) o.term = form.term;
  storeSet('lastLock', JSON.stringify(o));
}

async function loadSaved() {
  try {
    const s = await App.SavedSites();
    state.saved = Array.isArray(s) ? s.filter((x) => typeof x === 'string') : [];
  } catch (e) {
    state.saved = [];
  }
}

// Screens that stay whatever the status says.
const FIXED = ['installing', 'removing', 'removed', 'settings'];

function calm() {
  return state.downSince !== 0 && Date.now() - state.downSince < CALM_MS;
}

function newerVersion(cur, old) {
  const a = cur.split('.').map(Number);
  const b = String(old).split('.').map((x) => Number(x) || 0);
  for (let i = 0; i < 3; i++) {
    const x = a[i] || 0, y = b[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}
function checkUpdated() {
  const seen = storeGet('seenVersion');
  if (seen !== null && /^\d+\.\d+\.\d+$/.test(state.ver) && newerVersion(state.ver, seen)) state.updatedTo = state.ver;
  storeSet('seenVersion', state.ver);
}

async function refresh() {
  // Answers can arrive out of order (a poll sent just before an action answers after the
  // action's own refresh): an answer older than the one shown is dropped.
  const seq = ++state.statusAsked;
  let st;
  try {
    st = await App.Status();
  } catch (e) {
    return;
  }
  if (!st || typeof st !== 'object' || seq < state.statusShown) return;
  state.statusShown = seq;
  state.S = st;
  const sn = ms(st.serverNow);
  state.skew = isNaN(sn) ? 0 : sn - Date.now();
  if (st.reachable) state.downSince = 0;
  else if (state.downSince === 0) state.downSince = Date.now();

  if (!state.ver) {
    try {
      state.about = await App.About();
      state.ver = (state.about && state.about.version) || '';
      if (state.ver) checkUpdated();
    } catch (e) { /* without a version */ }
  }
  if (!state.updAsked) {
    state.updAsked = true;
    App.UpdateNotice().then((n) => {
      if (n && n.state) { state.upd = n; state.lastKey = ''; render(); }
    }).catch(() => {});
  }

  if (st.uninstallMode && !state.uninstallHandled) {
    state.uninstallHandled = true;
    if (st.programInstalled) { removeProgram(); return; }
    if (st.reachable && st.installed) {
      if (st.phase && st.phase !== 'open') {
        try { await App.NoteUninstall(); } catch (e) { /* ignored */ }
        try { state.S = await App.Status(); } catch (e) { /* ignored */ }
      }
      state.rmByUninstall = true;
      state.error = '';
      state.rmPw = '';
      go('remove');
      return;
    }
  }

  const S = state.S;
  const screen = state.screen;
  let target;
  if (state.busy || FIXED.includes(screen)) target = screen;
  else if (S.reachable && S.installed) target = screen === 'remove' || screen === 'add-site' ? screen : 'status';
  else if (!S.reachable && S.serviceExists) target = 'stopped';
  else target = 'setup';
  if (target !== screen) go(target, true);

  const key = JSON.stringify(Object.assign({}, S, { serverNow: 0 })) + '|' + state.screen +
    (state.screen === 'stopped' ? '|' + calm() : '');
  if (key !== state.lastKey) { state.lastKey = key; render(); }
}

// Actions: clear the error, run, show its error, refresh.
async function action(fn) {
  state.error = '';
  state.busy = true;
  try {
    await fn();
  } catch (e) {
    state.error = errMsg(e);
  }
  state.busy = false;
  state.lastKey = '';
  await refresh();
  render();
}
