// Start-up: the theme, the language bundle, the panel modules' init() with the `core` object
// they reach the panel core through, and the session check. The top of the core modules, which
// import one another only downwards: state, translation, dom; format, notices, view-state,
// timers; api; dialogs, charts; routing; preferences, live; configuration; tunnels; overview;
// session; header; start. Start wires the two calls that go upwards: the overview as the
// routing's own panel, and the lock of the session on a 401.
import { state, stored } from "./state.js";
import { $, address, clear, el, field, svg } from "./dom.js";
import { chooseLanguage, codeError, readBundle, t, translate } from "./translation.js";
import { format } from "./format.js";
import { showError, toast } from "./notices.js";
import { isUnavailable, viewLoader, viewState } from "./view-state.js";
import { api, onUnauthorized } from "./api.js";
import { copyConfig, envelope, reloadCertificates, save } from "./configuration.js";
import { every } from "./timers.js";
import { confirmText, dialog } from "./dialogs.js";
import { barChart, lineChart } from "./charts.js";
import { callModule, go, modules, setOverview, showFromLocation } from "./routing.js";
import { THEMES, applyDensity, applyTheme, currentDensity } from "./preferences.js";
import { applyLanguage, buildControls } from "./header.js";
import { poll } from "./live.js";
import { activate, buildSignedOut, lock, onVisibility, openChannel, returned } from "./session.js";
import { overview } from "./overview.js";

const POLL_MS = 5000;

setOverview(overview);
onUnauthorized(() => lock(false));

const core = {
  api: api,
  t: t,
  translate: translate,
  el: el,
  address: address,
  svg: svg,
  lineChart: lineChart,
  barChart: barChart,
  field: field,
  envelope: envelope,
  copyConfig: copyConfig,
  save: save,
  toast: toast,
  error: showError,
  status() { return state.status; },
  certificates() { return state.certificates; },
  reloadCertificates: reloadCertificates,
  preferences() { return state.preferences; },
  shown(panel) { return state.signedIn && state.panel === panel; },
  go: go,
  every: every,
  dialog: dialog,
  confirm: confirmText,
  state: viewState,
  isUnavailable: isUnavailable,
  loader: viewLoader,
  format: format,
};

function fatal(text) {
  const box = $("signed-out");
  clear(box);
  box.appendChild(el("p", { class: "message error", attrs: { role: "alert" }, text: text }));
  box.hidden = false;
}

function start() {
  const theme = stored("zg-theme");
  applyTheme(THEMES.includes(theme) ? theme
    : (window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark"));
  applyDensity(currentDensity());
  openChannel();
  document.querySelectorAll("button.nav-item").forEach((button) => {
    button.addEventListener("click", () => go(button.dataset.panel));
  });
  window.addEventListener("popstate", () => { if (state.signedIn) showFromLocation(); });
  document.addEventListener("visibilitychange", onVisibility);
  window.addEventListener("pageshow", (event) => { if (event.persisted && state.signedIn) returned(); });
  // The 5-second poll stands in for the event stream whenever that is not live.
  every(POLL_MS, () => !state.live, poll);

  fetch("/assets/langs.json", { credentials: "same-origin", cache: "no-store", redirect: "error" })
    .then((response) => {
      if (response.status === 401) { location.replace(location.pathname + location.search); return null; }
      if (!response.ok) throw codeError("i18n.invalid_bundle");
      return response.json().catch(() => { throw codeError("i18n.invalid_bundle"); });
    })
    .then((data) => {
      if (data === null) return;
      state.packs = readBundle(data);
      state.bundle = data;
      state.language = chooseLanguage(data);
      buildControls();
      applyLanguage(state.language);
      for (const mod of modules()) callModule(mod, "init", core);
      return api("/api/auth/status").then((status) => {
        if (status && status.setup_required) { buildSignedOut(true); return null; }
        return api("/api/auth/session").then((payload) => activate(payload), (err) => {
          if (err.status === 401) { location.replace(location.pathname + location.search); return; }
          fatal(err.message);
        });
      });
    })
    .catch((err) => fatal(err && err.code ? err.code : String(err)));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
