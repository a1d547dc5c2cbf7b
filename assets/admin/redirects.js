// Redirect hosts.
window.zelGateRedirects = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();
