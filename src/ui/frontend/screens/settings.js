// The settings screen: version, build date, the update notice and the information pages.
'use strict';

function screenSettings() {
  const about = state.about;
  const upd = state.upd;
  let built = t('set.localBuild');
  const m = about && /^(\d{4})-(\d{2})-(\d{2})$/.exec(about.buildDate || '');
  if (m) built = esc(fmtDate(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))));
  let h = `<h1>${t('set.title')}</h1><div class="card"><div class="head"><h2>${t('set.about')}</h2></div>` +
    `<div class="row"><span class="k">${t('set.version')}</span><span>${esc((about && about.version) || state.ver)}</span></div>` +
    `<div class="row"><span class="k">${t('set.built')}</span><span>${built}</span></div>`;
  if (upd) {
    h += `<div class="row"><span>${t('upd.text', { v: esc(upd.version) })}</span>`;
    if (!(state.S && state.S.installed)) h += `<button type="button" class="link" data-act="download">${t('btn.download')}</button></div>`;
    else h += `</div><div class="note">${t('upd.note')}</div>`;
  }
  h += `<div class="row"><span class="k" id="set-credits">${t('set.credits')}</span><button type="button" class="link" data-act="openSite" data-val="credits/" id="open-credits" aria-labelledby="open-credits set-credits">${t('btn.open')}</button></div>` +
    `<div class="row"><span class="k" id="set-privacy">${t('set.privacy')}</span><button type="button" class="link" data-act="openSite" data-val="privacy/" id="open-privacy" aria-labelledby="open-privacy set-privacy">${t('btn.open')}</button></div></div>`;
  return h + backBtn();
}

defineScreen('settings', {
  render: screenSettings,
  acts: {
    openSettings() {
      const screen = state.screen;
      if (state.busy || ['installing', 'removing', 'removed', 'settings'].includes(screen)) return;
      state.settingsBack = screen;
      go('settings');
      App.About().then((a) => { state.about = a; if (state.screen === 'settings') render(); }).catch(() => {});
    },
    download() { if (state.upd && state.upd.downloadUrl) Shell.openURL(state.upd.downloadUrl); },
    openSite(el) { Shell.openURL(SITE + el.dataset.val); },
  },
});
