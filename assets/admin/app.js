// The panel core: start-up, navigation, sign-in state, API calls, saving and live updates.
window.zelGatePreferences = (function () {
  "use strict";
  return {};
})();
