// The window's texts: one object per language, the lookup `t`, the sentence of a coded error
// (`errText`) and the static texts of the page (`applyStatic`). Loaded before the page's own
// script; everything here is a plain global of the page. Values may hold the markup tags
// <b>, <small> and <br> and character entities; values filled in from outside are escaped by
// the page, not here.
'use strict';

const STRINGS = {
  en: {
    // General and title bar
    'err.generic': 'Something went wrong. Please try again.',
    'bar.settings': 'Settings',
    'bar.minimise': 'Minimise',
    'bar.close': 'Close',

    // Busy, removing and removed screens
    'work.installing': 'Installing&hellip;',
    'work.turningOn': 'Turning protection on&hellip;',
    'work.removing': 'Removing the lock&hellip;',
    'work.hint': 'Windows may ask for permission.<br>This takes up to a minute.',
    'removing.sub': 'Your internet settings are being restored.',
    'removed.title': 'The lock is removed',
    'removed.sub':
      'Your internet settings are back to normal. The program stays installed but is off; ' +
      'to uninstall it, use Windows Settings &gt; Apps.',
    'removed.close': 'Close',
    'removed.again': 'Set a new lock',

    // Buttons
    'btn.back': 'Back',
    'btn.open': 'Open',
    'btn.dismiss': 'Dismiss',
    'btn.cancel': 'Cancel',
    'btn.download': 'Download',
    'btn.lockAgain': 'Lock again now',
    'btn.checkAgain': 'Check again',

    // Durations and choices
    'dur.daysHours': { one: '{n} day and {h} h', other: '{n} days and {h} h' },
    'time.days': { one: '{n} day', other: '{n} days' },
    'time.hours': { one: '{n} hour', other: '{n} hours' },
    'time.minutes': { one: '{n} minute', other: '{n} minutes' },
    'time.year': '1 year',
    'wait.hourWord': '{n}-hour',
    'wait.minuteWord': '{n}-minute',
    'term.1d': '1 day',
    'term.7d': '7 days',
    'term.30d': '30 days',
    'term.90d': '90 days',
    'term.1y': '1 year',
    'delay.none': 'None',
    'delay.1': '1 hour',
    'delay.24': '24 hours',
    'delay.72': '72 hours',

    // How it works
    'how.title': 'How it works',
    'how.locked': 'Locked',
    'how.locked.tip': 'Locked for the time you choose. The block cannot be removed.',
    'how.window': '24-hour window',
    'how.window.tip': 'When the time is over, the lock opens for 24 hours.',
    'how.remove': 'Remove it',
    'how.remove.tip': 'Removing the lock in the window turns the program off.',
    'how.again': 'Locks again',
    'how.again.tip': 'If you do nothing in the window, it locks again for the same time.',
    'how.or': 'or',
    'how.p1':
      'The lock holds for the time you choose. Then it opens for 24 hours, and you can ' +
      'remove it. If you do nothing, it locks again for the same time, and so on.',
    'how.p2':
      '<b>Optional partner password.</b> Someone you trust chooses it. With it the lock ' +
      'opens early: after the cool-down you choose, the 24-hour window starts.',

    // Setup screen
    'setup.title': 'Set your lock',
    'setup.sub':
      'Hushgate is installed but not on yet. Decide now how it can be removed, so that a ' +
      'weak moment later cannot undo it.',
    'time.title': 'Lock time',
    'time.hint': 'How long the lock holds before it can be removed.',
    'pw.title': 'Partner password',
    'pw.hint':
      'Someone else chooses it, so you cannot open the lock alone. Optional.',
    'pw.ph1': 'Password (at least 6 characters)',
    'pw.ph2': 'Repeat the password',
    'pw.match': 'The passwords match',
    'pw.min': 'At least 6 characters',
    'pw.mismatch': 'The passwords differ',
    'cool.title': 'Cool-down',
    'cool.hint':
      'The wait between entering the password and the start of the 24-hour removal window.',
    'note.failsafe':
      'If the program itself breaks, it pauses and gives you the normal internet back. ' +
      'The lock stays.',
    'note.vpn':
      'Works with a VPN. A VPN setting changed to get around the filter is noticed and counted.',
    'note.uac': 'Installing asks Windows for permission once.',
    'agree.normal': 'I understand that I cannot remove the lock before its time.',
    'saved.also': {
      one: 'Also block the {n} site I added before',
      other: 'Also block the {n} sites I added before',
    },
    'install.on': 'Turn on',
    'setup.needTerm': 'Choose a lock time.',
    'setup.needPw': 'The partner password needs at least 6 characters.',
    'setup.needRepeat': 'Repeat the partner password.',
    'setup.needMatch': 'The two partner passwords differ.',
    'setup.needAgree': 'Tick the box above to confirm that you understand the lock.',

    // Status screen
    'on.title': 'Protection is on',
    'on.sub': 'Adult sites are blocked on this PC.',
    'paused.title': 'Protection is paused',
    'paused.sub':
      'The filter had a problem, so the normal internet was given back since {when}. The ' +
      'lock stays. Protection returns by itself.',
    'tile.day': 'Day {n}',
    'tile.ofProt': 'of protection',
    'tile.since': 'since {date}',
    'tile.list': 'sites on the block list',
    'tile.blockedToday': 'sites blocked today',
    'tile.eachOnce': 'each counted once',
    'dns.banner': 'A DNS change was noticed on {when}, and Hushgate put its own DNS back.',
    'dns.small': 'A VPN used a DNS server it had not used before.',
    'activity.title': 'Activity',
    'row.dns': 'DNS changes',
    'row.tries': 'Uninstall tries while locked',
    'row.tamper': 'Settings put back',
    'row.clock': 'PC clock changed',
    'row.wrongPw': 'Wrong partner passwords',
    'row.paused': 'Protection paused',
    'row.last': '{count} &middot; last {when}',
    'row.pausedTimes': { one: '{n} time', other: '{n} times' },
    'btn.blockAnother': 'Block another site&hellip;',
    'btn.removeLockMenu': 'Remove lock&hellip;',
    'added.count': '({n} added)',
    'foot.list': '{n} sites on the list',
    'foot.update': 'Update available',

    // Lock card and extension
    'lock.title': 'Lock',
    'pill.open': 'Open',
    'pill.cooldown': 'Unlock requested',
    'pill.closed': 'Closed',
    'cap.untilLocks': 'until it locks again, {when}',
    'cap.untilOpens': 'until it opens, {when}',
    'cap.onlyPw': 'Opens only with the partner password',
    'cell.lockTime': 'Lock time',
    'cell.none': 'None',
    'cell.partner': 'Partner password',
    'cell.setCool': 'Set, {wait} cool-down',
    'cell.setNoCool': 'Set, no cool-down',
    'again.term': 'If nothing is done in the removal window, it locks again for {term}.',
    'again.plain': 'If nothing is done in the removal window, it locks again.',
    'ext.open': 'Extend the lock&hellip;',
    'ext.title': 'Extend the lock',
    'ext.by': 'Extend by {term}',
    'ext.warn': 'Cannot be undone. The lock time becomes {total} and the lock opens {date}.',
    'phase.open': 'The lock is open until {when}. You can remove it now.',
    'phase.cooldown': 'Unlock requested. The lock opens {when}.',

    // Settings screen
    'set.title': 'Settings',
    'set.about': 'About',
    'set.version': 'Version',
    'set.built': 'Built',
    'set.localBuild': 'local build',
    'set.credits': 'Credits and notices',
    'set.privacy': 'What leaves your PC',
    'upd.text': 'Version {v} is available.',
    'upd.note':
      'The setup cannot replace the program while it is turned on. Install the new version ' +
      'after the lock has ended.',

    // Stopped and remove screens
    'stopped.title': 'Protection does not answer',
    'stopped.sub':
      'The background service does not answer. Windows restarts it within a minute.',
    'restart.title': 'Restarting&hellip;',
    'restart.sub':
      'The background service is restarting, for example after an update. The lock stays.',
    'upd.done': 'Hushgate was updated to version {v}.',
    'rm.title': 'Remove the lock',
    'rm.lockedTitle': 'The lock is closed',
    'rm.cdTitle': 'Unlock requested',
    'rm.warnTitle': 'Hushgate is locked',
    'rm.warnSmall': 'Nothing was removed. This try was noted as an attempt to get around the lock.',
    'rm.openUntil': 'The lock is open until {when}.',
    'rm.restores': 'Removing it restores your normal internet settings and turns Hushgate off.',
    'rm.locksAgain': 'If you do nothing, it locks again by itself.',
    'rm.removeLock': 'Remove lock',
    'rm.cdSub': 'When the cool-down is over, a {win} removal window opens.',
    'rm.cdOpens': 'Opens {when}',
    'rm.cancelKeep': 'Cancel and keep the lock',
    'rm.until': 'Locked until {date} ({left} left), then open for a {win} window.',
    'rm.nobody': 'Nobody can open it earlier, and that is the point.',
    'rm.enterPw': 'Your partner can open it early with the partner password.',
    'rm.opensLater': 'After a {wait} cool-down, a {win} removal window opens.',
    'rm.opensNow': 'A {win} removal window opens at once.',
    'rm.pwPh': 'Partner password',
    'rm.startUnlock': 'Start unlock',

    // Add-site screen
    'add.title': 'Block another site',
    'add.sub':
      'A site that still opens can be added here. It is blocked with everything under it. ' +
      'You can take a block back for 10 minutes; then it stays.',
    'add.ph': 'example.com, or paste an address',
    'add.blockOnly': 'Block only {d}',
    'add.blockWhole': 'Block all of {main}',
    'add.blockIt': 'Block it',
    'add.blockAnyway': 'Block anyway',
    'add.check': 'Check',
    'add.mine': 'Your sites',
    'add.before': 'Sites from before',
    'add.kept': 'kept',
    'add.undo': 'Undo',
    'add.block': 'Block',
    'add.keep': 'Keep',
    'add.delete': 'Delete',
    'add.deleteAsk': 'Delete {d} from the list?',
    'add.deleteTip': 'Delete from the list',
    'add.showFewer': 'Show fewer',
    'add.showAll': 'Show all {n}',
    'add.done':
      '{d} is blocked. You can undo it for 10 minutes.<br><small>It can take a minute or two. ' +
      'If the site still opens, restart the browser.</small>',
    'add.undone': '{d} is no longer blocked.',
    'site.page': 'Only a whole site can be blocked, not a single page.',
    'site.okSub': '{d} is part of {main}.',
    'site.okPath': 'The whole site {d} will be blocked, not only this page.',
    'site.ok': '{d} can be blocked.',
    'site.already':
      '{d} is blocked already. If it still opens, something may be getting around the ' +
      'filter, for example a VPN setting.',
    'site.popular':
      '{d} is a very popular site. It is blocked only after you confirm, and cannot be ' +
      'undone after 10 minutes.',
    'site.critical':
      '{d}{via} is something Windows or large parts of the internet depend on, so it is not ' +
      'blocked from here.',
    'site.full': 'Your list of sites is full.',
    'site.invalid': 'That is not a website address.',

    // Error sentences of the coded messages
    'err.lock.no_option': 'choose a time, a partner password, or both',
    'err.lock.bad_config': 'lock values out of range',
    'err.lock.wrong_password': 'wrong partner password',
    'err.lock.no_password': 'this lock has no partner password; it opens when the time is over',
    'err.lock.not_open': 'locked: start an unlock with the partner password',
    'err.lock.cannot_extend': 'the lock can only be extended while it is closed and has a time',
    'err.lock.extend_range': 'extend by 1 to {max} days',
    'err.lock.term_ahead': 'the lock cannot end more than {years} years from now',
    'err.lock.term_long': 'the lock time cannot be longer than {years} years',
    'err.lock.term_active': 'locked until {until}',
    'err.lock.delay_pending': 'waiting period ends {until}',
    'err.service.password_pause': 'too many wrong partner passwords: try again after {until}',
    'err.service.waiting_time':
      'Waiting for the internet time. Connect to the internet and try again in a minute.',
    'err.site.not_address': 'not a website address',
    'err.site.too_late': 'It is too late to undo this one. Blocks you added stay, on purpose.',
    'err.site.not_listed': 'That site is not on your list.',
    'err.app.service_down': 'the Hushgate service is not running',
    'err.app.exe_missing': 'HushgateService.exe has to be in the same folder as this window',
    'err.app.install_cancelled': 'The installation was cancelled',
    'err.app.site_active': 'this site is blocked right now, so it cannot be deleted from the history',
  },
};

