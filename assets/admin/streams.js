// Layer-4 stream hosts.
window.zelGateStreams = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();
