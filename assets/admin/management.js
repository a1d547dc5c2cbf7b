// Global pages and the page editor of a vhost.
window.zelGatePages = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();


// The log view, its columns and the export of entries.
window.zelGateLogs = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();


// ACL profiles.
window.zelGateAclProfiles = (function () {
  "use strict";
  let core = null;
  return {
    init(c) { core = c; },
    render() {},
    reset() {},
  };
})();
