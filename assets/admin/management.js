// Global pages and the page editor of a vhost.
window.zelGatePages = (function () {
  "use strict";
  let core = null;
  let sequence = 0;

  const KINDS = [
    { value: "welcome", i18n: "pages.kind.welcome" },
    { value: "empty", i18n: "pages.kind.empty" },
    { value: "html", i18n: "pages.kind.html" },
    { value: "builtin", i18n: "pages.kind.builtin" },
  ];
  // The optional pages of each page set: the global section has direct_ip and unknown_host, a vhost
  // response and fallback; both have the map of pages by error status.
  const GLOBAL_SLOTS = [
    { key: "direct_ip", i18n: "pages.direct_ip", hint: "pages.direct_ip_hint" },
    { key: "unknown_host", i18n: "pages.unknown_host", hint: "pages.unknown_host_hint" },
  ];
  const VHOST_SLOTS = [
    { key: "response", i18n: "pages.response", hint: "pages.response_hint" },
    { key: "fallback", i18n: "pages.fallback", hint: "pages.fallback_hint" },
  ];

  const clone = (v) => JSON.parse(JSON.stringify(v));
  const newPage = () => ({ kind: "builtin", status: null, html: "" });

  function mark(control, bad) {
    if (bad) control.setAttribute("aria-invalid", "true");
    else control.removeAttribute("aria-invalid");
  }

  // The controls of one page: its kind, an optional status and its HTML, edited as text only.
  function pageFields(page, changed) {
    const kind = core.el("select", {}, KINDS.map((k) => core.el("option", { value: k.value, i18n: k.i18n })));
    kind.value = KINDS.some((k) => k.value === page.kind) ? page.kind : "welcome";
    const status = core.el("input", { type: "text", value: page.status === null || page.status === undefined ? ""
      : String(page.status), attrs: { inputmode: "numeric", autocomplete: "off" } });
    const html = core.el("textarea", { class: "settings-code", value: page.html || "",
      attrs: { rows: "8", spellcheck: "false", wrap: "soft" } });
    const htmlRow = core.field("pages.html", html, "pages.html_hint");
    const showHtml = () => { htmlRow.hidden = kind.value !== "html"; };
    kind.addEventListener("change", () => { page.kind = kind.value; showHtml(); changed(); });
    status.addEventListener("input", () => {
      const text = status.value.trim();
      const ok = text === "" || (/^[0-9]{1,5}$/.test(text) && Number(text) <= 65535);
      mark(status, !ok);
      if (ok) page.status = text === "" ? null : Number(text);
      changed();
    });
    html.addEventListener("input", () => { page.html = html.value; changed(); });
    showHtml();
    return [core.field("pages.kind", kind), core.field("pages.status", status, "pages.status_hint"), htmlRow];
  }

  function slotEditor(value, slot, changed) {
    const body = core.el("div", { class: "settings-nested" });
    const toggle = core.el("input", { type: "checkbox", checked: !!value[slot.key] });
    const fill = () => {
      body.replaceChildren();
      body.hidden = !value[slot.key];
      if (value[slot.key]) body.append(...pageFields(value[slot.key], changed));
    };
    toggle.addEventListener("change", () => {
      value[slot.key] = toggle.checked ? newPage() : null;
      fill();
      changed();
    });
    fill();
    return core.el("fieldset", { class: "settings-group", attrs: { "data-page": slot.key } },
      core.el("legend", { i18n: slot.i18n }), core.el("p", { class: "hint", i18n: slot.hint }),
      core.field("pages.custom", toggle), body);
  }

  // The pages by error status, kept as rows so that a status being typed can be half-written.
  function errorsEditor(rows, changed) {
    const list = core.el("div", { class: "settings-records" });
    const draw = () => {
      list.replaceChildren();
      if (rows.length === 0) list.append(core.el("p", { class: "hint", i18n: "pages.errors_empty" }));
      rows.forEach((row, index) => {
        const code = core.el("input", { type: "text", value: row.code, attrs: { inputmode: "numeric",
          autocomplete: "off", "data-error-code": "" } });
        code.addEventListener("input", () => { row.code = code.value.trim(); changed(); });
        const remove = core.el("button", { type: "button", class: "secondary", i18n: "common.delete",
          on: { click: () => { rows.splice(index, 1); draw(); changed(); } } });
        row.control = code;
        list.append(core.el("fieldset", { class: "settings-record" },
          core.el("legend", {}, core.el("span", { i18n: "pages.error_page" }), " " + (index + 1)),
          core.field("pages.error_status", code), pageFields(row.page, changed),
          core.el("div", { class: "settings-actions" }, remove)));
      });
      changed();
    };
    const add = core.el("button", { type: "button", class: "secondary", i18n: "pages.add_error",
      on: { click: () => { rows.push({ code: "", page: newPage() }); draw(); } } });
    draw();
    return core.el("fieldset", { class: "settings-group", attrs: { "data-page": "errors" } },
      core.el("legend", { i18n: "pages.errors" }), list, core.el("div", { class: "settings-actions" }, add));
  }

  // Edits a pages value (the global section or a vhost's pages) and hands every change to
  // onChange as a new value. Unreadable input is marked aria-invalid and left out of the value.
  function editor(value, onChange) {
    const id = "pages-editor-" + (++sequence);
    const working = value && typeof value === "object" ? clone(value) : {};
    const global = "direct_ip" in working || "unknown_host" in working;
    const slots = global ? GLOBAL_SLOTS : VHOST_SLOTS;
    for (const slot of slots) if (working[slot.key] === undefined) working[slot.key] = null;
    const rows = Object.keys(working.errors || {}).sort((a, b) => Number(a) - Number(b))
      .map((code) => ({ code, page: working.errors[code] }));
    let ready = false;
    const changed = () => {
      if (!ready) return;
      const errors = {};
      const seen = new Set();
      for (const row of rows) {
        const ok = /^[0-9]{1,5}$/.test(row.code) && Number(row.code) <= 65535 && !seen.has(Number(row.code));
        if (row.control) mark(row.control, !ok);
        if (!ok) continue;
        seen.add(Number(row.code));
        errors[String(Number(row.code))] = row.page;
      }
      working.errors = errors;
      if (typeof onChange === "function") onChange(clone(working));
    };
    const root = core.el("div", { class: "pages-editor", id },
      slots.map((slot) => slotEditor(working, slot, changed)), errorsEditor(rows, changed));
    ready = true;
    return root;
  }

  return {
    init(c) { core = c; },
    render() {},
    reset() {},
    editor,
  };
})();