// The language of the window: the view's setting as it is, else its part before the first
// dash, else English.
function pickLang(setting) {
  const l = String(setting || '').toLowerCase();
  if (Object.prototype.hasOwnProperty.call(STRINGS, l)) return l;
  const base = l.split('-')[0];
  if (Object.prototype.hasOwnProperty.call(STRINGS, base)) return base;
  return 'en';
}

const LANG = pickLang(typeof navigator !== 'undefined' ? navigator.language : '');
// Dates and numbers follow the text language only once the texts are not English.
const DATE_LOCALE = LANG === 'en' ? undefined : LANG;

let pluralRules = null;
function pluralForm(n) {
  try {
    if (!pluralRules) pluralRules = new Intl.PluralRules(LANG);
    return pluralRules.select(n);
  } catch (e) {
    return n === 1 ? 'one' : 'other';
  }
}

function lookup(key) {
  const own = STRINGS[LANG];
  if (own && Object.prototype.hasOwnProperty.call(own, key)) return own[key];
  if (Object.prototype.hasOwnProperty.call(STRINGS.en, key)) return STRINGS.en[key];
  return undefined;
}

// The text of `key` with its {placeholders} filled from `vars`; unknown keys come back as
// themselves and placeholders without a value stay visible.
function t(key, vars) {
  let v = lookup(key);
  if (v === undefined) return key;
  if (typeof v === 'object' && v !== null) {
    const has = vars && typeof vars.n === 'number';
    v = (has && v[pluralForm(vars.n)]) || v.other;
    if (v === undefined) return key;
  }
  return String(v).replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) =>
    vars && Object.prototype.hasOwnProperty.call(vars, name) ? fillValue(vars[name]) : m,
  );
}

