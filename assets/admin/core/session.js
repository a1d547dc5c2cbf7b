// The sign-in state: the panel's own setup and sign-in form, starting a session, the signed-in
// user in the top bar, the return to a page that was hidden, and locking every open panel when
// one signs out.
import { state } from "./state.js";
import { $, append, clear, el, field } from "./dom.js";
import { t } from "./translation.js";
import { showError } from "./notices.js";
import { api } from "./api.js";
import { reloadCertificates } from "./configuration.js";
import { closeDialogs } from "./dialogs.js";
import { currentAddress, renderAll, resetAll, showFromLocation } from "./routing.js";
import { preferences } from "./preferences.js";
import { closeStream, openStream, poll } from "./live.js";

const CHANNEL = "zelgate-admin-session";

let channel = null;
export function openChannel() {
  if (channel || typeof BroadcastChannel === "undefined") return;
  try {
    channel = new BroadcastChannel(CHANNEL);
    channel.addEventListener("message", (event) => { if (event.data === "locked") lock(true); });
  } catch (e) { channel = null; }
}

export function renderHeader() {
  const info = $("session-info");
  if (!info) return;
  clear(info);
  if (!state.signedIn || !state.session) return;
  append(info, [
    el("span", { class: "session-user", text: t("app.signed_in_as", { user: state.session.username }) }),
    el("button", { type: "button", class: "secondary", id: "sign-out", i18n: "app.sign_out", on: { click: signOut } }),
  ]);
}

export function activate(payload) {
  state.epoch += 1;
  state.session = payload;
  state.csrf = payload.csrf_token || "";
  state.signedIn = true;
  const epoch = state.epoch;
  $("signed-out").hidden = true;
  clear($("signed-out"));
  renderHeader();
  return preferences.load().catch((err) => { if (!err.dropped) showError(err); })
    .then(() => api("/api/config"))
    .then((answer) => {
      state.envelope = Object.freeze(answer);
      return reloadCertificates().catch((err) => { if (!err.dropped) showError(err); });
    })
    .then(() => {
      if (epoch !== state.epoch) return;
      renderAll();
      document.querySelectorAll("#signed-out input").forEach((input) => { input.value = ""; });
      $("workspace-shell").hidden = false;
      showFromLocation();
      poll();
      openStream();
    }, (err) => {
      if (err.dropped || epoch !== state.epoch) return;
      showError(err);
      $("workspace-shell").hidden = false;
      showFromLocation();
    });
}

export function lock(fromChannel) {
  if (!state.signedIn && !fromChannel) return;
  if (!fromChannel && channel) {
    try { channel.postMessage("locked"); } catch (e) { /* channel closed */ }
  }
  const address = currentAddress();
  state.epoch += 1;
  state.signedIn = false;
  state.csrf = "";
  state.session = null;
  state.envelope = null;
  state.status = null;
  state.certificates = [];
  closeStream();
  if (state.reopenTimer) { clearTimeout(state.reopenTimer); state.reopenTimer = null; }
  preferences.reset();
  closeDialogs();
  resetAll();
  document.querySelectorAll("input, textarea").forEach((input) => {
    if (input.type === "checkbox" || input.type === "radio") return;
    input.value = "";
  });
  $("workspace-shell").hidden = true;
  renderHeader();
  location.replace(address);
}

export function signOut() {
  api("/api/auth/logout", { method: "POST", body: {} }).catch(() => {}).then(() => lock(false));
}

export function onVisibility() {
  if (!state.signedIn) return;
  if (document.hidden) { closeStream(); return; }
  returned();
}
export function returned() {
  const epoch = state.epoch;
  api("/api/auth/session").then((payload) => {
    if (epoch !== state.epoch || !payload) return;
    state.session = payload;
    state.csrf = payload.csrf_token || state.csrf;
    renderHeader();
    poll();
    openStream();
  }, () => {});
}

// The panel document's own setup and sign-in form.
export function buildSignedOut(setup) {
  const box = $("signed-out");
  clear(box);
  const message = el("p", { id: "signin-message", class: "message", hidden: true, attrs: { role: "alert" } });
  const username = el("input", { id: "signin-username", name: "username", attrs: { autocomplete: "username", required: true } });
  const password = el("input", { id: "signin-password", type: "password", name: "password",
    attrs: { autocomplete: setup ? "new-password" : "current-password", required: true } });
  const token = el("input", { id: "signin-token", name: "token", attrs: { autocomplete: "off", spellcheck: "false", required: true } });
  const confirm = el("input", { id: "signin-confirm", type: "password", attrs: { autocomplete: "new-password", required: true } });
  const submit = el("button", { type: "submit", i18n: setup ? "app.setup_button" : "app.sign_in_button" });
  const form = el("form", { id: "signin-form", class: "card signin-card", attrs: { novalidate: true } },
    el("h2", { i18n: setup ? "app.setup_title" : "app.sign_in" }),
    message,
    setup ? el("p", { class: "hint", i18n: "app.setup_hint" }) : null,
    setup ? field("app.setup_token", token) : null,
    field("app.username", username),
    field(setup ? "app.new_password" : "app.password", password, setup ? "app.password_hint" : null),
    setup ? field("app.confirm_password", confirm) : null,
    submit);
  const say = (text) => { message.textContent = text; message.hidden = !text; };
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    say("");
    if (setup) {
      if (password.value !== confirm.value) { say(t("app.password_mismatch")); return; }
      if (password.value.length < 12) { say(t("auth.password_policy")); return; }
    }
    submit.disabled = true;
    const credentials = { username: username.value, password: password.value };
    const first = setup
      ? api("/api/auth/setup", { method: "POST", body: { token: token.value.trim(), username: username.value, password: password.value } })
      : Promise.resolve(null);
    first.then(() => api("/api/auth/login", { method: "POST", body: credentials }))
      .then((payload) => { password.value = ""; confirm.value = ""; token.value = ""; return activate(payload); })
      .catch((err) => {
        submit.disabled = false;
        if (err.dropped) return;
        if (err.code === "auth.already_initialized") { buildSignedOut(false); $("signin-message").textContent = t("auth.already_initialized"); $("signin-message").hidden = false; return; }
        password.value = "";
        confirm.value = "";
        say(err.message);
      });
  });
  box.appendChild(form);
  box.hidden = false;
  (setup ? token : username).focus();
}
