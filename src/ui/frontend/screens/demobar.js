// The demo bar: events the real service would report, made by hand (demo mode only).
'use strict';

defineActs({
  demo(el) {
    const op = el.dataset.op;
    const v = el.dataset.val;
    action(() => (v !== undefined ? App[op](Number(v)) : App[op]()));
  },
});