// A placeholder's value: numbers in the window's number format, as counts are.
function fillValue(v) {
  if (typeof v === 'number' && Number.isFinite(v)) return v.toLocaleString(DATE_LOCALE);
  return String(v);
}

// A text in another writing direction (a date of a right-to-left locale inside an English
// sentence) is isolated, so that it cannot reorder the words around it.
const RTL = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;
const isolate = (s) => (RTL.test(s) ? '\u2068' + s + '\u2069' : s);

// Date: day, short month, year.
function fmtDate(d) {
  return isolate(new Date(d).toLocaleDateString(DATE_LOCALE, {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
  }));
}

// Date and time: short weekday, day, short month, two-digit hour and minute.
function fmtDateTime(d) {
  return isolate(new Date(d).toLocaleString(DATE_LOCALE, {
    weekday: 'short',
    day: 'numeric',
    month: 'short',
    hour: '2-digit',
    minute: '2-digit',
  }));
}

const WIRE = /^\[\[([a-z0-9_.]+)\|(\{.*?\})?\]\] ?([\s\S]*)$/;

// The sentence to show for an error text of the program: a coded message in the window's
// language (or its English text when the catalogue has no sentence), a plain text unchanged.
function errText(text) {
  const s = String(text == null ? '' : text).trim();
  const m = WIRE.exec(s);
  if (!m) return s;
  let args = {};
  if (m[2]) {
    try {
      const parsed = JSON.parse(m[2]);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) args = parsed;
    } catch (e) {
      args = {};
    }
  }
  if (typeof args.until === 'string') {
    const when = new Date(args.until);
    if (!isNaN(when.getTime())) args.until = fmtDateTime(when);
  }
  const key = 'err.' + m[1];
  if (lookup(key) !== undefined) return t(key, args);
  return m[3];
}

// Tooltips of the title-bar buttons and the page's language; once, when the page has loaded.
function applyStatic() {
  document.documentElement.lang = LANG;
  document.querySelectorAll('[data-i18n-title]').forEach((el) => {
    el.title = t(el.getAttribute('data-i18n-title'));
  });
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = { STRINGS, LANG, DATE_LOCALE, pickLang, t, errText, applyStatic, fmtDate, fmtDateTime };
}
