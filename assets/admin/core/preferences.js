// The view preferences (the zelGatePreferences global): theme, density and the live-log
// columns, kept on the server and in the browser.
import { state, store, stored } from "./state.js";
import { $ } from "./dom.js";
import { showError } from "./notices.js";
import { api } from "./api.js";
import { callModule } from "./routing.js";

export const THEMES = ["dark", "light"];
const DENSITIES = ["compact", "dense", "comfortable"];
const LOG_COLUMNS = ["time", "request", "host", "source_ip", "vhost", "backend", "status", "duration", "cache",
  "outcome", "transport", "websocket", "upstream_error"];

export function currentTheme() {
  const value = document.documentElement.getAttribute("data-theme");
  return THEMES.includes(value) ? value : "dark";
}
export function applyTheme(theme) {
  const value = THEMES.includes(theme) ? theme : "dark";
  document.documentElement.setAttribute("data-theme", value);
  const select = $("theme-select");
  if (select) select.value = value;
}
export function currentDensity() {
  const value = stored("zg-density");
  return DENSITIES.includes(value) ? value : "compact";
}
export function applyDensity(density) {
  const value = DENSITIES.includes(density) ? density : "compact";
  document.documentElement.setAttribute("data-density", value);
  const select = $("density-select");
  if (select) select.value = value;
}
export function setDensity(density) {
  const value = DENSITIES.includes(density) ? density : "compact";
  store("zg-density", value);
  applyDensity(value);
}

export const preferences = {
  init() {},
  render() {},
  reset() { state.preferences = null; },
  current() { return state.preferences; },
  columns() {
    return state.preferences && Array.isArray(state.preferences.live_log_columns)
      ? state.preferences.live_log_columns.slice() : LOG_COLUMNS.slice();
  },
  allColumns() { return LOG_COLUMNS.slice(); },
  load() {
    return api("/api/preferences").then((record) => {
      state.preferences = record;
      if (record && THEMES.includes(record.theme)) {
        applyTheme(record.theme);
        store("zg-theme", record.theme);
      }
      callModule(window.zelGateLogs, "onPreferences", record);
      return record;
    });
  },
  // Sends the record with one member changed; the previous record stays on failure.
  update(changes) {
    const base = state.preferences || { live_log_columns: LOG_COLUMNS.slice(), theme: currentTheme() };
    const record = { live_log_columns: base.live_log_columns, theme: base.theme || currentTheme() };
    Object.assign(record, changes);
    return api("/api/preferences", { method: "PUT", body: record }).then((answer) => {
      state.preferences = answer || record;
      callModule(window.zelGateLogs, "onPreferences", state.preferences);
      return state.preferences;
    });
  },
  setTheme(theme) {
    if (!THEMES.includes(theme)) return Promise.resolve(false);
    const previous = currentTheme();
    applyTheme(theme);
    store("zg-theme", theme);
    if (!state.signedIn) return Promise.resolve(true);
    return preferences.update({ theme: theme }).then(() => true, (err) => {
      applyTheme(previous);
      store("zg-theme", previous);
      showError(err);
      return false;
    });
  },
  setColumns(columns) {
    return preferences.update({ live_log_columns: columns }).then(() => true, (err) => { showError(err); return false; });
  },
};

window.zelGatePreferences = preferences;
