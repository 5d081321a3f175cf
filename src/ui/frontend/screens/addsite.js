// The add-site screen: check an address, block it, take a recent block back.
'use strict';

// Blocking more sites is its own screen; until it is built, its operations answer with errors.
defineScreen('add-site', {
  render() {
    return `<h1>${t('add.title')}</h1><p class="muted">${t('add.sub')}</p>` +
      `<div class="field"><input class="text" id="site" placeholder="${esc(t('add.ph'))}"></div>` +
      btn('primary', 'checkSite', t('add.check')) + backBtn() + errLine();
  },
  acts: {
    checkSite() { const v = ($('#site') || {}).value || ''; action(() => App.CheckSite(v)); },
  },
  // Enter in the field checks (never blocks); on a focused control it does what it says.
  enter(e) {
    if (focusedControl(e.target) && e.target.id !== 'site') return;
    e.preventDefault();
    ACTS.checkSite();
  },
});
