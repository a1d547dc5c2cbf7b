// ACME jobs, issuance and renewal.
window.zelGateAcme = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();

// The certificate dialog: upload and selection.
window.zelGateCertificates = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();
