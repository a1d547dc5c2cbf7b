// ACME jobs, issuance and renewal, with the certificate inventory, the reload of the certificate
// files and the certificate-API credential of the tls panel.
window.zelGateAcme = (function () {
  "use strict";
  let core = null;
  let ui = null;
  let acme = null;
  let views = null;
  let installedJob = null;

  const PROVIDER_FIELDS = {
    http01: [],
    cloudflare: [["api_token", "acme.field.api_token", "secret"]],
    ovh: [["endpoint", "acme.field.endpoint", "ovh"], ["application_key", "acme.field.application_key", "secret"],
      ["application_secret", "acme.field.application_secret", "secret"],
      ["consumer_key", "acme.field.consumer_key", "secret"]],
    rfc2136: [["dns_server", "acme.field.dns_server", "text"], ["dns_port", "acme.field.dns_port", "number"],
      ["key_name", "acme.field.key_name", "text"], ["key_algorithm", "acme.field.key_algorithm", "algorithm"],
      ["key_secret", "acme.field.key_secret", "secret"], ["sign_query", "acme.field.sign_query", "bool"]],
  };
  const PROVIDER_LABELS = { http01: "acme.provider.http01", cloudflare: "acme.provider.cloudflare",
    ovh: "acme.provider.ovh", rfc2136: "acme.provider.rfc2136" };
  const EXPIRY = { ok: "tls.expiry.ok", warning: "tls.expiry.warning", expired: "tls.expiry.expired",
    unknown: "tls.expiry.unknown" };
  const JOB_STATUS = { running: "acme.status.running", ready: "acme.status.ready", complete: "acme.status.complete",
    failed: "acme.status.failed" };

  // A code of the server shown with its translation when the pack has one, else as it came.
  function codeText(code) {
    if (typeof code !== "string" || code === "") return "";
    const text = core.t(code);
    return text === code ? code : text;
  }

  const cell = (content) => core.el("td", {}, content === null || content === undefined ? "–" : String(content));

  // ---- certificate inventory ----

  // The pair that start-up generates ("default.pem"): served to every host without a certificate
  // of its own while the configuration names no default certificate.
  const BUILT_IN_HOSTS = ["localhost", "demo.localhost", "127.0.0.1", "::1"];
  function builtInRow() {
    return core.el("tr", { attrs: { "data-certificate": "default" } },
      core.el("th", { attrs: { scope: "row" } }, "default", core.el("span", { class: "badge", i18n: "tls.builtin" })),
      cell(BUILT_IN_HOSTS.join(", ")),
      core.el("td", { i18n: "tls.builtin_vhosts" }),
      cell("–"), cell("–"), cell("–"), cell("–"), core.el("td", { class: "row-actions" }));
  }

  function drawInventory() {
    const list = core.certificates() || [];
    ui.inventory.removeAttribute("aria-busy");
    const rows = list.map((c) => {
      const actions = core.el("td", { class: "row-actions" });
      if (c.issuer) {
        actions.append(
          core.el("button", { type: "button", class: "secondary small", i18n: "acme.renew",
            on: { click: () => renew(c.id, false) } }),
          core.el("button", { type: "button", class: "secondary small", i18n: "acme.dry_run",
            on: { click: () => renew(c.id, true) } }));
      }
      const expiry = EXPIRY[c.expiry_status] ? core.t(EXPIRY[c.expiry_status]) : String(c.expiry_status);
      const days = c.days_remaining === null || c.days_remaining === undefined ? ""
        : " · " + core.t("tls.days", { days: c.days_remaining });
      const acmeText = c.issuer ? core.t("tls.acme_issuer", { provider: c.issuer.provider,
        environment: c.issuer.environment }) + (c.renewal_status ? " · " + c.renewal_status : "") : "–";
      return core.el("tr", { attrs: { "data-certificate": c.id } },
        core.el("th", { attrs: { scope: "row" } }, c.id, c.default ? core.el("span", { class: "badge",
          i18n: "tls.default" }) : null),
        cell((c.covered_hosts || []).join(", ")),
        cell((c.assigned_vhosts || []).map((v) => v.id).join(", ") || "–"),
        cell(c.certificate_issuer),
        cell(c.not_after),
        core.el("td", { class: "expiry-" + c.expiry_status }, expiry + days),
        cell(acmeText + (c.last_renewal_error ? " · " + codeText(c.last_renewal_error) : "")),
        actions);
    });
    if (!list.some((c) => c.default)) rows.unshift(builtInRow());
    ui.inventory.replaceChildren(core.el("div", { class: "table-scroll" }, core.el("table", { class: "data-table" },
      core.el("caption", { i18n: "tls.inventory_caption" }),
      core.el("thead", {}, core.el("tr", {}, ["tls.col.id", "tls.col.names", "tls.col.vhosts", "tls.col.issuer",
        "tls.col.not_after", "tls.col.expiry", "tls.col.acme", "tls.col.actions"].map((k) =>
        core.el("th", { attrs: { scope: "col" }, i18n: k })))),
      core.el("tbody", {}, rows))));
  }

  async function reloadFiles() {
    ui.reload.disabled = true;
    try {
      const answer = await core.api("/api/certificates/reload", { method: "POST" });
      core.toast(core.t("tls.reloaded", { revision: answer.revision }), "info");
      if (answer.administration_restart_required) core.toast(core.t("tls.admin_restart"), "info");
      await refreshInventory(false);
    } catch (err) {
      core.error(err);
    } finally {
      ui.reload.disabled = false;
    }
  }

  function uploadDialog() {
    window.zelGateCertificates.open();
  }

  // ---- certificate-API credential ----

  function loadCredential() {
    return views.credential.load();
  }

  function drawCredential(status) {
    ui.credential.removeAttribute("aria-busy");
    const keyId = core.el("input", { type: "text", attrs: { autocomplete: "off", spellcheck: "false" } });
    const rotate = core.el("button", { type: "button", i18n: status.configured ? "tls.api_rotate" : "tls.api_create" });
    rotate.addEventListener("click", async () => {
      if (status.configured && !(await core.confirm(core.t("tls.api_rotate_confirm")))) return;
      const body = {};
      if (keyId.value.trim() !== "") body.key_id = keyId.value.trim();
      rotate.disabled = true;
      try {
        const answer = await core.api("/api/certificate-api", { method: "PUT", body });
        drawCredential(answer);
        showToken(answer);
      } catch (err) {
        core.error(err);
      } finally {
        rotate.disabled = false;
      }
    });
    const parts = [];
    if (status.configured) {
      parts.push(core.el("dl", { class: "facts" },
        core.el("dt", { i18n: "tls.api_key_id" }), core.el("dd", { text: status.key_id }),
        core.el("dt", { i18n: "tls.api_created" }), core.el("dd", { text: core.format.time(status.created_at) }),
        core.el("dt", { i18n: "tls.api_last_used" }), core.el("dd", { text: status.last_used_at === null
          ? core.t("tls.api_never") : core.format.time(status.last_used_at) }),
        core.el("dt", { i18n: "tls.api_scopes" }), core.el("dd", { text: (status.scopes || []).join(", ") })));
    } else {
      parts.push(core.el("p", { class: "hint", i18n: "tls.api_none" }));
    }
    const revoke = status.configured ? core.el("button", { type: "button", class: "danger", i18n: "tls.api_revoke",
      on: { click: async () => {
        if (!(await core.confirm(core.t("tls.api_revoke_confirm")))) return;
        try {
          await core.api("/api/certificate-api", { method: "DELETE" });
          core.toast(core.t("tls.api_revoked"), "info");
          ui.token.replaceChildren();
          loadCredential();
        } catch (err) {
          core.error(err);
        }
      } } }) : null;
    ui.credential.replaceChildren(...parts, core.field("tls.api_key_id_new", keyId, "tls.api_key_id_hint"),
      core.el("div", { class: "settings-actions" }, rotate, revoke));
  }

  // The cleartext token is in this one answer only: shown once, never stored by the panel.
  function showToken(answer) {
    const token = core.el("input", { type: "text", value: answer.token,
      attrs: { readonly: "", spellcheck: "false", autocomplete: "off", "data-token": "" } });
    const hide = core.el("button", { type: "button", class: "secondary", i18n: "tls.api_token_hide",
      on: { click: () => ui.token.replaceChildren() } });
    ui.token.replaceChildren(core.el("div", { class: "message ok", attrs: { role: "status" } },
      core.el("p", { i18n: "tls.api_token_once" }),
      core.field("tls.api_token", token), core.el("p", { text: core.t("tls.api_token_key", { key: answer.key_id }) }),
      hide));
    token.focus();
    token.select();
  }

  // ---- ACME ----

  function loadAcme() {
    return views.acme.load();
  }

  function drawJob(job) {
    if (!job) return core.el("p", { class: "hint", i18n: "acme.no_job" });
    const status = JOB_STATUS[job.status] ? core.t(JOB_STATUS[job.status]) : job.status;
    const facts = core.el("dl", { class: "facts", attrs: { "data-job": job.id } },
      core.el("dt", { i18n: "acme.job_status" }), core.el("dd", { class: "job-" + job.status, text: status }),
      core.el("dt", { i18n: "acme.job_kind" }), core.el("dd", { text: job.kind }),
      core.el("dt", { i18n: "acme.job_certificate" }), core.el("dd", { text: job.certificate_id }),
      core.el("dt", { i18n: "acme.job_domains" }), core.el("dd", { text: (job.domains || []).join(", ") }),
      core.el("dt", { i18n: "acme.job_message" }), core.el("dd", { text: codeText(job.message) }),
      core.el("dt", { i18n: "acme.job_logs" }), core.el("dd", { class: "settings-wrap", text: job.log_directory }));
    const parts = [facts];
    if (job.status === "ready" && job.certificate && installedJob !== job.id) {
      parts.push(core.el("div", { class: "settings-actions" }, core.el("button", { type: "button",
        i18n: "acme.install", on: { click: () => install(job) } })));
    }
    return core.el("div", {}, parts);
  }

  function drawAcme() {
    ui.acme.removeAttribute("aria-busy");
    const renewals = Object.keys(acme.renewals || {});
    const table = renewals.length === 0 ? core.el("p", { class: "hint", i18n: "acme.renewals_empty" })
      : core.el("div", { class: "table-scroll" }, core.el("table", { class: "data-table" },
        core.el("caption", { i18n: "acme.renewals_caption" }),
        core.el("thead", {}, core.el("tr", {}, ["tls.col.id", "acme.col.status", "acme.col.last_checked",
          "acme.col.next_check", "acme.col.failures", "acme.col.message"].map((k) =>
          core.el("th", { attrs: { scope: "col" }, i18n: k })))),
        core.el("tbody", {}, renewals.map((id) => {
          const r = acme.renewals[id];
          return core.el("tr", {}, cell(id), cell(r.status), cell(r.last_checked ? core.format.time(r.last_checked)
            : null), cell(r.next_check ? core.format.time(r.next_check) : null), cell(r.failures),
          cell(codeText(r.message)));
        }))));
    ui.acme.replaceChildren(
      core.el("h4", { i18n: "acme.latest_job" }), drawJob(acme.job),
      core.el("h4", { i18n: "acme.renewals_title" }), table,
      core.el("p", { class: "hint", text: core.t("acme.schedule", {
        hours: Math.round((acme.interval_seconds || 43200) / 3600) }) }));
    syncProviders(acme.providers || []);
  }

  function syncProviders(providers) {
    const have = Array.from(ui.provider.options).map((o) => o.value);
    if (providers.length === 0 || have.join() === providers.join()) return;
    const chosen = ui.provider.value;
    ui.provider.replaceChildren(...providers.map((p) => core.el("option", PROVIDER_LABELS[p]
      ? { value: p, i18n: PROVIDER_LABELS[p] } : { value: p, text: p })));
    ui.provider.value = providers.includes(chosen) ? chosen : providers[0];
    drawProviderFields();
  }

  async function renew(id, dryRun) {
    try {
      const body = { certificate_id: id };
      if (dryRun) body.dry_run = true;
      await core.api("/api/acme/renew", { method: "POST", body });
      core.toast(core.t(dryRun ? "acme.dry_run_started" : "acme.renew_started", { id }), "info");
      loadAcme();
    } catch (err) {
      core.error(err);
    }
  }

  // Puts the record of a finished issuance into the tls section: a record with the same id is
  // replaced after confirmation and keeps its vhost names, any other is appended.
  async function install(job) {
    const tls = core.copyConfig().tls;
    const record = JSON.parse(JSON.stringify(job.certificate));
    const index = tls.certificates.findIndex((c) => c.id === record.id);
    if (index >= 0) {
      if (!(await core.confirm(core.t("acme.replace_confirm", { id: record.id })))) return;
      record.hosts = tls.certificates[index].hosts || [];
      tls.certificates[index] = record;
    } else {
      tls.certificates.push(record);
    }
    if (await core.save("tls", tls)) {
      installedJob = job.id;
      drawAcme();
    }
  }

  function issueForm() {
    const id = core.el("input", { type: "text", attrs: { autocomplete: "off", spellcheck: "false" } });
    const domains = core.el("textarea", { attrs: { rows: "3", spellcheck: "false" } });
    const email = core.el("input", { type: "email", attrs: { autocomplete: "email" } });
    ui.provider = core.el("select", {}, Object.keys(PROVIDER_LABELS).map((p) =>
      core.el("option", { value: p, i18n: PROVIDER_LABELS[p] })));
    const environment = core.el("select", {}, core.el("option", { value: "staging", i18n: "acme.staging" }),
      core.el("option", { value: "production", i18n: "acme.production" }));
    const propagation = core.el("input", { type: "text", attrs: { inputmode: "numeric", autocomplete: "off" } });
    const agree = core.el("input", { type: "checkbox" });
    const confirmProduction = core.el("input", { type: "checkbox" });
    const confirmRow = core.field("acme.confirm_production", confirmProduction);
    const showConfirm = () => { confirmRow.hidden = environment.value !== "production"; };
    environment.addEventListener("change", showConfirm);
    showConfirm();
    ui.providerFields = core.el("div", { class: "settings-nested" });
    ui.provider.addEventListener("change", drawProviderFields);
    const submit = core.el("button", { type: "submit", i18n: "acme.issue" });
    const form = core.el("form", { class: "settings-form", attrs: { "data-form": "acme-issue", novalidate: "" },
      on: { submit: async (e) => {
        e.preventDefault();
        const body = { certificate_id: id.value.trim(), domains: domains.value.split(/[\s,]+/).filter((s) => s),
          email: email.value.trim(), provider: ui.provider.value, environment: environment.value,
          agree_tos: agree.checked };
        if (environment.value === "production") body.confirm_production = confirmProduction.checked;
        if (propagation.value.trim() !== "") body.propagation_seconds = Number(propagation.value.trim());
        for (const [key, , kind] of PROVIDER_FIELDS[ui.provider.value] || []) {
          const input = ui.providerInputs[key];
          if (kind === "bool") body[key] = input.checked;
          else if (kind === "number") { if (input.value.trim() !== "") body[key] = Number(input.value.trim()); }
          else if (input.value.trim() !== "") body[key] = input.value.trim();
        }
        submit.disabled = true;
        try {
          await core.api("/api/acme/issue", { method: "POST", body });
          core.toast(core.t("acme.issue_started", { id: body.certificate_id }), "info");
          // Provider credentials leave the page with the request.
          for (const input of form.querySelectorAll('input[type="password"]')) input.value = "";
          loadAcme();
        } catch (err) {
          core.error(err);
        } finally {
          submit.disabled = false;
        }
      } } },
    core.el("h3", { i18n: "acme.issue_title" }),
    core.field("acme.field.certificate_id", id, "acme.hint.certificate_id"),
    core.field("acme.field.domains", domains, "acme.hint.domains"),
    core.field("acme.field.email", email),
    core.field("acme.field.provider", ui.provider),
    ui.providerFields,
    core.field("acme.field.environment", environment),
    core.field("acme.field.propagation_seconds", propagation, "acme.hint.propagation"),
    core.field("acme.agree_tos", agree), confirmRow,
    core.el("div", { class: "settings-actions" }, submit));
    drawProviderFields();
    return form;
  }

  function drawProviderFields() {
    ui.providerInputs = {};
    const rows = (PROVIDER_FIELDS[ui.provider.value] || []).map(([key, label, kind]) => {
      let input;
      if (kind === "secret") input = core.el("input", { type: "password", attrs: { autocomplete: "off" } });
      else if (kind === "bool") input = core.el("input", { type: "checkbox" });
      else if (kind === "ovh") input = core.el("select", {}, core.el("option", { value: "ovh-eu", text: "ovh-eu" }),
        core.el("option", { value: "ovh-ca", text: "ovh-ca" }));
      else if (kind === "algorithm") input = core.el("select", {}, ["HMAC-SHA256", "HMAC-SHA384", "HMAC-SHA512"]
        .map((a) => core.el("option", { value: a, text: a })));
      else input = core.el("input", { type: "text", attrs: { autocomplete: "off", spellcheck: "false" } });
      ui.providerInputs[key] = input;
      return core.field(label, input);
    });
    ui.providerFields.replaceChildren(...rows);
    ui.providerFields.hidden = rows.length === 0;
  }

  function init(c) {
    core = c;
    const body = document.getElementById("panel-tls-body");
    const upload = core.el("button", { type: "button", i18n: "tls.upload",
      on: { click: () => uploadDialog() } });
    const reload = core.el("button", { type: "button", class: "secondary", i18n: "tls.reload",
      on: { click: reloadFiles } });
    ui = { inventory: core.el("div", {}), credential: core.el("div", {}),
      token: core.el("div", {}), acme: core.el("div", {}), reload };
    views = {
      inventory: core.loader({ view: ui.inventory, request: () => core.reloadCertificates(), draw: drawInventory,
        loading: (busy) => busy }),
      acme: core.loader({ view: ui.acme, request: () => core.api("/api/acme"), loading: () => !acme,
        draw(answer) {
          acme = answer;
          drawAcme();
        },
        failed() { acme = null; } }),
      credential: core.loader({ view: ui.credential, request: () => core.api("/api/certificate-api"),
        draw: drawCredential, loading: () => false }),
    };
    body.replaceChildren(
      core.el("section", { class: "settings-block" },
        core.el("div", { class: "settings-heading" }, core.el("h3", { i18n: "tls.inventory_title" }),
          core.el("div", { class: "settings-actions" }, upload, reload)),
        ui.inventory),
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "acme.title" }), ui.acme, issueForm()),
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "tls.api_title" }),
        core.el("p", { class: "hint", i18n: "tls.api_hint" }), ui.credential, ui.token));
    core.every(3000, () => core.shown("tls"), () => loadAcme());
  }

  function reset() {
    acme = null;
    installedJob = null;
    if (!ui) return;
    ui.inventory.replaceChildren();
    ui.credential.replaceChildren();
    ui.token.replaceChildren();
    ui.acme.replaceChildren();
    for (const input of document.querySelectorAll("#panel-tls-body input")) {
      if (input.type === "checkbox") input.checked = false;
      else input.value = "";
    }
  }

  // The inventory is fetched anew when the panel shows and after a reload of the files; a save of
  // the tls section fetches it before the modules render.
  function refreshInventory(busy) {
    return views.inventory.load(busy);
  }

  function show() {
    loadAcme();
    loadCredential();
    refreshInventory(true);
  }

  return {
    init,
    render() { if (ui && core.shown("tls")) drawInventory(); },
    reset,
    show,
  };
})();

