// Docker agents, their observations and the vhosts generated from them.
window.zelGateDocker = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();
