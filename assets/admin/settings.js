// The settings tabs, their address and their forms.
window.zelGateSettings = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();