// The certificate dialog: uploads a PEM chain and key for some vhost names and adds the staged
// pair to the tls section, so that vhosts can select it.
window.zelGateCertificates = (function () {
  "use strict";
  let core = null;
  let dialog = null;
  let inputs = null;
  let resolver = null;

  function readFile(fileInput, target) {
    fileInput.addEventListener("change", () => {
      const file = fileInput.files && fileInput.files[0];
      if (!file) return;
      file.text().then((text) => { target.value = text; }, () => core.toast(core.t("tls.file_unreadable"), "error"));
      fileInput.value = "";
    });
  }

  function clear() {
    if (!inputs) return;
    inputs.cert.value = "";
    inputs.key.value = "";
    inputs.hosts.value = "";
    inputs.error.hidden = true;
  }

  function finish(result) {
    const r = resolver;
    resolver = null;
    if (r) r(result);
  }

  async function upload() {
    const hosts = inputs.hosts.value.split(/[\s,]+/).filter((s) => s);
    inputs.error.hidden = true;
    inputs.submit.disabled = true;
    try {
      const answer = await core.api("/api/certificates/upload", { method: "POST",
        body: { cert_pem: inputs.cert.value, key_pem: inputs.key.value, hosts } });
      inputs.key.value = "";
      const record = answer.certificate;
      const tls = core.copyConfig().tls;
      tls.certificates.push(record);
      const saved = await core.save("tls", tls);
      if (saved) {
        core.toast(core.t("tls.uploaded", { id: record.id }), "info");
        clear();
        dialog.close();
        finish(record);
      }
    } catch (err) {
      if (err.dropped) return;
      inputs.error.textContent = err.message;
      inputs.error.hidden = false;
    } finally {
      inputs.submit.disabled = false;
    }
  }

  function build() {
    const cert = core.el("textarea", { class: "settings-code", attrs: { rows: "6", spellcheck: "false" } });
    const key = core.el("textarea", { class: "settings-code", attrs: { rows: "6", spellcheck: "false",
      autocomplete: "off" } });
    const certFile = core.el("input", { type: "file", attrs: { accept: ".pem,.crt,.cer" } });
    const keyFile = core.el("input", { type: "file", attrs: { accept: ".pem,.key" } });
    readFile(certFile, cert);
    readFile(keyFile, key);
    const hosts = core.el("input", { type: "text", attrs: { autocomplete: "off", spellcheck: "false" } });
    const error = core.el("p", { class: "message error", attrs: { role: "alert" }, hidden: true });
    const submit = core.el("button", { type: "submit", i18n: "tls.upload_submit" });
    const cancel = core.el("button", { type: "button", class: "secondary", i18n: "common.cancel",
      on: { click: () => dialog.close() } });
    const form = core.el("form", { class: "settings-form", attrs: { "data-form": "certificate-upload",
      novalidate: "" }, on: { submit: (e) => { e.preventDefault(); upload(); } } },
    core.field("tls.cert_pem", cert, "tls.cert_pem_hint"), core.field("tls.cert_file", certFile),
    core.field("tls.key_pem", key, "tls.key_pem_hint"), core.field("tls.key_file", keyFile),
    core.field("tls.upload_hosts", hosts, "tls.upload_hosts_hint"), error,
    core.el("div", { class: "settings-actions" }, submit, cancel));
    inputs = { cert, key, hosts, error, submit };
    dialog = core.dialog({ titleKey: "tls.upload_title", body: form, buttons: [] });
    // However the dialog closes (Escape, cancel, after the upload), the key text leaves the page.
    const element = dialog.element.tagName === "DIALOG" ? dialog.element : dialog.element.querySelector("dialog");
    if (element) element.addEventListener("close", () => { inputs.key.value = ""; finish(null); });
  }

  return {
    init(c) { core = c; },
    render() {},
    reset() {
      clear();
      if (dialog) dialog.close();
      finish(null);
    },
    // Opens the upload dialog; resolves with the staged certificate record once it is in the
    // configuration, or null when the dialog is left.
    open() {
      if (!dialog) build();
      finish(null);
      clear();
      dialog.open();
      return new Promise((resolve) => { resolver = resolve; });
    },
  };
})();