// The log view, its columns and the export of entries, and the access-log sinks of the logging panel.
window.zelGateLogs = (function () {
  "use strict";
  let core = null;
  const CAPACITY = 4096;
  let windowSize = 256;
  let entries = [];
  let known = new Set();
  let ui = null;
  let loadedHistory = false;
  let loading = false;

  const COLUMN_KEYS = {
    time: "logs.column.time", request: "logs.column.request", host: "logs.column.host", source_ip: "logs.column.source_ip",
    vhost: "logs.column.vhost", backend: "logs.column.backend", status: "logs.column.status", duration: "logs.column.duration",
    cache: "logs.column.cache", outcome: "logs.column.outcome", transport: "logs.column.transport",
    websocket: "logs.column.websocket", upstream_error: "logs.column.upstream_error",
  };
  const ALL_COLUMNS = Object.keys(COLUMN_KEYS);
  // Columns that say where a request came from and how it travelled, and the backend's error (a
  // long text): shown on a line of their own under each entry, so that the columns saying what
  // happened fit the window beside the request and the error is read whole.
  const DETAIL_COLUMNS = ["host", "source_ip", "vhost", "transport", "websocket", "upstream_error"];
  // Columns of free text, which wrap; the others hold short values or addresses that stay whole.
  const WRAPPING_COLUMNS = ["request", "cache", "outcome"];

  function text(value) { return value === null || value === undefined || value === "" ? "–" : String(value); }
  function cell(entry, column) {
    const el = core.el;
    switch (column) {
      case "time": return el("td", { text: new Date(Number(entry.time_ms)).toLocaleTimeString(document.documentElement.lang || undefined) });
      case "request": return el("td", { text: text(entry.method) + " " + text(entry.path) });
      case "host": return el("td", { text: text(entry.host) });
      case "source_ip": return el("td", { text: text(entry.client_ip) });
      case "vhost": return el("td", { text: text(entry.vhost) });
      case "backend": return el("td", { text: text(entry.backend) });
      case "status": return el("td", { class: "num status-" + String(entry.status).charAt(0), text: text(entry.status) });
      case "duration": return el("td", { class: "num", text: core.format.duration(entry.duration_ms) });
      case "cache": return el("td", { text: text(entry.cache) + (entry.cache_reason ? " (" + entry.cache_reason + ")" : "") });
      case "outcome": return el("td", { text: text(entry.outcome) });
      case "transport": return el("td", { text: text(entry.transport) + (entry.http_version ? " " + entry.http_version : "") });
      case "websocket": return el("td", { text: entry.websocket_bootstrap
        ? text(entry.websocket_bootstrap) + " " + text(entry.websocket_phase) + (entry.websocket_error ? " " + entry.websocket_error : "")
        : "–" });
      case "upstream_error": return el("td", { text: text(entry.upstream_error) });
      default: return el("td", { text: "–" });
    }
  }

  function columns() {
    const prefs = core.preferences();
    const list = prefs && Array.isArray(prefs.live_log_columns) ? prefs.live_log_columns : ALL_COLUMNS;
    return list.filter((c) => ALL_COLUMNS.includes(c));
  }

  function matches(entry, needle) {
    if (!needle) return true;
    const hay = [entry.method, entry.host, entry.path, entry.backend, entry.client_ip, entry.vhost, entry.status]
      .map((v) => (v === null || v === undefined ? "" : String(v))).join(" ").toLowerCase();
    return hay.includes(needle);
  }

  // Only the newest rows that fit the window are in the document.
  function drawTable() {
    if (!ui) return;
    const el = core.el;
    const cols = columns();
    const needle = ui.filter.value.trim().toLowerCase();
    const shown = [];
    let total = 0;
    for (const entry of entries) {
      if (!matches(entry, needle)) continue;
      total += 1;
      if (shown.length < windowSize) shown.push(entry);
    }
    const main = cols.filter((c) => !DETAIL_COLUMNS.includes(c));
    const detail = cols.filter((c) => DETAIL_COLUMNS.includes(c));
    const head = el("tr", null, main.map((c) => el("th", { attrs: { scope: "col", "data-column": c }, i18n: COLUMN_KEYS[c],
      class: c === "status" || c === "duration" ? "num" : "" })));
    const mainRow = (entry) => el("tr", { class: detail.length ? "log-entry" : "" }, main.map((c) => {
      const td = cell(entry, c);
      td.setAttribute("data-column", c);
      if (WRAPPING_COLUMNS.includes(c)) td.classList.add("wrap");
      else if (td.textContent.length > 32) td.title = td.textContent;
      return td;
    }));
    // The detail line names each value, since its columns have no heading of their own; the
    // backend's error, when there is one, follows on the whole width.
    const detailItem = (entry, c) => el(c === "upstream_error" ? "div" : "span",
      { class: c === "upstream_error" ? "log-detail-error" : "log-detail-item", attrs: { "data-column": c } },
      el("span", { class: "log-detail-label", text: core.t(COLUMN_KEYS[c]) + ": " }),
      el("span", { class: "log-detail-value", text: cell(entry, c).textContent }));
    const detailRow = (entry) => el("tr", { class: "log-detail" }, el("td", { attrs: { colspan: String(Math.max(main.length, 1)) } },
      detail.filter((c) => c !== "upstream_error" || entry.upstream_error).map((c) => detailItem(entry, c))));
    const body = el("tbody", null, shown.map((entry) => (detail.length ? [mainRow(entry), detailRow(entry)] : mainRow(entry))));
    const table = el("table", { class: "data-table logs-table", id: "logs-table" },
      el("caption", { class: "sr-only", i18n: "logs.title" }), el("thead", null, head), body);
    ui.meta.textContent = core.t("logs.shown", { shown: shown.length, total: total, capacity: CAPACITY });
    ui.holder.removeAttribute("aria-busy");
    ui.holder.replaceChildren();
    if (entries.length === 0) {
      core.state(ui.holder, "empty", { textKey: "logs.empty", action: { labelKey: "common.refresh", run: loadHistory } });
      return;
    }
    // The scrolling box takes focus so that a keyboard can scroll it.
    ui.holder.appendChild(el("div", { class: "table-scroll", attrs: { tabindex: "0", role: "region", "aria-labelledby": "logs-title" } }, table));
  }

  function merge(list, replace) {
    if (!Array.isArray(list)) return false;
    if (replace) {
      entries = list.slice(0, CAPACITY);
      known = new Set(entries.map((e) => e.id));
      return true;
    }
    const fresh = list.filter((e) => e && !known.has(e.id));
    if (fresh.length === 0) return false;
    for (const e of fresh) known.add(e.id);
    entries = fresh.concat(entries);
    if (entries.length > CAPACITY) {
      for (const e of entries.slice(CAPACITY)) known.delete(e.id);
      entries = entries.slice(0, CAPACITY);
    }
    return true;
  }

  function loadHistory() {
    if (loading || !ui) return Promise.resolve();
    loading = true;
    if (entries.length === 0) core.state(ui.holder, "loading");
    return core.api("/api/logs?limit=4096").then((answer) => {
      loading = false;
      if (answer && typeof answer.window === "number" && answer.window > 0) windowSize = answer.window;
      merge(answer && answer.entries, true);
      loadedHistory = true;
      drawTable();
    }, (err) => {
      loading = false;
      if (err.dropped || !ui) return;
      core.state(ui.holder, "error", { err: err, retry: loadHistory });
    });
  }

  function exportEntries() {
    ui.exportButton.disabled = true;
    return core.api("/api/logs?limit=4096").then((answer) => {
      const list = answer && Array.isArray(answer.entries) ? answer.entries : [];
      const blob = new Blob([JSON.stringify(list, null, 2) + "\n"], { type: "application/json" });
      const url = URL.createObjectURL(blob);
      const stamp = new Date().toISOString().replace(/[:.]/g, "-");
      const link = core.el("a", { attrs: { href: url, download: "zelgate-logs-" + stamp + ".json" }, hidden: true });
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      core.toast(core.t("logs.exported", { count: list.length }), "info");
    }, (err) => core.error(err)).then(() => { ui.exportButton.disabled = false; });
  }

  function columnsDialog() {
    const el = core.el;
    const chosen = columns();
    const boxes = ALL_COLUMNS.map((c) => el("input", { type: "checkbox", checked: chosen.includes(c), value: c }));
    const list = el("div", { class: "logs-columns" }, boxes.map((box, i) => core.field(COLUMN_KEYS[ALL_COLUMNS[i]], box)));
    const dialog = core.dialog({
      titleKey: "logs.columns_title",
      body: [el("p", { class: "hint", i18n: "logs.columns_hint" }), list],
      buttons: [
        { labelKey: "common.cancel", kind: "secondary" },
        { labelKey: "common.save", run: () => {
          const picked = boxes.filter((b) => b.checked).map((b) => b.value);
          const ordered = chosen.filter((c) => picked.includes(c)).concat(picked.filter((c) => !chosen.includes(c)));
          if (ordered.length === 0) { core.toast(core.t("logs.columns_none"), "error"); return Promise.resolve(true); }
          return window.zelGatePreferences.setColumns(ordered).then((ok) => !ok);
        } },
      ],
      onClose: () => { dialog.element.remove(); },
    });
    dialog.open();
  }

  // ---- the access-log sinks form ----
  function pairsText(object) {
    return Object.entries(object || {}).map(([k, v]) => k + " = " + v).join("\n");
  }
  function readPairs(value, labelKey) {
    const out = {};
    const lines = value.split("\n");
    for (let i = 0; i < lines.length; i += 1) {
      const line = lines[i].trim();
      if (!line) continue;
      const at = line.indexOf("=");
      const key = at > 0 ? line.slice(0, at).trim() : "";
      if (!key) throw new Error(core.t("logging.invalid_line", { field: core.t(labelKey), line: i + 1 }));
      out[key] = line.slice(at + 1).trim();
    }
    return out;
  }

  function buildForm() {
    const el = core.el;
    const f = {
      fileEnabled: el("input", { type: "checkbox", id: "logging-file-enabled" }),
      filePath: el("input", { id: "logging-file-path", attrs: { spellcheck: "false" } }),
      perVhost: el("input", { type: "checkbox", id: "logging-file-per-vhost" }),
      directory: el("input", { id: "logging-file-directory", attrs: { spellcheck: "false" } }),
      logstashEnabled: el("input", { type: "checkbox", id: "logging-logstash-enabled" }),
      logstashAddress: el("input", { id: "logging-logstash-address", attrs: { spellcheck: "false" } }),
      lokiEnabled: el("input", { type: "checkbox", id: "logging-loki-enabled" }),
      lokiUrl: el("input", { id: "logging-loki-url", type: "url", attrs: { spellcheck: "false" } }),
      lokiToken: el("input", { id: "logging-loki-token-env", attrs: { spellcheck: "false" } }),
      lokiLabels: el("textarea", { id: "logging-loki-labels", attrs: { rows: "3", spellcheck: "false" } }),
      fields: el("textarea", { id: "logging-format-fields", attrs: { rows: "3", spellcheck: "false" } }),
      staticFields: el("textarea", { id: "logging-format-static", attrs: { rows: "3", spellcheck: "false" } }),
      sinks: el("p", { class: "logs-meta", id: "logging-sink-counters" }),
      save: el("button", { type: "submit", i18n: "common.save" }),
    };
    const form = el("form", { id: "logging-form", class: "section-card", attrs: { "aria-labelledby": "logging-sinks-title" } },
      el("h3", { id: "logging-sinks-title", i18n: "logging.sinks_title" }),
      el("fieldset", null, el("legend", { i18n: "logging.file" }),
        core.field("logging.enabled", f.fileEnabled),
        el("div", { class: "form-grid" }, core.field("logging.file_path", f.filePath),
          core.field("logging.file_directory", f.directory, "logging.file_directory_hint")),
        core.field("logging.per_vhost", f.perVhost)),
      el("fieldset", null, el("legend", { i18n: "logging.logstash" }),
        core.field("logging.enabled", f.logstashEnabled),
        core.field("logging.logstash_address", f.logstashAddress, "logging.logstash_address_hint")),
      el("fieldset", null, el("legend", { i18n: "logging.loki" }),
        core.field("logging.enabled", f.lokiEnabled),
        el("div", { class: "form-grid" }, core.field("logging.loki_url", f.lokiUrl),
          core.field("logging.loki_token_env", f.lokiToken, "logging.loki_token_env_hint")),
        core.field("logging.loki_labels", f.lokiLabels, "logging.pairs_hint")),
      el("fieldset", null, el("legend", { i18n: "logging.format" }),
        core.field("logging.format_fields", f.fields, "logging.format_fields_hint"),
        core.field("logging.format_static", f.staticFields, "logging.pairs_hint")),
      f.sinks,
      el("div", { class: "form-actions" }, f.save));
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      saveForm();
    });
    f.form = form;
    return f;
  }

  function fillForm() {
    if (!ui) return;
    const env = core.envelope();
    const logging = env && env.config && env.config.logging ? env.config.logging : null;
    const f = ui.form;
    if (!logging) return;
    const file = logging.file || {};
    const logstash = logging.logstash || {};
    const loki = logging.loki || {};
    const fmt = logging.format || {};
    f.fileEnabled.checked = Boolean(file.enabled);
    f.filePath.value = file.path || "";
    f.perVhost.checked = Boolean(file.per_vhost);
    f.directory.value = file.directory || "";
    f.logstashEnabled.checked = Boolean(logstash.enabled);
    f.logstashAddress.value = logstash.address || "";
    f.lokiEnabled.checked = Boolean(loki.enabled);
    f.lokiUrl.value = loki.url || "";
    f.lokiToken.value = loki.bearer_token_env || "";
    f.lokiLabels.value = pairsText(loki.labels);
    f.fields.value = pairsText(fmt.fields);
    f.staticFields.value = pairsText(fmt.static_fields);
  }

  function saveForm() {
    const config = core.copyConfig();
    if (!config) return Promise.resolve(false);
    const f = ui.form;
    const value = config.logging || {};
    let labels;
    let fields;
    let statics;
    try {
      labels = readPairs(f.lokiLabels.value, "logging.loki_labels");
      fields = readPairs(f.fields.value, "logging.format_fields");
      statics = readPairs(f.staticFields.value, "logging.format_static");
    } catch (err) {
      core.toast(err.message, "error");
      return Promise.resolve(false);
    }
    value.file = Object.assign({}, value.file, { enabled: f.fileEnabled.checked, path: f.filePath.value.trim(),
      per_vhost: f.perVhost.checked, directory: f.directory.value.trim() });
    value.logstash = Object.assign({}, value.logstash, { enabled: f.logstashEnabled.checked, address: f.logstashAddress.value.trim() });
    const token = f.lokiToken.value.trim();
    value.loki = Object.assign({}, value.loki, { enabled: f.lokiEnabled.checked, url: f.lokiUrl.value.trim(),
      bearer_token_env: token === "" ? null : token, labels: labels });
    value.format = Object.assign({}, value.format, { fields: fields, static_fields: statics });
    f.save.disabled = true;
    return core.save("logging", value).then((ok) => { f.save.disabled = false; return ok; });
  }

  function drawSinks(status) {
    if (!ui || !status || !status.logging || !status.logging.sinks) return;
    const s = status.logging.sinks;
    ui.form.sinks.textContent = core.t("logging.sink_counters", { sent: core.format.number(s.sent),
      errors: core.format.number(s.errors), dropped: core.format.number(s.queue_dropped), capacity: core.format.number(s.queue_capacity) });
  }

  return {
    init(c) {
      core = c;
      const el = core.el;
      const body = document.getElementById("panel-logging-body");
      const form = buildForm();
      const filter = el("input", { id: "logs-filter", type: "search", i18nPlaceholder: "logs.filter_placeholder" });
      filter.addEventListener("input", () => drawTable());
      const exportButton = el("button", { type: "button", class: "secondary", id: "logs-export", i18n: "logs.export",
        on: { click: () => exportEntries() } });
      const columnsButton = el("button", { type: "button", class: "secondary", id: "logs-columns", i18n: "logs.columns",
        on: { click: () => columnsDialog() } });
      const holder = el("div", { id: "logs-view", class: "logs-view" });
      const meta = el("p", { class: "logs-meta", id: "logs-meta", attrs: { "aria-live": "off" } });
      const view = el("section", { class: "section-card", attrs: { "aria-labelledby": "logs-title" } },
        el("h3", { id: "logs-title", i18n: "logs.title" }),
        el("div", { class: "logs-toolbar" }, core.field("logs.filter", filter), columnsButton, exportButton),
        meta, holder);
      body.appendChild(view);
      body.appendChild(form.form);
      ui = { form: form, filter: filter, holder: holder, meta: meta, exportButton: exportButton };
    },
    render() { fillForm(); },
    reset() {
      entries = [];
      known = new Set();
      loadedHistory = false;
      if (!ui) return;
      ui.holder.replaceChildren();
      ui.meta.textContent = "";
      ui.filter.value = "";
      ui.form.sinks.textContent = "";
    },
    show() {
      if (!loadedHistory) loadHistory(); else drawTable();
    },
    onStatus(status) { drawSinks(status); },
    onLogs(logs) {
      if (!logs) return;
      if (typeof logs.window === "number" && logs.window > 0) windowSize = logs.window;
      const changed = merge(logs.entries, false);
      if (changed && core.shown("logging")) drawTable();
    },
    onPreferences() { if (core && core.shown("logging")) drawTable(); },
  };
})();


