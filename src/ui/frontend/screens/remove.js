// The remove screen in each phase of the lock (open, cool-down, locked with or without a
// partner password), and the removal itself: Remove, then wait until the service has gone.
'use strict';

function screenRemove() {
  const S = state.S;
  const phase = S.phase || 'open';
  const win = waitWord(winMin());
  let h = '';
  if (state.rmByUninstall && phase !== 'open') {
    h += `<div class="banner warning"><div><b>${t('rm.warnTitle')}</b><br><small>${t('rm.warnSmall')}</small></div></div>`;
  }
  const until = () => has(S.termEndsAt) ? `<p>${t('rm.until', {
    date: esc(fmtDate(ms(S.termEndsAt))), left: esc(fmtLeft(ms(S.termEndsAt) - now())), win: esc(win) })}</p>` : '';
  if (phase === 'open') {
    const end = has(S.phaseEndsAt);
    h += `<h1>${t('rm.title')}</h1>`;
    if (end) h += `<p>${t('rm.openUntil', { when: esc(fmtDateTime(ms(S.phaseEndsAt))) })}</p>`;
    h += `<p class="muted">${t('rm.restores')}</p>`;
    if (end) h += `<p class="muted">${t('rm.locksAgain')}</p>` + btn('lock', 'lockAgain', t('btn.lockAgain'));
    h += btn('danger', 'remove', t('rm.removeLock'), ' id="remove-lock"') + backBtn() + errLine();
  } else if (phase === 'cooldown') {
    const end = ms(S.phaseEndsAt);
    h += `<h1>${t('rm.cdTitle')}</h1><p class="muted">${t('rm.cdSub', { win: esc(win) })}</p>`;
    if (!isNaN(end)) {
      h += `<div class="countdown" data-cd="${end}">${esc(fmtDur(end - now()))}</div>` +
        `<p class="center muted">${t('rm.cdOpens', { when: esc(fmtDateTime(end)) })}</p>`;
    }
    h += btn('primary', 'cancelRemoval', t('rm.cancelKeep')) + backBtn() + errLine();
  } else if (!S.hasPartner) {
    h += `<h1>${t('rm.lockedTitle')}</h1>` + until() + `<p class="muted">${t('rm.nobody')}</p>` + backBtn();
  } else {
    const cool = coolMin();
    h += `<h1>${t('rm.title')}</h1>` + until() + `<p>${t('rm.enterPw')}</p>` +
      `<p class="muted">${cool > 0 ? t('rm.opensLater', { wait: esc(waitWord(cool)), win: esc(win) }) : t('rm.opensNow', { win: esc(win) })}</p>` +
      `<div class="field"><input type="password" id="rm-pw" data-field="rmPw" placeholder="${t('rm.pwPh')}" value="${esc(state.rmPw)}" autocomplete="off"></div>` +
      btn('danger', 'startUnlock', t('rm.startUnlock'), ' id="start-unlock"') + backBtn() + errLine();
  }
  return h;
}

async function removeLock() {
  if (state.busy) return;
  state.error = '';
  state.busy = true;
  if (state.S && state.S.userBlocks > 0) {
    try { await App.SaveSites(); } catch (e) { /* ignored */ }
  }
  try {
    await App.Remove();
  } catch (e) {
    state.error = errMsg(e);
    state.busy = false;
    state.lastKey = '';
    render();
    return;
  }
  go('removing');
  for (let i = 0; i < 120; i++) {
    await sleep(1000);
    let st;
    try { st = await App.Status(); } catch (e) { continue; }
    if (st && (st.demo ? !st.installed : !st.reachable && !st.serviceExists)) break;
  }
  state.busy = false;
  go('removed');
}

function startUnlock() {
  const pw = state.rmPw;
  state.rmPw = '';
  const f = $('#rm-pw');
  if (f) f.value = '';
  action(() => App.RequestRemoval(pw));
}

defineScreen('remove', {
  render: screenRemove,
  acts: {
    remove: removeLock,
    startUnlock,
    cancelRemoval() { action(() => App.CancelRemoval()); },
  },
  // Enter in the password field, or with no control focused, presses the screen's main
  // button; on a focused control it does what that control says.
  enter(e) {
    if (focusedControl(e.target) && e.target.id !== 'rm-pw') return;
    e.preventDefault();
    if ($('#remove-lock')) removeLock();
    else if ($('#start-unlock')) startUnlock();
  },
});
