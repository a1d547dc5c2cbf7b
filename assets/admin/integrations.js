// Named listeners, HTTP/3 and the host-name controls shared by the editors.
window.zelGateIntegrations = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();
