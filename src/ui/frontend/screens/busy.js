// The screens that only wait: loading, the busy screen (turning on, program removal) and the
// removing screen; and the program removal of an uninstall start, which runs on the busy screen.
'use strict';

defineScreen('loading', {
  render: () => '<div class="spinner"></div>',
});

defineScreen('installing', {
  render: () => `<div class="spinner"></div><h1 class="center">${t('work.' + state.working)}</h1><p class="muted center">${t('work.hint')}</p>`,
});

defineScreen('removing', {
  render: () => `<div class="spinner"></div><h1 class="center">${t('work.removing')}</h1><p class="muted center">${t('removing.sub')}</p>`,
});

// Takes the idle program off the PC; the window quits when it is done.
async function removeProgram() {
  state.error = '';
  state.busy = true;
  state.working = 'removing';
  go('installing');
  try {
    await App.RemoveProgram();
    Shell.quit();
  } catch (e) {
    state.busy = false;
    state.error = errMsg(e);
    go('setup');
  }
}
