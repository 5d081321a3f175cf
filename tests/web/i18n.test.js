// The window's text catalogue, loaded as the page loads it (a classic script in a context of
// its own, with the view's language setting given).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(
  process.env.HUSHGATE_I18N || path.join(__dirname, '../../src/ui/frontend/i18n.js'),
  'utf8',
);

// The catalogue's globals for a view whose language setting is `language`.
function load(language, extra) {
  const ctx = vm.createContext(Object.assign({ navigator: { language }, Intl, Date }, extra || {}));
  vm.runInContext(source, ctx, { filename: 'i18n.js' });
  const names = ['STRINGS', 'LANG', 'DATE_LOCALE', 't', 'errText', 'applyStatic', 'fmtDateTime'];
  return Object.fromEntries(names.map((n) => [n, vm.runInContext(n, ctx)]));
}

test('language: the setting, its base language, else English', () => {
  const cases = [
    { setting: 'en-US', lang: 'en', locale: undefined },
    // No German texts: English, and dates keep the view's default format.
    { setting: 'de-AT', lang: 'en', locale: undefined },
    { setting: '', lang: 'en', locale: undefined },
  ];
  for (const c of cases) {
    const g = load(c.setting);
    assert.equal(g.LANG, c.lang, c.setting);
    assert.equal(g.DATE_LOCALE, c.locale, c.setting);
  }
});

test('language: a catalogue language is taken, whole or by its base, and sets the date locale', () => {
  const withGerman = source.replace(
    'const STRINGS = {',
    "const STRINGS = { de: { 'btn.back': 'Zurück', 'time.days': { one: '{n} Tag', other: '{n} Tage' } },",
  );
  const ctx = vm.createContext({ navigator: { language: 'de-AT' }, Intl, Date });
  vm.runInContext(withGerman, ctx);
  assert.equal(vm.runInContext('LANG', ctx), 'de');
  assert.equal(vm.runInContext('DATE_LOCALE', ctx), 'de');
  assert.equal(vm.runInContext("t('btn.back')", ctx), 'Zurück');
  assert.equal(vm.runInContext("t('time.days', {n: 3})", ctx), '3 Tage');
  // A key the language lacks falls back to English.
  assert.equal(vm.runInContext("t('btn.cancel')", ctx), 'Cancel');
});

test('t: unknown keys, placeholders and plural forms', () => {
  const { t } = load('en-GB');
  const cases = [
    { key: 'no.such.key', vars: undefined, want: 'no.such.key' },
    { key: 'tile.since', vars: undefined, want: 'since {date}' },
    { key: 'tile.since', vars: { other: 1 }, want: 'since {date}' },
    { key: 'tile.since', vars: { date: '3 Dec 2026' }, want: 'since 3 Dec 2026' },
    { key: 'row.last', vars: { count: 2 }, want: '2 &middot; last {when}' },
    { key: 'time.days', vars: { n: 1 }, want: '1 day' },
    { key: 'time.days', vars: { n: 2 }, want: '2 days' },
    { key: 'time.days', vars: { n: 0 }, want: '0 days' },
    // Without n the other form, its placeholder left visible.
    { key: 'time.days', vars: undefined, want: '{n} days' },
    { key: 'dur.daysHours', vars: { n: 1, h: 5 }, want: '1 day and 5 h' },
    { key: 'saved.also', vars: { n: 3 }, want: 'Also block the 3 sites I added before' },
  ];
  for (const c of cases) assert.equal(t(c.key, c.vars), c.want, c.key);
});

