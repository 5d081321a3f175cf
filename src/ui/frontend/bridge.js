// The bridge shim: the page's only way out. A native window shell injects
// window.hushgateNative (call(op, args) -> promise, quit, minimise, openURL); the browser
// bridge of the development server is reached over HTTP with the run's key from the address.
// Either way the page sees the object App with one asynchronous function per operation (the
// list comes from the program itself, ops.js) and Shell with quit, minimise and openURL. A
// failed call rejects with the error's text.
(function () {
  'use strict';
  const OPS = Array.isArray(window.HUSHGATE_OPS) ? window.HUSHGATE_OPS : [];

  function httpTransport(key) {
    const post = (path, body) => fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Hushgate-Key': key },
      body: JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit',
    });
    return {
      call: async (op, args) => {
        let r;
        try {
          r = await post('/bridge/call', { op, args });
        } catch (e) {
          throw 'the window bridge does not answer';
        }
        const j = await r.json().catch(() => null);
        if (!j) throw ('bridge: ' + r.status);
        if (!j.ok) throw String(j.error || '');
        return j.result;
      },
      quit: () => post('/bridge/quit', {}).catch(() => {}).finally(() => window.close()),
      minimise: () => {},
      openURL: (u) => { try { window.open(u, '_blank', 'noopener'); } catch (e) { /* no browser */ } },
    };
  }

  window.installBridge = function () {
    if (window.App) return true;
    let tr = null;
    if (window.hushgateNative && typeof window.hushgateNative.call === 'function') {
      const n = window.hushgateNative;
      tr = {
        call: (op, args) => Promise.resolve(n.call(op, args)).catch((e) => { throw String(e && e.message || e); }),
        quit: () => n.quit && n.quit(),
        minimise: () => n.minimise && n.minimise(),
        openURL: (u) => n.openURL && n.openURL(u),
      };
    } else if (location.protocol === 'http:') {
      const m = /(?:^#|&)k=([0-9a-f]{16,})/.exec(location.hash);
      if (m) tr = httpTransport(m[1]);
    }
    if (!tr) return false;
    const app = {};
    OPS.forEach((op) => { app[op] = (...args) => tr.call(op, args); });
    window.Shell = { quit: tr.quit, minimise: tr.minimise, openURL: tr.openURL };
    window.App = Object.freeze(app);
    return true;
  };
})();
