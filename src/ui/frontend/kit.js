// What every screen uses: constants, small helpers, guarded storage, the time formats, the
// error sentence of a failed call and the building blocks of the markup. Plain globals of the
// page; nothing here keeps state (state.js does).
'use strict';
// The product's web site, for the two information pages.
const SITE = 'https://hushgate.example/';
const TERMS = [1, 7, 30, 90, 365];
const DELAYS = [0, 1, 24, 72];
const CALM_MS = 90000;

const $ = (sel) => document.querySelector(sel);
// Whether `el` is a control of its own (a button, link or field), not the page itself.
const focusedControl = (el) => !!(el && el.closest && el !== document.body &&
  el.closest('button, a[href], input, select, textarea, [tabindex]'));
const ms = (t) => (t ? Date.parse(t) : NaN);
const has = (t) => typeof t === 'string' && t !== '' && !isNaN(Date.parse(t));
const sleep = (n) => new Promise((r) => setTimeout(r, n));
function esc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}
const num = (n) => Number(n || 0).toLocaleString(DATE_LOCALE);
const chars = (s) => Array.from(s || '').length;
// A catalogue text without its markup, for an attribute.
const stripTags = (s) => String(s).replace(/<[^>]*>/g, '');

// Every access to the web view's storage is guarded: it may be unavailable.
function storeGet(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}
function storeSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* not remembered */ }
}

const pad = (n) => String(n).padStart(2, '0');
function fmtDur(d) {
  if (!(d > 0)) d = 0;
  const s = Math.floor(d / 1000);
  const days = Math.floor(s / 86400);
  if (days >= 1) return t('dur.daysHours', { n: days, h: Math.floor((s % 86400) / 3600) });
  return pad(Math.floor(s / 3600)) + ':' + pad(Math.floor((s % 3600) / 60)) + ':' + pad(s % 60);
}
function fmtLeft(d) {
  if (d >= 2 * 86400000) return t('time.days', { n: Math.ceil(d / 86400000) });
  return fmtDur(d);
}
function fmtWait(min) {
  return min % 60 === 0 ? t('time.hours', { n: min / 60 }) : t('time.minutes', { n: min });
}
function waitWord(min) {
  return min % 60 === 0 ? t('wait.hourWord', { n: min / 60 }) : t('wait.minuteWord', { n: min });
}
function fmtTerm(min) {
  if (min < 60) return t('time.minutes', { n: min });
  if (min < 1440) return t('time.hours', { n: Math.round(min / 60) });
  if (min === 525600) return t('time.year');
  return t('time.days', { n: Math.round(min / 1440) });
}

function errMsg(e) {
  const raw = typeof e === 'string' ? e : (e && e.message) || '';
  let s = errText(raw);
  if (!s) s = t('err.generic');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

const ICON_SHIELD = '<svg width="40" height="40" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"><path d="M12 2l8 3v6c0 5-3.4 9.4-8 11-4.6-1.6-8-6-8-11V5z"/><path d="M8.5 12l2.5 2.5 4.5-5"/></svg>';
function hero(kind, title, sub) {
  return `<div class="hero"><div class="ring ${kind}">${ICON_SHIELD}</div><h1>${title}</h1>` +
    (sub ? `<p class="muted">${sub}</p>` : '') + '</div>';
}
function chips(group, items, selected) {
  return '<div class="chips">' + items.map(([v, label]) =>
    `<button class="chip${v === selected ? ' on' : ''}" data-act="chip" data-group="${group}" data-val="${v}">${label}</button>`).join('') + '</div>';
}
const btn = (kind, act, label, extra) => `<button class="btn ${kind}" data-act="${act}"${extra || ''}>${label}</button>`;
const errLine = () => `<div class="error" id="error">${esc(state.error)}</div>`;
const backBtn = () => btn('ghost', 'back', t('btn.back'));
