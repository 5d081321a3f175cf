// The setup screen: the lock's term, the partner password and its cool-down, the agreement,
// the kept sites of an earlier install, and Turn on.
'use strict';

function screenSetup() {
  const S = state.S;
  const form = state.form;
  const devWin = S && S.devAllowed;
  if (!devWin) form.dev = false;
  const dev = form.dev;
  // The demo installs nothing, so it does not say the program is installed.
  const sub = S && S.demo ? 'Preview: nothing is installed. Set a lock to see how it works.' : t('setup.sub');
  let h = `<h1>${t('setup.title')}</h1><p class="muted">${sub}</p>`;
  if (!dev) {
    const terms = [[1, t('term.1d')], [7, t('term.7d')], [30, t('term.30d')], [90, t('term.90d')], [365, t('term.1y')]];
    if (devWin) terms.unshift([-10, '10 min (test)']);
    h += `<div class="section"><h2>${t('time.title')}</h2><div class="hint">${t('time.hint')}</div>` +
      chips('term', terms, form.term) + '</div>';
    h += `<div class="section"><div class="top"><div><h2>${t('pw.title')}</h2><div class="hint">${t('pw.hint')}</div></div>` +
      `<button class="switch${form.usePw ? ' on' : ''}" data-act="togglePw" id="pw-toggle" role="switch" aria-checked="${form.usePw}" aria-label="${esc(stripTags(t('pw.title')))}"></button></div>`;
    if (form.usePw) {
      h += `<div class="field"><input type="password" id="pw1" data-field="pw" placeholder="${t('pw.ph1')}" value="${esc(form.pw)}" autocomplete="new-password"></div>` +
        `<div class="field"><input type="password" id="pw2" data-field="pw2" placeholder="${t('pw.ph2')}" value="${esc(form.pw2)}" autocomplete="new-password"><span class="mark" id="pw-hint"></span></div>` +
        `<div style="margin-top:12px"><h2>${t('cool.title')}</h2><div class="hint">${t('cool.hint')}</div>` +
        chips('delay', [[0, t('delay.none')], [1, t('delay.1')], [24, t('delay.24')], [72, t('delay.72')]], form.delay) + '</div>';
    }
    h += '</div>';
    h += howItWorks();
    h += `<div class="notes"><p>${t('note.failsafe')}</p><p>${t('note.vpn')}</p><p>${t('note.uac')}</p></div>`;
  }
  h += '<div class="sticky">';
  if (state.saved.length > 0) {
    h += `<label class="box"><input type="checkbox" data-check="useSaved" id="saved-also"${form.useSaved ? ' checked' : ''}><span>${t('saved.also', { n: state.saved.length })}</span></label>`;
  }
  if (!dev) {
    h += `<label class="box"><input type="checkbox" data-check="agree" id="agree"${form.agree ? ' checked' : ''}><span>${t('agree.normal')}</span></label>`;
  }
  if (devWin) {
    h += `<label class="box"><input type="checkbox" data-check="dev" id="dev-install"${dev ? ' checked' : ''}><span>Dev install: no lock, for testing</span></label>`;
  }
  h += btn('primary', 'turnOn', t('install.on'), ` id="turn-on" aria-describedby="turn-on-why"${setupValid() && !state.busy ? '' : ' disabled'}`) +
    '<div class="why" id="turn-on-why"></div>' + errLine() + '</div>';
  return h;
}

