// The removed screen: the lock is gone; close the window or set a new lock.
'use strict';

defineScreen('removed', {
  render() {
    return hero('', t('removed.title'), t('removed.sub')) +
      btn('primary', 'quit', t('removed.close'), ' id="removed-close"') + btn('ghost', 'newLock', t('removed.again'), ' id="new-lock"');
  },
  acts: {
    async newLock() {
      await loadSaved();
      state.form.agree = false;
      state.form.useSaved = true;
      state.error = '';
      go('setup');
      refresh();
    },
  },
});
