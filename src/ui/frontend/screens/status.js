// The status screen: the hero, banners, tiles, the lock card, the activity card, the extend
// picker and the ways on to the add-site and remove screens.
'use strict';

function screenStatus() {
  const S = state.S;
  let h = '';
  if (has(S.pausedSince)) h += hero('warn', t('paused.title'), t('paused.sub', { when: esc(fmtDateTime(ms(S.pausedSince))) }));
  else h += hero('on', t('on.title'), t('on.sub'));
  if (state.updatedTo) {
    h += `<div class="banner ok"><div>${t('upd.done', { v: esc(state.updatedTo) })}</div><button class="x" data-act="dismissUpd" title="${esc(t('btn.dismiss'))}">&times;</button></div>`;
  }
  if (S.phase === 'open' && has(S.phaseEndsAt)) {
    h += `<div class="msg warn">${t('phase.open', { when: esc(fmtDateTime(ms(S.phaseEndsAt))) })}</div>`;
  } else if (S.phase === 'cooldown' && has(S.phaseEndsAt)) {
    h += `<div class="msg">${t('phase.cooldown', { when: esc(fmtDateTime(ms(S.phaseEndsAt))) })}</div>`;
  }
  if (S.bypassCount > 0 && (S.lastBypassAt || '') !== (storeGet('dismissedDnsBanner') || '')) {
    h += `<div class="banner notice" id="dns-banner"><div>${t('dns.banner', { when: esc(has(S.lastBypassAt) ? fmtDateTime(ms(S.lastBypassAt)) : '') })}<br><small>${t('dns.small')}</small></div>` +
      `<button class="x" data-act="dismissDns" title="${esc(t('btn.dismiss'))}">&times;</button></div>`;
  }
  h += tiles();
  h += lockCard();
  h += activity();
  if (S.phase === 'open') h += btn('lock', 'lockAgain', t('btn.lockAgain'));
  if (S.phase === 'locked' && S.hasLock && has(S.termEndsAt)) h += extendBlock();
  h += btn('ghost', 'addSite', t('btn.blockAnother') + (S.userBlocks > 0 ? ' ' + t('added.count', { n: S.userBlocks }) : ''));
  h += btn('ghost', 'openRemove', t('btn.removeLockMenu'), ' id="open-remove"');
  h += errLine();
  h += '<div class="foot">Hushgate ' + esc(state.ver);
  if (has(S.installedAt)) h += ' &middot; ' + t('foot.list', { n: num(S.blockedDomains) });
  if (state.upd) h += ` &middot; <button type="button" class="link" data-act="openSettings">${t('foot.update')}</button>`;
  h += '</div>';
  return h;
}

function tiles() {
  const S = state.S;
  const list = [];
  if (has(S.installedAt)) {
    const days = Math.max(1, Math.floor((now() - ms(S.installedAt)) / 86400000) + 1);
    list.push([t('tile.day', { n: days }), t('tile.ofProt') + '<br>' + t('tile.since', { date: esc(fmtDate(ms(S.installedAt))) })]);
  } else {
    list.push([num(S.blockedDomains), t('tile.list')]);
  }
  if (typeof S.blockedToday === 'number') list.push([num(S.blockedToday), t('tile.blockedToday') + '<br>' + t('tile.eachOnce')]);
  else if (has(S.installedAt)) list.push([num(S.blockedDomains), t('tile.list')]);
  const full = list.length === 1 ? ' full' : '';
  return '<div class="tiles">' + list.map(([big, lbl]) =>
    `<div class="tile${full}"><div class="big">${big}</div><div class="lbl">${lbl}</div></div>`).join('') + '</div>';
}

