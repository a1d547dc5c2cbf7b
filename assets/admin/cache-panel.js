// The cache inspector: objects, per-domain figures, purge, invalidation, BAN rules and cold cleanup.
window.zelGateCachePanel = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();
