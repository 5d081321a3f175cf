// The add-site screen: check an address, block it (a popular site only after a second, red
// button), take a recent block back within its 10 minutes, and the sites of earlier installs.
'use strict';

state.site = {
  text: '',          // what is typed
  result: null,      // the last SiteCheck
  checked: '',       // the text that result is for
  note: '',          // after a block or an undo (catalogue markup)
  mine: [],          // the user-block entries, newest first
  histAll: false,    // Blocked before shows all rows
  histConfirm: '',   // the row that asks whether to delete it
  lastMineReload: 0,
};

const UNDO_MS = 10 * 60000;
const MAIN_SECOND = ['co', 'com', 'org', 'net', 'gov', 'ac', 'edu', 'or', 'ne'];

// The main name of a domain: its last two labels, or three for names like blog.example.co.uk.
function mainName(domain) {
  const labels = String(domain).split('.');
  const n = labels.length >= 3 && labels[labels.length - 1].length === 2 &&
    MAIN_SECOND.includes(labels[labels.length - 2]) ? 3 : 2;
  return labels.slice(-n).join('.');
}
const hasFront = (domain) => String(domain).split('.').length > mainName(domain).split('.').length;

// Whether the text points at a page of a site rather than at the site.
function isPage(text) {
  const s = String(text).trim().replace(/^[A-Za-z0-9+.-]+:\/\//, '');
  return /^[^\/?#\s]+[\/?#]\s*[\s\S]/.test(s);
}

// The message of a result: its markup and its tone.
function siteMessage(r, text) {
  const d = esc(r.domain);
  const page = isPage(text) ? t('site.page') + ' ' : '';
  switch (r.verdict) {
    case 'ok':
      if (hasFront(r.domain)) return [page + t('site.okSub', { d, main: esc(mainName(r.domain)) }), 'ok'];
      return [page + t(isPage(text) ? 'site.okPath' : 'site.ok', { d }), 'ok'];
    case 'already': return [t('site.already', { d }), ''];
    case 'popular': return [page + t('site.popular', { d }), 'warn'];
    case 'critical': {
      const via = r.site && r.site !== r.domain ? ' (' + esc(r.site) + ')' : '';
      return [t('site.critical', { d, via }), 'warn'];
    }
    case 'full': return [t('site.full'), 'warn'];
    default: return [t('site.invalid'), 'warn'];
  }
}

// When an entry's undo ends (ms), from undoUntil, or at plus 10 minutes without it.
function undoEnd(e) {
  if (has(e.undoUntil) && !/^0001-/.test(e.undoUntil)) return ms(e.undoUntil);
  return ms(e.at) + UNDO_MS;
}
// The countdown tag's text: minutes:seconds, seconds rounded up.
function undoLeft(end) {
  const s = Math.max(0, Math.ceil((end - now()) / 1000));
  return Math.floor(s / 60) + ':' + pad(s % 60);
}

async function loadMine() {
  state.site.lastMineReload = Date.now();
  try {
    const m = await App.MySites();
    state.site.mine = Array.isArray(m) ? m.filter((e) => e && typeof e.domain === 'string') : [];
  } catch (e) {
    state.site.mine = [];
  }
}

// The saved sites not blocked now and not the one just checked.
function earlier() {
  const site = state.site;
  const current = new Set(site.mine.map((e) => e.domain.toLowerCase()));
  const shown = site.result && site.result.domain ? site.result.domain.toLowerCase() : '';
  return state.saved.filter((s) => !current.has(s.toLowerCase()) && s.toLowerCase() !== shown);
}

function screenAddSite() {
  const site = state.site;
  let h = `<h1>${t('add.title')}</h1><p class="muted">${t('add.sub')}</p>` +
    `<div class="field"><input class="text" id="site" data-field="site" placeholder="${esc(t('add.ph'))}" ` +
    `value="${esc(site.text)}" autocomplete="off" spellcheck="false" autocapitalize="off" ` +
    `aria-label="${esc(stripTags(t('add.title')))}"></div>`;
  const r = site.result;
  if (r) {
    const [text, tone] = siteMessage(r, site.checked);
    h += `<div class="msg ${tone}" id="site-msg">${text}</div>`;
  }
  if (site.note) h += `<div class="msg ok" id="site-note">${site.note}</div>`;
  if (r && r.verdict === 'ok' && hasFront(r.domain)) {
    h += btn('primary', 'blockSite', t('add.blockOnly', { d: esc(r.domain) }), ' id="block-site"') +
      btn('ghost', 'blockWhole', t('add.blockWhole', { main: esc(mainName(r.domain)) }), ' id="block-whole"');
  } else if (r && r.verdict === 'ok') {
    h += btn('primary', 'blockSite', t('add.blockIt'), ' id="block-site"');
  } else if (r && r.verdict === 'popular') {
    h += btn('danger', 'blockAnyway', t('add.blockAnyway'), ' id="block-anyway"');
  } else {
    h += btn('primary', 'checkSite', t('add.check'), ' id="check-site"');
  }
  if (site.mine.length > 0) {
    h += `<div class="card" id="mine"><div class="head"><h2>${t('add.mine')}</h2></div>` +
      site.mine.map((e) => {
        const end = undoEnd(e);
        const tag = e.canUndo
          ? `<span class="tag" data-undo-end="${end}">${undoLeft(end)}</span>` +
            `<button type="button" class="link" data-act="undoSite" data-val="${esc(e.domain)}">${t('add.undo')}</button>`
          : `<span class="tag">${t('add.kept')}</span>`;
        return `<div class="row"><span>${esc(e.domain)}</span><span class="acts">${tag}</span></div>`;
      }).join('') + '</div>';
  }
  const before = earlier();
  if (before.length > 0) {
    const rows = site.histAll ? before : before.slice(0, 3);
    h += `<div class="card" id="before"><div class="head"><h2>${t('add.before')}</h2></div>` +
      rows.map((s) => {
        if (site.histConfirm === s) {
          return `<div class="row"><span>${t('add.deleteAsk', { d: esc(s) })}</span><span class="acts">` +
            `<button type="button" class="link" data-act="forgetSite" data-val="${esc(s)}">${t('add.delete')}</button>` +
            `<button type="button" class="link" data-act="keepSite" data-val="${esc(s)}">${t('add.keep')}</button></span></div>`;
        }
        return `<div class="row"><span>${esc(s)}</span><span class="acts">` +
          `<button type="button" class="link" data-act="blockBefore" data-val="${esc(s)}">${t('add.block')}</button>` +
          `<button type="button" class="x" data-act="askForget" data-val="${esc(s)}" title="${esc(t('add.deleteTip'))}" ` +
          `aria-label="${esc(t('add.deleteTip'))}: ${esc(s)}">&times;</button></span></div>`;
      }).join('');
    if (before.length > 3) {
      h += site.histAll
        ? `<button type="button" class="link more" data-act="histFewer">${t('add.showFewer')}</button>`
        : `<button type="button" class="link more" data-act="histAll">${t('add.showAll', { n: before.length })}</button>`;
    }
    h += '</div>';
  }
  return h + backBtn() + errLine();
}

async function checkSite() {
  const site = state.site;
  const text = site.text.trim();
  if (text === '' || state.busy) return;
  state.error = '';
  site.note = '';
  state.busy = true;
  try {
    site.result = await App.CheckSite(text);
    site.checked = site.text;
  } catch (e) {
    site.result = null;
    state.error = errMsg(e);
  }
  state.busy = false;
  render();
}

async function blockSite(confirm) {
  const site = state.site;
  if (site.text.trim() === '' || state.busy) return;
  state.error = '';
  site.note = '';
  state.busy = true;
  try {
    const r = await App.AddSite(site.text, !!confirm);
    if (r && r.added) {
      site.note = t('add.done', { d: esc(r.domain) });
      site.text = '';
      site.result = null;
      site.checked = '';
      await loadMine();
    } else {
      site.result = r;
      site.checked = site.text;
    }
  } catch (e) {
    state.error = errMsg(e);
  }
  state.busy = false;
  render();
  refresh();
}

defineScreen('add-site', {
  render: screenAddSite,
  // The field keeps the focus, its caret at the end, after every render.
  after() {
    const f = $('#site');
    const a = document.activeElement;
    if (f && (a === document.body || a === f || !a || !$('#content').contains(a))) {
      f.focus();
      const end = f.value.length;
      try { f.setSelectionRange(end, end); } catch (e) { /* no caret */ }
    }
  },
  acts: {
    checkSite,
    blockSite() { blockSite(false); },
    blockAnyway() { blockSite(true); },
    blockWhole() {
      const r = state.site.result;
      if (!r) return;
      state.site.text = mainName(r.domain);
      blockSite(false);
    },
    blockBefore(el) {
      state.site.text = el.dataset.val;
      state.site.result = null;
      blockSite(false);
    },
    async undoSite(el) {
      const d = el.dataset.val;
      state.error = '';
      state.site.note = '';
      try {
        await App.UndoSite(d);
        state.site.note = t('add.undone', { d: esc(d) });
      } catch (e) {
        state.error = errMsg(e);
      }
      await loadMine();
      render();
      refresh();
    },
    histAll() { state.site.histAll = true; render(); },
    histFewer() { state.site.histAll = false; render(); },
    askForget(el) { state.site.histConfirm = el.dataset.val; render(); },
    keepSite() { state.site.histConfirm = ''; render(); },
    async forgetSite(el) {
      state.error = '';
      try {
        await App.ForgetSite(el.dataset.val);
      } catch (e) {
        state.error = errMsg(e);
      }
      state.site.histConfirm = '';
      await loadSaved();
      render();
    },
  },
  // Enter in the field checks (never blocks); on a focused control it does what it says.
  enter(e) {
    if (focusedControl(e.target) && e.target.id !== 'site') return;
    e.preventDefault();
    checkSite();
  },
  input(value) {
    const site = state.site;
    site.text = value;
    // A shown result or note no longer matches the text.
    if (site.result || site.note) {
      site.result = null;
      site.note = '';
      render();
    }
  },
  // Every second: the undo tags, orange in their last minute; a run-out one reloads the list.
  tick() {
    let out = false;
    document.querySelectorAll('[data-undo-end]').forEach((el) => {
      const end = Number(el.dataset.undoEnd);
      el.textContent = undoLeft(end);
      el.classList.toggle('soon', end - now() <= 60000);
      if (end - now() <= 0) out = true;
    });
    if (out && Date.now() - state.site.lastMineReload >= 3000) {
      loadMine().then(() => { if (state.screen === 'add-site') render(); });
    }
  },
});

// Opening the screen from the status screen.
async function openAddSite() {
  const site = state.site;
  site.text = '';
  site.result = null;
  site.checked = '';
  site.note = '';
  state.error = '';
  go('add-site');
  await loadMine();
  try {
    const s = await App.SavedSites();
    if (Array.isArray(s)) state.saved = s.filter((x) => typeof x === 'string');
  } catch (e) { /* keep the old list */ }
  if (state.screen === 'add-site') render();
}
