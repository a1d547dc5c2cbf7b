// Sign-in and first-administrator setup of the sign-in document.
(function () {
  "use strict";

  var PANEL_PATHS = ["/overview", "/vhosts", "/docker-vhosts", "/redirects", "/404-hosts", "/streams",
    "/acl-profiles", "/configuration", "/tls", "/cache", "/transform", "/logging", "/settings"];
  var SETTINGS_TABS = ["listeners", "docker-agents", "response", "cache", "transform", "headers", "forwarding",
    "pages", "prometheus", "administration", "tls-policy", "manual-config", "security"];

  var packs = {};
  var current = null;

  function $(id) { return document.getElementById(id); }

  function t(key) {
    var pack = current && packs[current];
    if (pack && Object.prototype.hasOwnProperty.call(pack.translations, key)) return pack.translations[key];
    return null;
  }

  function applyLanguage(id) {
    if (!packs[id]) return;
    current = id;
    document.documentElement.lang = packs[id].meta.locale;
    document.documentElement.dir = packs[id].meta.direction;
    var nodes = document.querySelectorAll("[data-i18n]");
    for (var i = 0; i < nodes.length; i++) {
      var text = t(nodes[i].getAttribute("data-i18n"));
      if (text !== null) nodes[i].textContent = text;
    }
  }

  // The browser's languages in order, each matched against a pack id or locale, then by its
  // language part alone; else the default.
  function preferredLanguage(data) {
    function norm(tag) { return String(tag || "").replace(/_/g, "-").toLowerCase(); }
    var list = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
    for (var i = 0; i < list.length; i++) {
      var tag = norm(list[i]);
      if (!tag) continue;
      for (var j = 0; j < data.languages.length; j++) {
        var pack = data.languages[j];
        if (norm(pack.id) === tag || norm(pack.meta && pack.meta.locale) === tag) return pack.id;
      }
      for (var k = 0; k < data.languages.length; k++) {
        var candidate = data.languages[k];
        if (norm(candidate.meta && candidate.meta.locale).split("-")[0] === tag.split("-")[0]) return candidate.id;
      }
    }
    return data["default"];
  }

  function chooseLanguage(data) {
    var select = $("language");
    data.languages.forEach(function (pack) {
      packs[pack.id] = pack;
      var option = document.createElement("option");
      option.value = pack.id;
      option.textContent = pack.meta.native_name;
      select.appendChild(option);
    });
    var stored = null;
    try { stored = localStorage.getItem("zg-language"); } catch (e) { stored = null; }
    var wanted = stored && packs[stored] ? stored : preferredLanguage(data);
    select.value = wanted;
    select.addEventListener("change", function () {
      try { localStorage.setItem("zg-language", select.value); } catch (e) { /* storage may be disabled */ }
      applyLanguage(select.value);
    });
    applyLanguage(wanted);
  }

  function show(text, kind) {
    var box = $("message");
    box.textContent = text;
    box.className = "message " + (kind || "error");
    box.hidden = !text;
  }

  function showCode(code) { show(t(code) || t("auth.unexpected") || code, "error"); }

  // Every call: the request marker, JSON, same-origin cookie, no caching, redirects are errors.
  function api(method, path, body) {
    var options = {
      method: method,
      credentials: "same-origin",
      cache: "no-store",
      redirect: "error",
      headers: { "X-ZelGate-Request": "1", "Content-Type": "application/json" }
    };
    if (body !== undefined) options.body = JSON.stringify(body);
    return fetch(path, options).then(function (response) {
      return response.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        return { ok: response.ok, status: response.status, data: data };
      });
    });
  }

  function destination() {
    var params = new URLSearchParams(location.search);
    if (params.get("next") === "docs") return "/docs";
    var path = location.pathname;
    if (PANEL_PATHS.indexOf(path) >= 0) {
      if (path === "/settings") {
        var tab = params.get("tab");
        if (tab && SETTINGS_TABS.indexOf(tab) >= 0) return "/settings?tab=" + encodeURIComponent(tab);
      }
      return path;
    }
    return "/";
  }

  function enter() { location.assign(destination()); }

  function busy(form, on) {
    var button = form.querySelector("button");
    button.disabled = on;
  }

  function showForm(setup) {
    $("setup-form").hidden = !setup;
    $("login-form").hidden = setup;
    (setup ? $("setup-token") : $("login-username")).focus();
  }

  function onLogin(event) {
    event.preventDefault();
    var form = $("login-form");
    busy(form, true);
    api("POST", "/api/auth/login", { username: $("login-username").value, password: $("login-password").value })
      .then(function (answer) {
        $("login-password").value = "";
        if (answer.ok) { enter(); return; }
        showCode(answer.data && answer.data.error);
      }, function () { show(t("network_error")); })
      .then(function () { busy(form, false); });
  }

  function onSetup(event) {
    event.preventDefault();
    var form = $("setup-form");
    if ($("setup-password").value !== $("setup-confirm").value) { show(t("password_mismatch")); return; }
    busy(form, true);
    api("POST", "/api/auth/setup", {
      token: $("setup-token").value.trim(), username: $("setup-username").value, password: $("setup-password").value
    }).then(function (answer) {
      $("setup-password").value = "";
      $("setup-confirm").value = "";
      if (answer.ok) {
        $("login-username").value = $("setup-username").value.trim().toLowerCase();
        show(t("setup_done"), "ok");
        showForm(false);
        return;
      }
      showCode(answer.data && answer.data.error);
    }, function () { show(t("network_error")); })
      .then(function () { busy(form, false); });
  }

  function start() {
    var theme = null;
    try { theme = localStorage.getItem("zg-theme"); } catch (e) { theme = null; }
    if (theme !== "dark" && theme !== "light") {
      theme = window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
    }
    document.documentElement.setAttribute("data-theme", theme);
    $("login-form").addEventListener("submit", onLogin);
    $("setup-form").addEventListener("submit", onSetup);
    fetch("/assets/login-langs.json", { credentials: "same-origin", cache: "no-store", redirect: "error" })
      .then(function (response) { return response.json(); })
      .then(chooseLanguage, function () { /* the document's own texts stay */ })
      .then(function () { return api("GET", "/api/auth/session"); })
      .then(function (answer) {
        if (answer.ok) { enter(); return null; }
        if (!answer.data || answer.data.error !== "auth.required") showCode(answer.data && answer.data.error);
        return api("GET", "/api/auth/status").then(function (status) {
          if (!status.ok) { showCode(status.data && status.data.error); showForm(false); return; }
          showForm(Boolean(status.data && status.data.setup_required));
        });
      }, function () { show(t("network_error")); showForm(false); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