// ACL profiles: reusable IP and country access rules that vhosts and Docker services refer to.
window.zelGateAclProfiles = (function () {
  "use strict";
  let core = null;
  let editor = null;

  function newProfile() {
    return { id: "", name: "", acl: { default: "deny", rules: [] }, country_access: { mode: "off", countries: [] } };
  }

  function form(profile) {
    const I = window.zelGateIntegrations;
    const id = I.input("acl.id", profile.id, { required: true, hintKey: "acl.idHint" });
    const name = I.input("acl.name", profile.name);
    const acl = I.aclEditor(profile.acl, { optional: true });
    const countries = I.countryAccessEditor(profile.country_access);
    return {
      element: core.el("div", { class: "editor-fields" },
        core.el("div", { class: "form-grid" }, id.element, name.element), acl.element, countries.element),
      read() {
        const out = Object.assign({}, profile);
        out.id = I.requiredText(id.input, "acl.id");
        if (!/^[A-Za-z0-9_-]{1,64}$/.test(out.id)) throw I.invalid("integrations.invalidId");
        // A profile needs a display name; the id serves when none is given.
        out.name = name.input.value.trim() || out.id;
        out.acl = acl.value();
        out.country_access = countries.value();
        return out;
      },
    };
  }

  // Where a profile is used, so that the administrator sees what a change or a removal touches.
  function users(profileId) {
    const envelope = core.envelope();
    if (!envelope) return "";
    const config = envelope.config;
    const names = (config.vhosts || []).filter((v) => v.acl_profile_id === profileId).map((v) => v.id);
    for (const agent of (config.docker_agents && config.docker_agents.agents) || []) {
      if (agent.acl_profile_id === profileId) names.push(agent.id);
      for (const a of agent.assignments || []) if (a.acl_profile_id === profileId) names.push(agent.id + "/" + a.service_key);
    }
    return names.join(", ");
  }

  function summary(profile) {
    const parts = [];
    if (profile.acl) {
      const count = (profile.acl.rules || []).length;
      parts.push(profile.acl.default === "allow" ? core.t("acl.rulesAllowOthers", { count }) : core.t("acl.rulesDenyOthers", { count }));
    }
    const access = profile.country_access || { mode: "off" };
    const countries = (access.countries || []).join(", ");
    if (access.mode === "block") parts.push(core.t("acl.countriesBlocked", { countries }));
    if (access.mode === "allow") parts.push(core.t("acl.countriesAllowed", { countries }));
    return parts.length ? parts.join(" · ") : core.t("acl.noRules");
  }

  // The shared controls come from integrations.js, which loads (and is initialised) after this
  // file: the editor is built on first use.
  function ensure() {
    if (!editor) {
      editor = window.zelGateIntegrations.listEditor({
        container: document.getElementById("panel-acl-profiles-body"),
        section: "acl-profiles",
        list: (config) => config.acl_profiles,
        titleKey: "acl.title",
        emptyKey: "acl.empty",
        addKey: "acl.add",
        dialogTitleKey: "acl.dialogTitle",
        name: (profile) => profile.id,
        create: newProfile,
        form,
        columns: [
          { headKey: "acl.id", cell: (p) => core.el("span", { class: "mono", text: p.id }) },
          { headKey: "acl.name", cell: (p) => p.name || "" },
          { headKey: "acl.rules", cell: summary },
          { headKey: "acl.usedBy", cell: (p) => users(p.id) },
        ],
      });
    }
    return editor;
  }

  return {
    init(c) { core = c; },
    render() { ensure().render(); },
    reset() { if (editor) editor.reset(); },
  };
})();