function lockCard() {
  const S = state.S;
  let h = `<div class="card" id="lock-card"><div class="head"><h2>${t('lock.title')}</h2>`;
  if (!S.hasLock) {
    return h + '</div><div class="row"><span class="k">Lock</span><span>None (dev install)</span></div></div>';
  }
  const phase = S.phase || 'locked';
  const endT = phase === 'locked' ? S.termEndsAt : S.phaseEndsAt;
  const end = has(endT) ? ms(endT) : NaN;
  const pill = phase === 'open' ? ['open', t('pill.open')] : phase === 'cooldown' ? ['cooldown', t('pill.cooldown')] : ['closed', t('pill.closed')];
  h += `<span class="pill ${pill[0]}" id="pill">${pill[1]}</span></div>`;
  if (!isNaN(end)) {
    const left = end - now();
    h += `<div class="figure" data-end="${end}" data-mode="left">${esc(fmtLeft(left))}</div>`;
    let cap;
    if (phase === 'open') cap = t('cap.untilLocks', { when: esc(fmtDateTime(end)) });
    else if (phase === 'cooldown') cap = t('cap.untilOpens', { when: esc(fmtDateTime(end)) });
    else cap = t('cap.untilOpens', { when: esc(left < 2 * 86400000 ? fmtDateTime(end) : fmtDate(end)) });
    h += `<div class="caption" id="caption">${cap}</div>`;
    const len = phase === 'open' ? winMin() : phase === 'locked' ? S.termMinutes : coolMin();
    if (len > 0) {
      h += `<div class="progress"><div data-bar-end="${end}" data-bar-len="${len * 60000}" style="width:${barWidth(end, len * 60000)}%"></div></div>`;
    }
  } else {
    h += `<div class="caption" id="caption">${t('cap.onlyPw')}</div>`;
  }
  const cool = coolMin();
  h += `<div class="cells"><div class="cell"><div class="k">${t('cell.lockTime')}</div><div>${S.termMinutes > 0 ? esc(fmtTerm(S.termMinutes)) : t('cell.none')}</div></div>` +
    `<div class="cell"><div class="k">${t('cell.partner')}</div><div>${S.hasPartner ? (cool > 0 ? t('cell.setCool', { wait: esc(waitWord(cool)) }) : t('cell.setNoCool')) : t('cell.none')}</div></div></div>`;
  h += `<div class="note" id="again">${S.termMinutes > 0 ? t('again.term', { term: esc(fmtTerm(S.termMinutes)) }) : t('again.plain')}</div>`;
  if (has(S.leaseEndsAt)) h += `<div class="note">Test mode: removes itself at ${esc(fmtDateTime(ms(S.leaseEndsAt)))}</div>`;
  return h + '</div>';
}

function barWidth(end, len) {
  const share = (now() - (end - len)) / len * 100;
  return Math.max(0, Math.min(100, share)).toFixed(2);
}

// The activity card: one row per positive count.
function activity() {
  const S = state.S;
  const rows = [];
  const last = (count, at) => has(at) ? t('row.last', { count: num(count), when: esc(fmtDateTime(ms(at))) }) : num(count);
  if (S.bypassCount > 0) rows.push([t('row.dns'), last(S.bypassCount, S.lastBypassAt)]);
  if (S.uninstallTries > 0) rows.push([t('row.tries'), last(S.uninstallTries, S.lastUninstallAt)]);
  if (S.tamperCount > 0) rows.push([t('row.tamper'), last(S.tamperCount, S.lastTamperAt)]);
  if (S.clockChanges > 0) rows.push([t('row.clock'), last(S.clockChanges, S.lastClockChange)]);
  if (S.wrongPasswords > 0) rows.push([t('row.wrongPw'), last(S.wrongPasswords, S.lastWrongPasswordAt)]);
  if (S.pauseCount > 0) rows.push([t('row.paused'), t('row.pausedTimes', { n: S.pauseCount })]);
  if (rows.length === 0) return '';
  return `<div class="card" id="activity"><div class="head"><h2>${t('activity.title')}</h2></div>` +
    rows.map(([k, v]) => `<div class="row"><span class="k">${k}</span><span>${v}</span></div>`).join('') + '</div>';
}

function extChoices() {
  const S = state.S;
  const list = [[7, '+' + t('term.7d')], [30, '+' + t('term.30d')], [90, '+' + t('term.90d')], [365, '+' + t('term.1y')]];
  if (S.devAllowed && S.termMinutes < 1440) list.unshift([-10, '+10 min (test)']);
  return list;
}
function extendBlock() {
  const S = state.S;
  const ext = state.ext;
  if (!ext.open) return btn('ghost', 'extOpen', t('ext.open'), ' id="ext-open"');
  const add = ext.days < 0 ? -ext.days : ext.days * 1440;
  const endAt = ms(S.termEndsAt) + add * 60000;
  return `<div class="card" id="ext"><h2>${t('ext.title')}</h2>` + chips('ext', extChoices(), ext.days) +
    `<div class="note">${t('ext.warn', { total: esc(fmtTerm(S.termMinutes + add)), date: esc(fmtDate(endAt)) })}</div>` +
    btn('lock', 'extConfirm', t('ext.by', { term: esc(fmtTerm(add)) })) + btn('ghost small', 'extCancel', t('btn.cancel')) + '</div>';
}

defineScreen('status', {
  render: screenStatus,
  acts: {
    dismissUpd() { state.updatedTo = ''; render(); },
    dismissDns() { storeSet('dismissedDnsBanner', state.S.lastBypassAt || ''); render(); },
    lockAgain() { action(() => App.CancelRemoval()); },
    extOpen() { state.ext.open = true; state.ext.days = 7; render(); },
    extCancel() { state.ext.open = false; render(); },
    extConfirm() { const v = state.ext.days; state.ext.open = false; action(() => App.Extend(v)); },
    addSite() { openAddSite(); },
    openRemove() { state.error = ''; state.rmPw = ''; state.rmByUninstall = false; go('remove'); },
  },
});
