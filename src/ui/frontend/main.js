// The page's wiring: the actions every screen shares, the events, the timers and the start.
'use strict';

defineActs({
  // Chips set their form member (or the extend picker's days) to their number.
  chip(el) {
    const v = Number(el.dataset.val);
    const g = el.dataset.group;
    if (g === 'ext') state.ext.days = v;
    else state.form[g] = v;
    render();
  },
  minimise() { Shell.minimise(); },
  quit() { Shell.quit(); },
  back() {
    const screen = state.screen;
    state.error = '';
    state.rmByUninstall = false;
    go(screen === 'settings' ? (state.settingsBack === 'settings' ? 'setup' : state.settingsBack) : 'status');
    refresh();
  },
});

document.addEventListener('click', (e) => {
  const el = e.target.closest('[data-act]');
  if (!el || (el.disabled)) return;
  const fn = ACTS[el.dataset.act];
  if (fn && window.App) fn(el);
});
document.addEventListener('input', (e) => {
  const f = e.target.dataset && e.target.dataset.field;
  if (!f) return;
  if (f === 'rmPw') state.rmPw = e.target.value;
  else if (f === 'site') SCREENS['add-site'].input(e.target.value);
  else { state.form[f] = e.target.value; updateSetupControls(); }
});
document.addEventListener('change', (e) => {
  const c = e.target.dataset && e.target.dataset.check;
  if (!c) return;
  state.form[c] = e.target.checked;
  if (c === 'dev') render();
  else updateSetupControls();
});
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  const def = SCREENS[state.screen];
  if (def && def.enter) def.enter(e);
});
document.addEventListener('contextmenu', (e) => e.preventDefault());

function tick() {
  const n = now();
  document.querySelectorAll('[data-cd]').forEach((el) => {
    const left = Number(el.dataset.cd) - n;
    el.textContent = fmtDur(left);
    if (left <= 0 && !el.dataset.done) {
      el.dataset.done = '1';
      state.lastKey = '';
      refresh();
    }
  });
  let zero = false;
  document.querySelectorAll('[data-end]').forEach((el) => {
    const left = Number(el.dataset.end) - n;
    el.textContent = fmtLeft(left);
    if (left <= 0) zero = true;
  });
  document.querySelectorAll('[data-bar-end]').forEach((el) => {
    el.style.width = barWidth(Number(el.dataset.barEnd), Number(el.dataset.barLen)) + '%';
  });
  const def = SCREENS[state.screen];
  if (def && def.tick) def.tick();
  if (zero && Date.now() - state.lastZeroRefresh >= 3000) {
    state.lastZeroRefresh = Date.now();
    refresh();
  }
}

function start() {
  applyStatic();
  loadLastLock();
  render();
  const wait = setInterval(async () => {
    if (!window.installBridge()) return;
    clearInterval(wait);
    await loadSaved();
    await refresh();
    setInterval(tick, 1000);
    setInterval(() => {
      if (!state.busy && ['status', 'remove', 'stopped'].includes(state.screen)) refresh();
    }, 3000);
  }, 50);
}

start();
