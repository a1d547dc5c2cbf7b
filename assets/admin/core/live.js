// Live updates: the event stream and the poll that stands in for it.
import { state } from "./state.js";
import { $ } from "./dom.js";
import { t } from "./translation.js";
import { api } from "./api.js";
import { callModule, modules } from "./routing.js";

const REOPEN_MS = 60000;

function renderLive(status, logs) {
  if (status) {
    state.status = status;
    const version = $("footer-version");
    if (version && status.version) version.textContent = t("app.version", { version: status.version, revision: status.revision });
    for (const mod of modules()) callModule(mod, "onStatus", status);
  }
  if (logs) callModule(window.zelGateLogs, "onLogs", logs);
}
export function poll() {
  if (!state.signedIn) return Promise.resolve();
  return Promise.all([api("/api/status"), api("/api/logs")]).then(([status, logs]) => renderLive(status, logs), (err) => {
    if (!err.dropped && err.status !== 401) for (const mod of modules()) callModule(mod, "pollFailed", err);
  });
}
export function closeStream() {
  if (state.stream) { state.stream.close(); state.stream = null; }
  state.live = false;
}
export function openStream() {
  closeStream();
  if (!state.signedIn || document.hidden || typeof EventSource === "undefined") return;
  if (state.reopenTimer) { clearTimeout(state.reopenTimer); state.reopenTimer = null; }
  const epoch = state.epoch;
  const stream = new EventSource("/api/events", { withCredentials: true });
  state.stream = stream;
  stream.addEventListener("snapshot", (event) => {
    if (epoch !== state.epoch || state.stream !== stream) return;
    let data = null;
    try { data = JSON.parse(event.data); } catch (e) { return; }
    state.live = true;
    renderLive(data.status, data.logs);
  });
  stream.addEventListener("error", () => {
    if (state.stream !== stream) return;
    state.live = false;
    if (stream.readyState === EventSource.CLOSED) {
      // Refused (all viewer places taken, or the session is gone): poll, and try again later.
      state.stream = null;
      state.reopenTimer = setTimeout(() => { state.reopenTimer = null; if (!document.hidden) openStream(); }, REOPEN_MS);
    }
    poll();
  });
}
