// The panel core: start-up, navigation, sign-in state, API calls, saving and live updates, the
// view preferences, the overview dashboard and the tunnel dialog. The other scripts reach all of it
// through the `core` object handed to their init().
window.zelGatePreferences = (function () {
  "use strict";

  const CHANNEL = "zelgate-admin-session";
  const THEMES = ["dark", "light"];
  const DENSITIES = ["compact", "dense", "comfortable"];
  const LOG_COLUMNS = ["time", "request", "host", "source_ip", "vhost", "backend", "status", "duration", "cache",
    "outcome", "transport", "websocket", "upstream_error"];
  const SETTINGS_TABS = ["listeners", "docker-agents", "response", "cache", "transform", "headers", "forwarding",
    "pages", "prometheus", "administration", "tls-policy", "manual-config", "security"];

  // Panel name → address; the module global that owns it (overview is this script's own).
  const PANELS = [
    { name: "overview", path: "/overview" },
    { name: "vhosts", path: "/vhosts", module: "zelGateVhosts" },
    { name: "docker-vhosts", path: "/docker-vhosts", module: "zelGateDocker" },
    { name: "redirects", path: "/redirects", module: "zelGateRedirects" },
    { name: "notfound", path: "/404-hosts", module: "zelGateNotFound" },
    { name: "streams", path: "/streams", module: "zelGateStreams" },
    { name: "acl-profiles", path: "/acl-profiles", module: "zelGateAclProfiles" },
    { name: "tls", path: "/tls", module: "zelGateAcme" },
    { name: "cache", path: "/cache", module: "zelGateCachePanel" },
    { name: "transform", path: "/transform", module: "zelGateTransformPanel" },
    { name: "logging", path: "/logging", module: "zelGateLogs" },
    { name: "settings", path: "/settings", module: "zelGateSettings" },
  ];
  // Every module global, in the order of the scripts.
  const MODULE_GLOBALS = ["zelGatePreferences", "zelGatePages", "zelGateLogs", "zelGateAclProfiles",
    "zelGateIntegrations", "zelGateVhosts", "zelGateDocker", "zelGateStreams", "zelGateRedirects",
    "zelGateNotFound", "zelGateCachePanel", "zelGateTransformPanel", "zelGateAcme", "zelGateCertificates",
    "zelGateSettings"];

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

  const SVG_NS = "http://www.w3.org/2000/svg";
  const HISTORY_MS = 5 * 60 * 1000;
  const MAX_SAMPLES = 150;
  const POLL_MS = 5000;
  const REOPEN_MS = 60000;

  // ---- client state ----
  const state = {
    epoch: 0,
    signedIn: false,
    setupRequired: false,
    csrf: "",
    session: null,
    envelope: null,
    preferences: null,
    status: null,
    certificates: [],
    panel: null,
    saving: false,
    bundle: null,
    packs: {},
    language: null,
    live: false,
    stream: null,
    reopenTimer: null,
    dialogs: new Set(),
  };

  function $(id) { return document.getElementById(id); }
  function has(object, key) { return object !== null && typeof object === "object" && Object.prototype.hasOwnProperty.call(object, key); }

  // ---- storage (every access tolerates a storage that refuses) ----
  function stored(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function store(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* storage refused */ }
  }

  // ---- translation ----
  function packText(id, key) {
    const pack = state.packs[id];
    return pack && has(pack.translations, key) ? pack.translations[key] : null;
  }
  function hasText(key) {
    return packText(state.language, key) !== null || (state.bundle && packText(state.bundle.default, key) !== null);
  }
  function t(key, vars) {
    let text = packText(state.language, key);
    if (text === null && state.bundle) text = packText(state.bundle.default, key);
    if (text === null) text = String(key);
    if (vars) {
      text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => (has(vars, name) ? String(vars[name]) : whole));
    }
    return text;
  }
  function each(root, selector, fn) {
    if (root.matches && root.matches(selector)) fn(root);
    root.querySelectorAll(selector).forEach(fn);
  }
  function translate(root) {
    const base = root || document;
    const scope = base === document ? document.documentElement : base;
    each(scope, "[data-i18n]", (node) => { node.textContent = t(node.getAttribute("data-i18n")); });
    each(scope, "[data-i18n-placeholder]", (node) => {
      node.setAttribute("placeholder", t(node.getAttribute("data-i18n-placeholder")));
    });
    each(scope, "[data-i18n-aria]", (node) => { node.setAttribute("aria-label", t(node.getAttribute("data-i18n-aria"))); });
  }

  function normalizeTag(tag) { return String(tag || "").replace(/_/g, "-").toLowerCase(); }
  function languagePart(tag) { return normalizeTag(tag).split("-")[0]; }

  function chooseLanguage(bundle) {
    const wanted = stored("zg-language");
    if (wanted && state.packs[wanted]) return wanted;
    const preferred = (navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language])
      .filter(Boolean);
    const packs = bundle.languages;
    for (const tag of preferred) {
      const norm = normalizeTag(tag);
      const exact = packs.find((pack) => normalizeTag(pack.id) === norm || normalizeTag(pack.meta && pack.meta.locale) === norm);
      if (exact) return exact.id;
      const part = languagePart(tag);
      const partial = packs.find((pack) => languagePart(pack.meta && pack.meta.locale) === part);
      if (partial) return partial.id;
    }
    return bundle.default;
  }

  function readBundle(data) {
    if (!data || !Array.isArray(data.languages) || data.languages.length === 0) throw codeError("i18n.invalid_bundle");
    const packs = {};
    for (const pack of data.languages) {
      if (!pack || typeof pack.id !== "string" || !pack.translations || typeof pack.translations !== "object") {
        throw codeError("i18n.invalid_bundle");
      }
      packs[pack.id] = pack;
    }
    if (!has(packs, data.default)) throw codeError("i18n.missing_fallback");
    return packs;
  }

  function applyLanguage(id) {
    if (!state.packs[id]) return;
    state.language = id;
    const meta = state.packs[id].meta || {};
    document.documentElement.lang = meta.locale || "en";
    document.documentElement.dir = meta.direction === "rtl" ? "rtl" : "ltr";
    translate(document);
    const select = $("language-select");
    if (select) select.value = id;
    overview.relabel();
    renderHeader();
  }

  function codeError(code) {
    const err = new Error(code);
    err.code = code;
    return err;
  }

  // ---- DOM helpers ----
  const PROPERTIES = ["type", "value", "checked", "disabled", "hidden", "htmlFor", "name"];
  function append(node, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) { child.forEach((c) => append(node, c)); return; }
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    const p = props || {};
    if (p.class) node.className = p.class;
    if (p.id) node.id = p.id;
    if (p.attrs) {
      for (const [name, value] of Object.entries(p.attrs)) {
        if (value !== null && value !== undefined && value !== false) node.setAttribute(name, value === true ? "" : String(value));
      }
    }
    for (const name of PROPERTIES) if (has(p, name) && p[name] !== undefined) node[name] = p[name];
    if (has(p, "text") && p.text !== null && p.text !== undefined) node.textContent = String(p.text);
    if (p.i18n) { node.setAttribute("data-i18n", p.i18n); node.textContent = t(p.i18n); }
    if (p.i18nPlaceholder) {
      node.setAttribute("data-i18n-placeholder", p.i18nPlaceholder);
      node.setAttribute("placeholder", t(p.i18nPlaceholder));
    }
    if (p.i18nAria) { node.setAttribute("data-i18n-aria", p.i18nAria); node.setAttribute("aria-label", t(p.i18nAria)); }
    if (p.on) for (const [event, fn] of Object.entries(p.on)) node.addEventListener(event, fn);
    append(node, children);
    return node;
  }
  function svg(tag, attrs, ...children) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value !== null && value !== undefined) node.setAttribute(name, String(value));
    }
    append(node, children);
    return node;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

  let uniqueCounter = 0;
  function uniqueId(prefix) { uniqueCounter += 1; return (prefix || "zg") + "-" + uniqueCounter; }

  function field(labelKey, control, hintKey) {
    if (!control.id) control.id = uniqueId("field");
    const check = control.tagName === "INPUT" && (control.type === "checkbox" || control.type === "radio");
    const label = el("label", { htmlFor: control.id, i18n: labelKey });
    const row = el("div", { class: check ? "field field-check" : "field" });
    if (check) append(row, [control, label]); else append(row, [label, control]);
    if (hintKey) {
      const hint = el("p", { class: "hint", id: control.id + "-hint", i18n: hintKey });
      const described = control.getAttribute("aria-describedby");
      control.setAttribute("aria-describedby", described ? described + " " + hint.id : hint.id);
      row.appendChild(hint);
    }
    return row;
  }

  // ---- formatting ----
  function locale() {
    const pack = state.packs[state.language];
    return (pack && pack.meta && pack.meta.locale) || "en-US";
  }
  function numberText(n, options) {
    if (n === null || n === undefined || Number.isNaN(Number(n))) return "–";
    try { return new Intl.NumberFormat(locale(), options).format(Number(n)); } catch (e) { return String(n); }
  }
  const format = {
    number(n) { return numberText(n, { maximumFractionDigits: 2 }); },
    bytes(n) {
      if (n === null || n === undefined || Number.isNaN(Number(n))) return "–";
      const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
      let value = Math.abs(Number(n));
      let unit = 0;
      while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
      const sign = Number(n) < 0 ? "-" : "";
      return sign + numberText(value, { maximumFractionDigits: unit === 0 ? 0 : 1 }) + " " + units[unit];
    },
    percent(ratio) {
      if (ratio === null || ratio === undefined || Number.isNaN(Number(ratio))) return "–";
      return numberText(ratio, { style: "percent", maximumFractionDigits: 1 });
    },
    time(unixSeconds) {
      if (unixSeconds === null || unixSeconds === undefined) return "–";
      const date = new Date(Number(unixSeconds) * 1000);
      if (Number.isNaN(date.getTime())) return "–";
      try { return date.toLocaleString(locale()); } catch (e) { return date.toISOString(); }
    },
    duration(ms) {
      if (ms === null || ms === undefined || Number.isNaN(Number(ms))) return "–";
      const value = Number(ms);
      if (value < 1000) return numberText(value, { maximumFractionDigits: 1 }) + " ms";
      if (value < 60000) return numberText(value / 1000, { maximumFractionDigits: 1 }) + " s";
      const minutes = Math.floor(value / 60000);
      if (minutes < 60) return minutes + " min " + Math.floor((value % 60000) / 1000) + " s";
      const hours = Math.floor(minutes / 60);
      if (hours < 48) return hours + " h " + (minutes % 60) + " min";
      return Math.floor(hours / 24) + " d " + (hours % 24) + " h";
    },
  };

  // ---- notices ----
  function toast(text, kind) {
    const error = kind === "error";
    const region = $(error ? "alerts" : "toasts");
    if (!region) return;
    const note = el("div", { class: error ? "toast toast-error" : "toast toast-info" },
      el("span", { class: "toast-icon", attrs: { "aria-hidden": "true" }, text: error ? "!" : "i" }),
      el("span", { class: "toast-text", text: String(text) }));
    region.appendChild(note);
    while (region.children.length > 5) region.removeChild(region.firstChild);
    setTimeout(() => { if (note.parentNode) note.parentNode.removeChild(note); }, error ? 10000 : 4000);
  }
  function showError(err) {
    if (!err || err.dropped) return;
    toast(err.message || String(err), "error");
  }

  // ---- the request wrapper ----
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

  function api(path, options) {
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
        lock(false);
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

  // ---- envelope and saving ----
  function copyConfig() {
    return state.envelope ? JSON.parse(JSON.stringify(state.envelope.config)) : null;
  }
  function envelope() { return state.envelope; }

  function save(section, value) {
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

  function reloadCertificates() {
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

  // ---- timers ----
  const timers = [];
  function every(periodMs, condition, task) {
    const timer = { running: false, id: 0 };
    timer.id = setInterval(() => {
      if (timer.running || document.hidden || !state.signedIn) return;
      let wanted = false;
      try { wanted = condition(); } catch (e) { wanted = false; }
      if (!wanted) return;
      timer.running = true;
      Promise.resolve().then(task).catch(() => {}).then(() => { timer.running = false; });
    }, periodMs);
    timers.push(timer);
    return { stop() { clearInterval(timer.id); } };
  }

  // ---- dialogs ----
  function dialog(spec) {
    const titleId = uniqueId("dialog-title");
    const body = el("div", { class: "dialog-body" });
    append(body, spec.body || null);
    const footer = el("div", { class: "dialog-buttons" });
    const node = el("dialog", { class: "dialog", attrs: { "aria-labelledby": titleId } },
      el("div", { class: "dialog-head" },
        el("h2", { id: titleId, i18n: spec.titleKey }),
        el("button", { type: "button", class: "icon-button", i18nAria: "common.close", text: "×",
          on: { click: () => handle.close() } })),
      body, footer);
    let opener = null;
    const handle = {
      element: node,
      body: body,
      open() {
        if (node.open) return;
        opener = document.activeElement;
        if (!node.parentNode) document.body.appendChild(node);
        state.dialogs.add(handle);
        node.showModal();
      },
      close() { if (node.open) node.close(); },
    };
    for (const button of spec.buttons || []) {
      footer.appendChild(el("button", {
        type: "button", class: button.kind === "danger" ? "danger" : (button.kind === "secondary" ? "secondary" : ""),
        i18n: button.labelKey,
        // A button closes the dialog after its run, unless run answers true (or a Promise of true)
        // or the button says close: false.
        on: { click: () => {
          Promise.resolve(button.run ? button.run(handle) : undefined).then((keepOpen) => {
            if (button.close !== false && keepOpen !== true) handle.close();
          }, (err) => showError(err));
        } },
      }));
    }
    node.addEventListener("close", () => {
      state.dialogs.delete(handle);
      if (spec.onClose) spec.onClose();
      if (opener && document.contains(opener) && typeof opener.focus === "function") opener.focus();
      opener = null;
    });
    return handle;
  }
  function confirmText(text) {
    return new Promise((resolve) => {
      let answer = false;
      const box = dialog({
        titleKey: "common.confirm_title",
        body: el("p", { text: text }),
        buttons: [
          { labelKey: "common.cancel", kind: "secondary", run: () => { answer = false; } },
          { labelKey: "common.ok", run: () => { answer = true; } },
        ],
        onClose: () => { resolve(answer); if (box.element.parentNode) box.element.parentNode.removeChild(box.element); },
      });
      box.open();
    });
  }
  function closeDialogs() {
    for (const handle of Array.from(state.dialogs)) handle.close();
    document.querySelectorAll("dialog[open]").forEach((node) => node.close());
  }

  // ---- view states ----
  function isUnavailable(err) { return Boolean(err && err.status === 404 && err.code === "not_found"); }
  function viewState(container, kind, opts) {
    const o = opts || {};
    clear(container);
    container.removeAttribute("aria-busy");
    if (kind === "loading") {
      container.setAttribute("aria-busy", "true");
      container.appendChild(el("p", { class: "view-state view-loading", i18n: "common.loading" }));
    } else if (kind === "empty") {
      const box = el("div", { class: "view-state view-empty" }, el("p", { i18n: o.textKey || "common.empty" }));
      if (o.action) box.appendChild(el("button", { type: "button", i18n: o.action.labelKey, on: { click: o.action.run } }));
      container.appendChild(box);
    } else if (kind === "error") {
      const err = o.err;
      if (isUnavailable(err)) { viewState(container, "unavailable"); return; }
      const box = el("div", { class: "view-state view-error", attrs: { role: "alert" } },
        el("span", { class: "state-icon", attrs: { "aria-hidden": "true" }, text: "!" }),
        el("span", { text: err && err.message ? err.message : t("common.failed") }));
      if (o.retry) box.appendChild(el("button", { type: "button", class: "secondary", i18n: "common.retry", on: { click: o.retry } }));
      container.appendChild(box);
    } else if (kind === "unavailable") {
      container.appendChild(el("p", { class: "view-state view-unavailable", i18n: "common.unavailable" }));
    }
  }

  // ---- charts ----
  const CHART_W = 600;
  const CHART_H = 160;
  const PAD = 4;
  function niceMax(value) {
    if (!(value > 0)) return 1;
    const power = Math.pow(10, Math.floor(Math.log10(value)));
    for (const step of [1, 2, 2.5, 5, 10]) if (value <= step * power) return step * power;
    return 10 * power;
  }
  function valueText(value, unit) {
    if (value === null || value === undefined) return "–";
    if (unit === "bytes") return format.bytes(value);
    if (unit === "bytes/s") return format.bytes(value) + "/s";
    if (unit === "%") return format.number(value) + " %";
    if (unit === "ratio") return format.percent(value);
    return format.number(value) + (unit ? " " + unit : "");
  }
  function lineChart(spec) {
    const series = spec.series || [];
    let from = Infinity;
    let to = -Infinity;
    let top = 0;
    for (const s of series) {
      for (const [time, value] of s.points) {
        from = Math.min(from, time);
        to = Math.max(to, time);
        if (value !== null && value !== undefined && Number.isFinite(value)) top = Math.max(top, value);
      }
    }
    if (spec.from !== undefined) from = spec.from;
    if (spec.to !== undefined) to = spec.to;
    const max = spec.max !== undefined ? spec.max : niceMax(top);
    const span = to > from ? to - from : 1;
    const x = (time) => PAD + ((time - from) / span) * (CHART_W - 2 * PAD);
    const y = (value) => CHART_H - PAD - (Math.min(value, max) / max) * (CHART_H - 2 * PAD);
    const picture = svg("svg", { viewBox: "0 0 " + CHART_W + " " + CHART_H, class: "chart-svg", "aria-hidden": "true",
      focusable: "false", preserveAspectRatio: "none" });
    for (let i = 0; i <= 4; i += 1) {
      const gy = PAD + (i * (CHART_H - 2 * PAD)) / 4;
      picture.appendChild(svg("line", { x1: 0, x2: CHART_W, y1: gy, y2: gy, class: "chart-grid" }));
    }
    const legend = el("ul", { class: "chart-legend" });
    const summary = [];
    series.forEach((s, index) => {
      let d = "";
      let pen = false;
      for (const [time, value] of s.points) {
        if (value === null || value === undefined || !Number.isFinite(value)) { pen = false; continue; }
        d += (pen ? " L" : " M") + x(time).toFixed(1) + " " + y(value).toFixed(1);
        pen = true;
      }
      if (d) picture.appendChild(svg("path", { d: d.trim(), class: "chart-line chart-series-" + (index % 4) }));
      const values = s.points.map((p) => p[1]).filter((v) => v !== null && v !== undefined && Number.isFinite(v));
      const latest = values.length ? values[values.length - 1] : null;
      const peak = values.length ? Math.max(...values) : null;
      legend.appendChild(el("li", { class: "chart-key chart-series-" + (index % 4) },
        el("span", { class: "chart-swatch", attrs: { "aria-hidden": "true" } }),
        el("span", { text: s.label + ": " + valueText(latest, spec.unit) })));
      summary.push(t("app.chart.series", { label: s.label, latest: valueText(latest, spec.unit), peak: valueText(peak, spec.unit),
        count: values.length }));
    });
    const empty = series.every((s) => s.points.every((p) => p[1] === null || p[1] === undefined));
    const figure = el("figure", { class: "chart" },
      el("figcaption", { class: "chart-title" }, el("span", { text: spec.title }),
        el("span", { class: "chart-scale", text: t("app.chart.scale", { max: valueText(max, spec.unit) }) })),
      picture, legend,
      el("p", { class: "sr-only", text: empty ? t("app.chart.no_data", { title: spec.title })
        : t("app.chart.summary", { title: spec.title, series: summary.join("; ") }) }));
    return figure;
  }
  function barChart(spec) {
    const items = spec.items || [];
    const max = niceMax(Math.max(0, ...items.map((i) => Number(i.value) || 0)));
    const list = el("ul", { class: "bar-list" });
    for (const item of items) {
      const ratio = max > 0 ? Math.max(0, Number(item.value) || 0) / max : 0;
      const picture = svg("svg", { viewBox: "0 0 100 10", class: "bar-svg", "aria-hidden": "true", focusable: "false",
        preserveAspectRatio: "none" },
      svg("rect", { x: 0, y: 0, width: 100, height: 10, class: "bar-track" }),
      svg("rect", { x: 0, y: 0, width: (ratio * 100).toFixed(2), height: 10, class: "bar-fill" }));
      list.appendChild(el("li", { class: "bar-item" },
        el("span", { class: "bar-label", text: item.label }), picture,
        el("span", { class: "bar-value", text: valueText(item.value, spec.unit) })));
    }
    const figure = el("figure", { class: "chart bar-chart" }, el("figcaption", { class: "chart-title", text: spec.title }));
    if (items.length === 0) figure.appendChild(el("p", { class: "view-state", i18n: spec.emptyKey || "common.empty" }));
    else figure.appendChild(list);
    return figure;
  }

  // ---- navigation ----
  function panelByName(name) { return PANELS.find((p) => p.name === name) || null; }
  function moduleOf(panel) {
    if (panel === "overview") return overview;
    const entry = panelByName(panel);
    return entry && entry.module ? window[entry.module] || null : null;
  }
  function route(pathname, search) {
    const params = new URLSearchParams(search || "");
    if (pathname === "/configuration") return { panel: "settings", params: new URLSearchParams("tab=manual-config"), rewrite: true };
    const entry = PANELS.find((p) => p.path === pathname);
    if (entry) return { panel: entry.name, params: params, rewrite: false };
    return { panel: "overview", params: params, rewrite: pathname !== "/" && pathname !== "/overview" };
  }
  function addressOf(panel, params) {
    const entry = panelByName(panel) || PANELS[0];
    let address = entry.path;
    if (panel === "settings" && params) {
      const tab = params.get("tab");
      if (tab) address += "?tab=" + encodeURIComponent(tab);
    }
    return address;
  }
  function toParams(params) {
    if (params instanceof URLSearchParams) return params;
    if (typeof params === "string") return new URLSearchParams(params);
    const out = new URLSearchParams();
    for (const [key, value] of Object.entries(params || {})) if (value !== undefined && value !== null) out.set(key, value);
    return out;
  }
  function callModule(mod, method, ...args) {
    if (!mod || typeof mod[method] !== "function") return undefined;
    try {
      return mod[method](...args);
    } catch (err) {
      console.error(err);
      return undefined;
    }
  }
  function showPanel(panel, params) {
    const previous = state.panel;
    if (previous && previous !== panel) callModule(moduleOf(previous), "hide");
    state.panel = panel;
    document.querySelectorAll("section.panel").forEach((section) => { section.hidden = section.dataset.panel !== panel; });
    document.querySelectorAll("button.nav-item").forEach((button) => {
      if (button.dataset.panel === panel) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    });
    const title = $("panel-" + panel + "-title");
    document.title = (title ? title.textContent + " · " : "") + "ZelGate";
    callModule(moduleOf(panel), "show", params);
  }
  function go(panel, params) {
    let name = panel;
    let p = toParams(params);
    if (panel === "security") { name = "settings"; p = new URLSearchParams("tab=security"); }
    if (!panelByName(name)) name = "overview";
    const address = addressOf(name, p);
    if (location.pathname + location.search !== address) history.pushState({ panel: name }, "", address);
    if (state.signedIn) showPanel(name, p);
  }
  function currentAddress() {
    const r = route(location.pathname, location.search);
    return addressOf(r.panel, r.params);
  }
  function showFromLocation() {
    const r = route(location.pathname, location.search);
    if (r.rewrite) history.replaceState({ panel: r.panel }, "", addressOf(r.panel, r.params));
    showPanel(r.panel, r.params);
  }

  // ---- modules ----
  function modules() {
    return MODULE_GLOBALS.map((name) => window[name]).filter((mod) => mod && typeof mod === "object");
  }
  function renderAll() {
    callModule(overview, "render");
    for (const mod of modules()) callModule(mod, "render");
  }
  function resetAll() {
    callModule(overview, "reset");
    for (const mod of modules()) callModule(mod, "reset");
  }

  // ---- header: session, language, theme, density, sign-out ----
  function renderHeader() {
    const info = $("session-info");
    if (!info) return;
    clear(info);
    if (!state.signedIn || !state.session) return;
    append(info, [
      el("span", { class: "session-user", text: t("app.signed_in_as", { user: state.session.username }) }),
      el("button", { type: "button", class: "secondary", id: "sign-out", i18n: "app.sign_out", on: { click: signOut } }),
    ]);
  }
  function buildControls() {
    const bar = document.querySelector(".top-bar");
    if (!bar || $("view-controls")) return;
    const language = el("select", { id: "language-select", on: { change: (e) => {
      store("zg-language", e.target.value);
      applyLanguage(e.target.value);
    } } });
    for (const pack of (state.bundle ? state.bundle.languages : [])) {
      language.appendChild(el("option", { value: pack.id, text: (pack.meta && pack.meta.native_name) || pack.id,
        attrs: { lang: pack.meta && pack.meta.locale } }));
    }
    language.value = state.language;
    const theme = el("select", { id: "theme-select", on: { change: (e) => preferences.setTheme(e.target.value) } },
      el("option", { value: "dark", i18n: "app.theme.dark" }), el("option", { value: "light", i18n: "app.theme.light" }));
    theme.value = currentTheme();
    const density = el("select", { id: "density-select", on: { change: (e) => setDensity(e.target.value) } },
      el("option", { value: "compact", i18n: "app.density.compact" }), el("option", { value: "dense", i18n: "app.density.dense" }),
      el("option", { value: "comfortable", i18n: "app.density.comfortable" }));
    density.value = currentDensity();
    const controls = el("div", { id: "view-controls", class: "view-controls" },
      el("label", { class: "inline-label", htmlFor: "language-select", i18n: "app.language" }), language,
      el("label", { class: "inline-label", htmlFor: "theme-select", i18n: "app.theme" }), theme,
      el("label", { class: "inline-label", htmlFor: "density-select", i18n: "app.density" }), density);
    bar.insertBefore(controls, $("session-info"));
    const footer = $("footer");
    if (footer && !$("footer-timing")) {
      footer.appendChild(el("span", { id: "footer-version", class: "footer-version" }));
      footer.appendChild(el("span", { id: "footer-timing", class: "footer-timing" }));
    }
  }

  function currentTheme() {
    const value = document.documentElement.getAttribute("data-theme");
    return THEMES.includes(value) ? value : "dark";
  }
  function applyTheme(theme) {
    const value = THEMES.includes(theme) ? theme : "dark";
    document.documentElement.setAttribute("data-theme", value);
    const select = $("theme-select");
    if (select) select.value = value;
  }
  function currentDensity() {
    const value = stored("zg-density");
    return DENSITIES.includes(value) ? value : "compact";
  }
  function applyDensity(density) {
    const value = DENSITIES.includes(density) ? density : "compact";
    document.documentElement.setAttribute("data-density", value);
    const select = $("density-select");
    if (select) select.value = value;
  }
  function setDensity(density) {
    const value = DENSITIES.includes(density) ? density : "compact";
    store("zg-density", value);
    applyDensity(value);
  }

  // ---- the view preferences (the zelGatePreferences global) ----
  const preferences = {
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

  // ---- live updates ----
  function renderLive(status, logs) {
    if (status) {
      state.status = status;
      const version = $("footer-version");
      if (version && status.version) version.textContent = t("app.version", { version: status.version, revision: status.revision });
      callModule(overview, "onStatus", status);
      for (const mod of modules()) callModule(mod, "onStatus", status);
    }
    if (logs) callModule(window.zelGateLogs, "onLogs", logs);
  }
  function poll() {
    if (!state.signedIn) return Promise.resolve();
    return Promise.all([api("/api/status"), api("/api/logs")]).then(([status, logs]) => renderLive(status, logs), (err) => {
      if (!err.dropped && err.status !== 401) overview.pollFailed(err);
    });
  }
  function closeStream() {
    if (state.stream) { state.stream.close(); state.stream = null; }
    state.live = false;
  }
  function openStream() {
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

  function onVisibility() {
    if (!state.signedIn) return;
    if (document.hidden) { closeStream(); return; }
    returned();
  }
  function returned() {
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

  // ---- sign-in state ----
  let channel = null;
  function openChannel() {
    if (channel || typeof BroadcastChannel === "undefined") return;
    try {
      channel = new BroadcastChannel(CHANNEL);
      channel.addEventListener("message", (event) => { if (event.data === "locked") lock(true); });
    } catch (e) { channel = null; }
  }

  function activate(payload) {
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

  function lock(fromChannel) {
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

  function signOut() {
    api("/api/auth/logout", { method: "POST", body: {} }).catch(() => {}).then(() => lock(false));
  }

  // The panel document's own setup and sign-in form.
  function buildSignedOut(setup) {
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

  // ---- the overview dashboard ----
  const overview = (function () {
    let body = null;
    let parts = null;
    const series = {};
    let previous = null;
    let transformScopes = null;
    let lastStatus = null;
    let drawn = {};

    function sample(key, time, value) {
      const list = series[key] || (series[key] = []);
      list.push([time, value]);
      while (list.length > MAX_SAMPLES || (list.length && list[0][0] < time - HISTORY_MS)) list.shift();
    }
    const STATE_KEYS = { up: "overview.state.up", checking: "overview.state.checking", draining: "overview.state.draining",
      down: "overview.state.down", disabled: "overview.state.disabled" };
    const COUNTERS = [["requests", "requests"], ["errors", "errors"], ["bytes_in", "bytes_in"], ["bytes_out", "bytes_out"]];
    // Rates are counter deltas over the real time between two samples; a counter that fell (the
    // server restarted) starts a new series, shown as a gap.
    function record(status) {
      const now = Date.now();
      const clock = performance.now();
      const metrics = status.metrics || {};
      for (const [key, name] of COUNTERS) {
        const value = Number(metrics[name]);
        if (!Number.isFinite(value)) continue;
        if (previous && Number.isFinite(previous.counters[key])) {
          const elapsed = (clock - previous.clock) / 1000;
          if (value < previous.counters[key]) sample(key, now, null);
          else if (elapsed > 0.2) sample(key, now, (value - previous.counters[key]) / elapsed);
        }
      }
      const system = status.system || {};
      sample("cpu", now, typeof system.cpu_percent === "number" ? system.cpu_percent : null);
      const used = system.memory_used_bytes;
      const total = system.memory_total_bytes;
      sample("memory", now, typeof used === "number" && typeof total === "number" && total > 0 ? (used / total) * 100 : null);
      const cache = status.cache || {};
      const lookups = (Number(cache.hits) || 0) + (Number(cache.misses) || 0);
      sample("hit_ratio", now, lookups > 0 && typeof cache.hit_ratio === "number" ? cache.hit_ratio : null);
      const counters = {};
      for (const [key, name] of COUNTERS) counters[key] = Number(metrics[name]);
      previous = { clock: clock, counters: counters };
    }
    function points(key) { return (series[key] || []).slice(); }

    function card(labelKey, valueNode) {
      return el("div", { class: "metric-card" }, el("span", { class: "metric-label", i18n: labelKey }), valueNode);
    }

    function build() {
      drawn = {};
      clear(body);
      const websocket = el("button", { type: "button", class: "metric-value link-button", id: "overview-websockets",
        on: { click: () => tunnels.open() } });
      parts = {
        notices: el("div", { class: "overview-notices", attrs: { "aria-live": "polite" } }),
        requests: el("span", { class: "metric-value" }),
        errors: el("span", { class: "metric-value" }),
        active: el("span", { class: "metric-value" }),
        connections: el("span", { class: "metric-value" }),
        websocket: websocket,
        traffic: el("span", { class: "metric-value" }),
        uptime: el("span", { class: "metric-value" }),
        revision: el("span", { class: "metric-value" }),
        charts: el("div", { class: "chart-grid" }),
        pools: el("div", { class: "overview-section" }),
        streams: el("div", { class: "overview-section" }),
        transform: el("div", { class: "overview-section" }),
        cache: el("div", { class: "overview-section" }),
        error: el("div", { class: "overview-error" }),
      };
      const cards = el("div", { class: "metric-cards" },
        card("overview.requests", parts.requests), card("overview.errors", parts.errors),
        card("overview.active", parts.active), card("overview.connections", parts.connections),
        card("overview.websockets", parts.websocket), card("overview.traffic", parts.traffic),
        card("overview.uptime", parts.uptime), card("overview.revision", parts.revision));
      append(body, [parts.error, parts.notices, cards, parts.charts,
        el("div", { class: "overview-columns" }, parts.pools, parts.streams, parts.transform, parts.cache)]);
      viewState(parts.charts, "loading");
    }

    function restartNotices(status) {
      clear(parts.notices);
      const sections = [["listeners", "overview.restart.listeners"], ["streams", "overview.restart.streams"],
        ["prometheus", "overview.restart.prometheus"], ["administration", "overview.restart.administration"]];
      for (const [name, key] of sections) {
        if (status[name] && status[name].restart_required) {
          parts.notices.appendChild(el("p", { class: "notice notice-warning" },
            el("span", { class: "state-icon", attrs: { "aria-hidden": "true" }, text: "!" }), el("span", { i18n: key })));
        }
      }
      let warming = 0;
      for (const pool of status.backend_pools || []) for (const member of pool.members || []) if (memberState(member) === "checking") warming += 1;
      if (warming) {
        parts.notices.appendChild(el("p", { class: "notice notice-warning" },
          el("span", { class: "state-icon", attrs: { "aria-hidden": "true" }, text: "!" }),
          el("span", { text: t("overview.warmup_notice", { count: warming }) })));
      }
      if (status.software_update && status.software_update.update_available) {
        parts.notices.appendChild(el("p", { class: "notice" }, el("span", {
          text: t("overview.update_available", { version: status.software_update.latest_version || "" }) })));
      }
    }

    function drawCharts(status) {
      clear(parts.charts);
      parts.charts.removeAttribute("aria-busy");
      const now = Date.now();
      const window5 = { from: now - HISTORY_MS, to: now };
      append(parts.charts, [
        lineChart(Object.assign({ title: t("overview.chart.requests"), unit: "/s", series: [
          { label: t("overview.series.requests"), points: points("requests") },
          { label: t("overview.series.errors"), points: points("errors") }] }, window5)),
        lineChart(Object.assign({ title: t("overview.chart.bytes"), unit: "bytes/s", series: [
          { label: t("overview.series.bytes_in"), points: points("bytes_in") },
          { label: t("overview.series.bytes_out"), points: points("bytes_out") }] }, window5)),
        lineChart(Object.assign({ title: t("overview.chart.cpu"), unit: "%", max: 100, series: [
          { label: t("overview.series.cpu"), points: points("cpu") }] }, window5)),
        lineChart(Object.assign({ title: t("overview.chart.memory"), unit: "%", max: 100, series: [
          { label: t("overview.series.memory"), points: points("memory") }] }, window5)),
      ]);
      const system = status.system || {};
      parts.charts.appendChild(el("p", { class: "hint chart-note", text: t("overview.system_note", {
        used: format.bytes(system.memory_used_bytes), total: format.bytes(system.memory_total_bytes),
        cpus: system.logical_cpus === null || system.logical_cpus === undefined ? "–" : system.logical_cpus }) }));
    }

    function drawPools(status) {
      clear(parts.pools);
      parts.pools.appendChild(el("h3", { i18n: "overview.pools" }));
      const pools = Array.isArray(status.backend_pools) ? status.backend_pools : [];
      if (pools.length === 0) {
        viewStateInto(parts.pools, "overview.pools_empty", { labelKey: "overview.add_vhost", run: () => go("vhosts") });
        return;
      }
      const counts = {};
      for (const pool of pools) for (const member of pool.members || []) {
        const shown = memberState(member);
        counts[shown] = (counts[shown] || 0) + 1;
      }

      const states = ["up", "checking", "draining", "down", "disabled"];
      parts.pools.appendChild(barChart({ title: t("overview.members_by_state"), unit: "", items: states
        .filter((s) => counts[s]).map((s) => ({ label: stateText(s), value: counts[s] })) }));
      const table = el("table", { class: "data-table" },
        el("caption", { class: "sr-only", i18n: "overview.pools" }),
        el("thead", null, el("tr", null, el("th", { attrs: { scope: "col" }, i18n: "overview.pool" }),
          el("th", { attrs: { scope: "col" }, i18n: "overview.member" }), el("th", { attrs: { scope: "col" }, i18n: "overview.state" }),
          el("th", { attrs: { scope: "col" }, i18n: "overview.active_requests" }))));
      const rows = el("tbody");
      for (const pool of pools) {
        for (const member of pool.members || []) {
          const shown = memberState(member);
          const rise = shown === "checking" && member.status === "down" ? riseOf(pool.id) : null;
          const label = rise !== null
            ? t("overview.state.checking_progress", { passed: member.successes, rise: rise }) : stateText(shown);
          rows.appendChild(el("tr", null, el("td", { text: pool.id }), el("td", { class: "breakable", text: member.url || member.id }),
            el("td", null, el("span", { class: "badge badge-" + stateClass(shown), text: label })),
            el("td", { class: "num", text: format.number(member.active) })));
        }
      }
      table.appendChild(rows);
      parts.pools.appendChild(el("div", { class: "table-scroll", attrs: { tabindex: "0", role: "region", "aria-label": t("overview.pools") } }, table));
    }
    function stateText(s) { return t(STATE_KEYS[s] || "overview.state.unknown"); }
    // A member that passes its first probes but has not yet reached `rise` of them is reported
    // "down"; it has never been healthy, so it is still warming up.
    function memberState(member) {
      if (member.status === "down" && member.last_result === "ok" && !member.transitions) return "checking";
      return member.status;
    }
    function riseOf(poolId) {
      const vhost = ((state.envelope && state.envelope.config && state.envelope.config.vhosts) || []).find((v) => v.id === poolId);
      const health = vhost && vhost.load_balancing && vhost.load_balancing.health_check;
      if (!vhost) return null;
      return health && health.rise !== undefined ? health.rise : 2;
    }
    function stateClass(s) { return ["up", "checking", "draining", "down", "disabled"].includes(s) ? s : "unknown"; }
    function viewStateInto(container, textKey, action) {
      const holder = el("div");
      container.appendChild(holder);
      viewState(holder, "empty", { textKey: textKey, action: action });
    }

    function drawStreams(status) {
      clear(parts.streams);
      parts.streams.appendChild(el("h3", { i18n: "overview.streams" }));
      const metrics = status.streams && status.streams.metrics ? status.streams.metrics : {};
      const ids = Object.keys(metrics);
      if (ids.length === 0) {
        viewStateInto(parts.streams, "overview.streams_empty", { labelKey: "overview.add_stream", run: () => go("streams") });
        return;
      }
      parts.streams.appendChild(barChart({ title: t("overview.stream_traffic"), unit: "bytes", items: ids.map((id) => ({
        label: t("overview.stream_item", { id: id, sessions: metrics[id].active }),
        value: (Number(metrics[id].bytes_in) || 0) + (Number(metrics[id].bytes_out) || 0) })) }));
    }

    function drawTransform() {
      clear(parts.transform);
      parts.transform.appendChild(el("h3", { i18n: "overview.transform" }));
      if (transformScopes === "unavailable") { const h = el("div"); parts.transform.appendChild(h); viewState(h, "unavailable"); return; }
      if (transformScopes === null) { const h = el("div"); parts.transform.appendChild(h); viewState(h, "loading"); return; }
      if (transformScopes instanceof Error) {
        const h = el("div");
        parts.transform.appendChild(h);
        viewState(h, "error", { err: transformScopes, retry: loadTransform });
        return;
      }
      const items = transformScopes.filter((s) => Number(s.saved_bytes) > 0)
        .map((s) => ({ label: s.vhost, value: Number(s.saved_bytes) }));
      if (items.length === 0) {
        viewStateInto(parts.transform, "overview.transform_empty", { labelKey: "overview.open_transform", run: () => go("transform") });
        return;
      }
      parts.transform.appendChild(barChart({ title: t("overview.transform_savings"), unit: "bytes", items: items }));
    }
    function loadTransform() {
      return api("/api/transform").then((answer) => {
        transformScopes = answer && answer.metrics && Array.isArray(answer.metrics.scopes) ? answer.metrics.scopes : [];
        if (parts) drawTransform();
      }, (err) => {
        if (err.dropped) return;
        transformScopes = isUnavailable(err) ? "unavailable" : err;
        if (parts) drawTransform();
      });
    }

    function drawCache(status) {
      clear(parts.cache);
      parts.cache.appendChild(el("h3", { i18n: "overview.cache" }));
      const cache = status.cache || {};
      const lookups = (Number(cache.hits) || 0) + (Number(cache.misses) || 0);
      if (lookups === 0) {
        viewStateInto(parts.cache, "overview.cache_empty", { labelKey: "overview.open_cache", run: () => go("cache") });
        return;
      }
      parts.cache.appendChild(el("p", { class: "metric-inline", text: t("overview.hit_ratio", {
        ratio: format.percent(cache.hit_ratio), hits: format.number(cache.hits), misses: format.number(cache.misses) }) }));
      const now = Date.now();
      parts.cache.appendChild(lineChart({ title: t("overview.chart.hit_ratio"), unit: "ratio", max: 1, from: now - HISTORY_MS, to: now,
        series: [{ label: t("overview.series.hit_ratio"), points: points("hit_ratio") }] }));
    }

    function draw(status) {
      if (!parts) return;
      clear(parts.error);
      const m = status.metrics || {};
      parts.requests.textContent = format.number(m.requests);
      parts.errors.textContent = format.number(m.errors);
      parts.active.textContent = format.number(m.active);
      parts.connections.textContent = format.number(m.active_connections);
      parts.websocket.textContent = t("overview.websockets_open", { count: format.number(m.websocket_active) });
      parts.traffic.textContent = t("overview.traffic_value", { in: format.bytes(m.bytes_in), out: format.bytes(m.bytes_out) });
      parts.uptime.textContent = format.duration((Number(status.uptime_seconds) || 0) * 1000);
      parts.revision.textContent = String(status.revision);
      // Sections whose content did not change keep their nodes, so that keyboard focus stays put.
      const pools = (status.backend_pools || []).map((p) => [p.id, (p.members || []).map((m) => [m.url || m.id, memberState(m), m.successes, m.active])]);
      const warming = pools.map(([, members]) => members.filter((m) => m[1] === "checking").length);
      const cache = status.cache || {};
      const lookups = (Number(cache.hits) || 0) + (Number(cache.misses) || 0);
      when("notices", [status.listeners, status.streams && status.streams.restart_required, status.prometheus,
        status.administration, status.software_update, warming], () => restartNotices(status));
      drawCharts(status);
      when("pools", pools, () => drawPools(status));
      when("streams", status.streams && status.streams.metrics, () => drawStreams(status));
      when("transform", transformScopes instanceof Error ? transformScopes.message : transformScopes, drawTransform);
      when("cache", lookups === 0 ? "empty" : Date.now(), () => drawCache(status));
    }
    function when(name, data, fn) {
      const key = JSON.stringify(data === undefined ? null : data);
      if (drawn[name] === key) return;
      drawn[name] = key;
      fn();
    }

    return {
      init() {
        body = $("panel-overview-body");
        build();
      },
      render() {},
      reset() {
        for (const key of Object.keys(series)) delete series[key];
        previous = null;
        transformScopes = null;
        lastStatus = null;
        if (body) build();
      },
      show() {
        drawn = {};
        if (lastStatus) draw(lastStatus);
        loadTransform();
      },
      onStatus(status) {
        record(status);
        lastStatus = status;
        if (state.panel === "overview") draw(status);
        tunnels.onStatus(status);
      },
      pollFailed(err) {
        if (!parts || lastStatus) return;
        viewState(parts.charts, "error", { err: err, retry: poll });
      },
      relabel() { drawn = {}; if (lastStatus && state.panel === "overview") draw(lastStatus); },
    };
  })();

  // ---- the tunnel dialog ----
  const tunnels = (function () {
    let box = null;
    let list = null;
    let reason = null;
    let timer = null;

    function row(tunnel) {
      const kill = el("button", { type: "button", class: "danger", text: t("overview.tunnels.kill"),
        attrs: { "aria-label": t("overview.tunnels.kill_one", { id: tunnel.id, host: tunnel.host }) },
        on: { click: () => killTunnel(tunnel, kill) } });
      return el("tr", null, el("td", { class: "num", text: String(tunnel.id) }), el("td", { text: tunnel.host }),
        el("td", { text: tunnel.client }), el("td", { text: tunnel.upstream }), el("td", { text: tunnel.protocol }),
        el("td", { class: "num", text: format.duration(tunnel.duration_ms) }),
        el("td", { class: "num", text: format.bytes(tunnel.rx_bytes) + " / " + format.bytes(tunnel.tx_bytes) }),
        el("td", null, kill));
    }
    function draw(answer) {
      const items = answer && Array.isArray(answer.tunnels) ? answer.tunnels : [];
      clear(list);
      if (items.length === 0) { viewState(list, "empty", { textKey: "overview.tunnels.empty" }); return; }
      const head = ["overview.tunnels.id", "overview.tunnels.host", "overview.tunnels.client", "overview.tunnels.upstream",
        "overview.tunnels.protocol", "overview.tunnels.duration", "overview.tunnels.bytes", "overview.tunnels.action"];
      const table = el("table", { class: "data-table" },
        el("caption", { class: "sr-only", i18n: "overview.tunnels.title" }),
        el("thead", null, el("tr", null, head.map((key) => el("th", { attrs: { scope: "col" }, i18n: key })))),
        el("tbody", null, items.map(row)));
      list.appendChild(el("div", { class: "table-scroll", attrs: { tabindex: "0", role: "region", "aria-label": t("overview.tunnels.title") } }, table));
    }
    function load() {
      return api("/api/tunnels").then(draw, (err) => {
        if (err.dropped || !list) return;
        viewState(list, "error", { err: err, retry: load });
      });
    }
    function killTunnel(tunnel, button) {
      button.disabled = true;
      return api("/api/tunnels/" + encodeURIComponent(tunnel.id) + "/kill",
        { method: "POST", body: { reason: reason.value.trim() } })
        .then(() => { toast(t("overview.tunnels.killed", { id: tunnel.id }), "info"); return load(); },
          (err) => { button.disabled = false; showError(err); });
    }
    function ensure() {
      if (box) return;
      list = el("div", { class: "tunnel-list" });
      reason = el("input", { id: "tunnel-reason", attrs: { maxlength: "256" }, i18nPlaceholder: "overview.tunnels.reason_placeholder" });
      box = dialog({
        titleKey: "overview.tunnels.title",
        body: [field("overview.tunnels.reason", reason, "overview.tunnels.reason_hint"), list],
        buttons: [{ labelKey: "common.close", kind: "secondary" }],
        onClose: () => { if (timer) { timer.stop(); timer = null; } },
      });
      box.element.classList.add("dialog-wide");
    }
    return {
      open() {
        ensure();
        viewState(list, "loading");
        box.open();
        load();
        if (!timer) timer = every(2000, () => box && box.element.open, load);
      },
      onStatus() {},
      reset() { if (box) { box.close(); box.element.remove(); box = null; } },
    };
  })();

  // ---- start-up ----
  const core = {
    api: api,
    t: t,
    translate: translate,
    el: el,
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
        callModule(overview, "init", core);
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

  return preferences;
})();
