// The stopped screen: the service exists but does not answer; worded as a restart at first.
'use strict';

defineScreen('stopped', {
  render() {
    const c = calm();
    return hero('warn', t(c ? 'restart.title' : 'stopped.title'), t(c ? 'restart.sub' : 'stopped.sub')) +
      btn('ghost', 'checkAgain', t('btn.checkAgain'));
  },
  acts: {
    checkAgain() { state.lastKey = ''; refresh(); },
  },
});