test('errText: coded, uncoded and catalogue-less messages', () => {
  const { errText, fmtDateTime } = load('en-US');
  const cases = [
    {
      name: 'coded with an argument',
      text: '[[lock.extend_range|{"max":365}]] extend by 1 minute to 365 days',
      want: 'extend by 1 to 365 days',
    },
    { name: 'coded without arguments', text: '[[lock.wrong_password|]] wrong partner password', want: 'wrong partner password' },
    { name: 'white space around', text: '  [[app.service_down|]] the Hushgate service is not running\n', want: 'the Hushgate service is not running' },
    { name: 'no catalogue sentence', text: '[[update.broken|{"n":2}]] the update is broken', want: 'the update is broken' },
    { name: 'English text holding brackets', text: '[[x.y|]] a ]] b', want: 'a ]] b' },
    { name: 'bad argument JSON: arguments empty', text: '[[lock.term_ahead|{bad}]] too far', want: 'the lock cannot end more than {years} years from now' },
    { name: 'plain text', text: 'demo mode only', want: 'demo mode only' },
    { name: 'upper-case code is no wire form', text: '[[Lock.X|]] text', want: '[[Lock.X|]] text' },
    { name: 'empty', text: '', want: '' },
  ];
  for (const c of cases) assert.equal(errText(c.text), c.want, c.name);

  // An until argument shows as a local date and time, not as the raw timestamp.
  const until = '2026-12-20T09:30:00Z';
  const got = errText(`[[lock.term_active|{"until":"${until}"}]] locked until 2026-12-20 09:30:00`);
  assert.equal(got, 'locked until ' + fmtDateTime(new Date(until)));
  assert.ok(!got.includes('T09:30:00Z'), got);
});

test('catalogue: every code of the coded messages has a sentence', () => {
  const { STRINGS } = load('en');
  const codes = ['lock.no_option', 'lock.bad_config', 'lock.wrong_password', 'lock.no_password',
    'lock.not_open', 'lock.cannot_extend', 'lock.extend_range', 'lock.term_ahead', 'lock.term_long',
    'lock.term_active', 'lock.delay_pending', 'service.waiting_time', 'service.password_pause',
    'site.not_address',
    'site.too_late', 'site.not_listed', 'app.service_down', 'app.exe_missing',
    'app.install_cancelled', 'app.site_active'];
  for (const c of codes) assert.equal(typeof STRINGS.en['err.' + c], 'string', c);
});

test('applyStatic: tooltips of the title bar and the page language', () => {
  const els = [
    { attr: 'bar.settings', title: '' },
    { attr: 'bar.close', title: '' },
    { attr: 'no.key', title: '' },
  ];
  const document = {
    documentElement: { lang: 'xx' },
    querySelectorAll: (sel) => {
      assert.equal(sel, '[data-i18n-title]');
      return els.map((e) => ({ getAttribute: () => e.attr, set title(v) { e.title = v; } }));
    },
  };
  const ctx = vm.createContext({ navigator: { language: 'en-US' }, Intl, Date, document });
  vm.runInContext(source, ctx);
  vm.runInContext('applyStatic()', ctx);
  assert.equal(document.documentElement.lang, 'en');
  assert.deepEqual(els.map((e) => e.title), ['Settings', 'Close', 'no.key']);
});

test('a right-to-left date inside an English sentence is isolated; numbers are localised', () => {
  // No Arabic texts: the sentence is English, the date follows the view's Arabic locale.
  const withArabic = source.replace('const STRINGS = {', 'const STRINGS = { ar: {},');
  const ctx = vm.createContext({ navigator: { language: 'ar-EG' }, Intl, Date });
  vm.runInContext(withArabic, ctx);
  const when = vm.runInContext("fmtDateTime(Date.UTC(2026, 10, 25, 14, 30))", ctx);
  assert.match(when, /^\u2068[^\u2068\u2069]*[\u0600-\u06ff][^\u2068\u2069]*\u2069$/);
  const sentence = vm.runInContext(`t('phase.open', { when: ${JSON.stringify(when)} })`, ctx);
  assert.ok(sentence.includes(when), sentence);
  assert.match(sentence, /^[A-Za-z]/);
  // A left-to-right date is left as it is.
  const g = load('en-US');
  assert.doesNotMatch(g.fmtDateTime(Date.UTC(2026, 10, 25, 14, 30)), /[\u2068\u2069]/);

  // A number inside a placeholder is written as counts are, in the window's number format.
  assert.equal(g.t('time.days', { n: 1234 }), (1234).toLocaleString(undefined) + ' days');
  const arDays = vm.runInContext("t('time.days', { n: 1234 })", ctx);
  assert.equal(arDays, (1234).toLocaleString('ar') + ' days');
});
