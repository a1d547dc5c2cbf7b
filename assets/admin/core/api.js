// Calls to the administration API: headers, the CSRF token, error texts with their area, and
// the end of the session on a 401.
import { state } from "./state.js";
import { $ } from "./dom.js";
import { hasText, t } from "./translation.js";

// Paths of the API by area, for the context of an error text.
const AREAS = [
  ["/api/auth/", "app.area.account"],
  ["/api/preferences", "app.area.preferences"],
  ["/api/status", "app.area.status"],
  ["/api/logs", "app.area.logs"],
  ["/api/events", "app.area.status"],
  ["/api/config", "app.area.configuration"],
  ["/api/certificates", "app.area.certificates"],
  ["/api/certificate-api", "app.area.certificates"],
  ["/api/acme", "app.area.acme"],
  ["/api/cache", "app.area.cache"],
  ["/api/transform", "app.area.transform"],
  ["/api/docker", "app.area.docker"],
  ["/api/tunnels", "app.area.tunnels"],
  ["/api/audit", "app.area.audit"],
  ["/api/basic-auth/", "app.area.basic_auth"],
  ["/api/backends", "app.area.status"],
];

function areaOf(path) {
  const found = AREAS.find(([prefix]) => path.startsWith(prefix));
  return found ? found[1] : null;
}
// A failure's message chain ("vhost app: basic.invalid_realm") keeps its context and shows
// the code it ends with translated.
function chainText(code) {
  const at = code.lastIndexOf(": ");
  const last = at < 0 ? "" : code.slice(at + 2);
  return last && hasText(last) ? code.slice(0, at + 2) + t(last) : code;
}
function errorText(status, code, path) {
  let text;
  if (status === 409) text = t("stale");
  else if (code && hasText(code)) text = t(code);
  else if (code) text = chainText(String(code));
  else text = "HTTP " + status;
  const area = areaOf(path);
  return area ? t("errorContext", { area: t(area), message: text }) : text;
}

function showTiming(method, path, ms, status) {
  const footer = $("footer-timing");
  if (!footer) return;
  footer.textContent = t("app.timing", { method: method, path: path, ms: Math.round(ms), status: status });
}

// What a 401 while signed in does (the session module locks the panel); set once at start-up.
let unauthorized = () => {};
export function onUnauthorized(handler) { unauthorized = handler; }

export function api(path, options) {
  const opts = options || {};
  const method = (opts.method || "GET").toUpperCase();
  const epoch = state.epoch;
  const headers = Object.assign({ "Content-Type": "application/json", "X-ZelGate-Request": "1" }, opts.headers || {});
  if (state.csrf) headers["X-CSRF-Token"] = state.csrf;
  const init = { method: method, headers: headers, credentials: "same-origin", cache: "no-store", redirect: "error" };
  if (opts.body !== undefined && opts.body !== null) init.body = typeof opts.body === "string" ? opts.body : JSON.stringify(opts.body);
  const started = performance.now();
  const pathOnly = path.split("?")[0];
  const dropped = () => {
    const err = new Error("dropped");
    err.dropped = true;
    err.status = 0;
    err.path = pathOnly;
    return err;
  };
  return fetch(path, init).then((response) => response.text().then((text) => {
    if (pathOnly.startsWith("/api/")) showTiming(method, pathOnly, performance.now() - started, response.status);
    if (epoch !== state.epoch) throw dropped();
    let data = null;
    if (text !== "") {
      try { data = JSON.parse(text); } catch (e) { data = { error: text }; }
    }
    if (response.ok) return data;
    const code = data && typeof data.error === "string" ? data.error : null;
    const err = new Error(errorText(response.status, code, pathOnly));
    err.status = response.status;
    err.code = code;
    err.path = pathOnly;
    // A 401 means the session is gone, except a wrong current password in the password change.
    if (response.status === 401 && state.signedIn && !(pathOnly === "/api/auth/password" && code === "auth.invalid_credentials")) {
      unauthorized();
    }
    throw err;
  }), (failure) => {
    if (failure && failure.dropped) throw failure;
    if (epoch !== state.epoch) throw dropped();
    const err = new Error(errorText(0, "app.network_error", pathOnly));
    err.status = 0;
    err.code = "app.network_error";
    err.path = pathOnly;
    throw err;
  });
}
