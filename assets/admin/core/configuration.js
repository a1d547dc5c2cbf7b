// The configuration envelope: a copy to edit, saving a section or the whole against its
// revision, and the certificate inventory that goes with it.
import { state } from "./state.js";
import { t } from "./translation.js";
import { showError, toast } from "./notices.js";
import { isUnavailable } from "./view-state.js";
import { api } from "./api.js";
import { renderAll } from "./routing.js";
import { poll } from "./live.js";

export function copyConfig() {
  return state.envelope ? JSON.parse(JSON.stringify(state.envelope.config)) : null;
}
export function envelope() { return state.envelope; }

export function save(section, value) {
  if (state.saving) { toast(t("busy"), "error"); return Promise.resolve(false); }
  if (!state.envelope) { toast(t("app.not_loaded"), "error"); return Promise.resolve(false); }
  state.saving = true;
  const revision = state.envelope.revision;
  const request = section === null || section === undefined
    ? api("/api/config", { method: "PUT", body: { expected_revision: revision, config: value } })
    : api("/api/config/" + encodeURIComponent(section), { method: "PUT", body: { expected_revision: revision, value: value } });
  return request.then((answer) => {
    state.saving = false;
    if (!answer || typeof answer.revision !== "number" || !answer.config) throw new Error(t("app.unexpected_answer"));
    state.envelope = Object.freeze(answer);
    const certificates = section === null || section === undefined || section === "tls"
      ? reloadCertificates().catch((err) => showError(err)) : Promise.resolve();
    return certificates.then(() => {
      renderAll();
      toast(t("saved"), "info");
      poll();
      return true;
    });
  }, (err) => {
    state.saving = false;
    showError(err);
    return false;
  }).catch((err) => {
    showError(err);
    return false;
  });
}

export function reloadCertificates() {
  return api("/api/certificates").then((answer) => {
    const list = answer && Array.isArray(answer.certificates) ? answer.certificates : (Array.isArray(answer) ? answer : []);
    state.certificates = list;
    return list;
  }, (err) => {
    state.certificates = [];
    if (!isUnavailable(err)) throw err;
    return [];
  });
}