function howItWorks() {
  const lock = (open) => `<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="${open ? 'M8 11V7a4 4 0 017.5-2' : 'M8 11V7a4 4 0 018 0v4'}"/></svg>`;
  const clock = '<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"><circle cx="12" cy="12" r="10"/><text x="12" y="15.5" font-size="8" text-anchor="middle" fill="currentColor" stroke="none">24h</text></svg>';
  const again = '<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"><path d="M4 12a8 8 0 0114-5l2 2M20 12a8 8 0 01-14 5l-2-2"/><path d="M20 4v5h-5M4 20v-5h5"/></svg>';
  const step = (icon, label, tip) => `<div class="step" title="${esc(t(tip))}">${icon}${t(label)}</div>`;
  return `<div class="section how"><h2>${t('how.title')}</h2><div class="steps">` +
    step(lock(false), 'how.locked', 'how.locked.tip') + step(clock, 'how.window', 'how.window.tip') +
    step(lock(true), 'how.remove', 'how.remove.tip') + `<div class="or">${t('how.or')}</div>` +
    step(again, 'how.again', 'how.again.tip') + `</div><p class="hint">${t('how.p1')}</p><p class="hint">${t('how.p2')}</p></div>`;
}

// What still keeps Turn on disabled, as catalogue keys; none when the form is valid.
function setupMissing() {
  const form = state.form;
  if (form.dev && state.S && state.S.devAllowed) return [];
  const missing = [];
  if (form.term === 0) missing.push('setup.needTerm');
  if (form.usePw) {
    if (chars(form.pw) < 6) missing.push('setup.needPw');
    else if (form.pw !== form.pw2) missing.push(form.pw2 === '' ? 'setup.needRepeat' : 'setup.needMatch');
  }
  if (!form.agree) missing.push('setup.needAgree');
  return missing;
}
const setupValid = () => setupMissing().length === 0;

// The hint mark in the repetition field and the Turn on button, without a re-render.
function updateSetupControls() {
  const form = state.form;
  const hint = $('#pw-hint');
  if (hint) {
    if (form.pw2 === '') {
      hint.textContent = ''; hint.title = ''; hint.dataset.state = '';
    } else if (form.pw === form.pw2 && chars(form.pw) >= 6) {
      hint.textContent = '\u2713'; hint.style.color = '#4ade80'; hint.title = t('pw.match'); hint.dataset.state = 'match';
    } else {
      hint.textContent = '\u2717'; hint.style.color = '#f87171';
      hint.title = form.pw === form.pw2 ? t('pw.min') : t('pw.mismatch');
      hint.dataset.state = form.pw === form.pw2 ? 'min' : 'mismatch';
    }
  }
  const b = $('#turn-on');
  if (b) b.disabled = !setupValid() || state.busy;
  // Why Turn on is greyed out, in words, under it (not only a tooltip of the hint mark).
  const why = $('#turn-on-why');
  if (why) why.innerHTML = state.busy ? '' : setupMissing().map((k) => `<div>${t(k)}</div>`).join('');
}

async function turnOn() {
  if (state.busy || !setupValid()) return;
  const form = state.form;
  state.error = '';
  state.busy = true;
  state.working = 'turningOn';
  go('installing');
  const dev = !!(form.dev && state.S && state.S.devAllowed);
  const sites = form.useSaved && state.saved.length > 0 ? state.saved.slice() : [];
  const opts = dev
    ? { termDays: 0, termMinutes: 0, partnerPassword: '', delayHours: 0, dev: true, sites }
    : {
      termDays: form.term > 0 ? form.term : 0,
      termMinutes: form.term < 0 ? -form.term : 0,
      partnerPassword: form.usePw ? form.pw : '',
      delayHours: form.usePw ? form.delay : 0,
      dev: false,
      sites,
    };
  try {
    await App.Install(opts);
  } catch (e) {
    state.busy = false;
    state.error = errMsg(e);
    go('setup');
    return;
  }
  if (!dev) rememberLock();
  form.pw = '';
  form.pw2 = '';
  state.busy = false;
  go('status', true);
  await refresh();
}

defineScreen('setup', {
  render: screenSetup,
  after: updateSetupControls,
  acts: {
    togglePw() {
      const form = state.form;
      form.usePw = !form.usePw;
      if (!form.usePw) { form.pw = ''; form.pw2 = ''; }
      render();
    },
    turnOn,
  },
});
