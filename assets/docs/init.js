// The API documentation page: loads the session, the OpenAPI document and the translations,
// runs the viewer on them, guards the requests it executes and watches the session.
(function () {
  "use strict";

  var BLOCKED = ["/api/auth/login", "/api/auth/setup", "/api/events"];
  var HIDDEN_HEADERS = ["origin", "x-zelgate-request"];
  var CHANNEL = "zelgate-admin-session";

  var session = null;
  var texts = {};
  var writesAllowed = false;
  var channel = null;
  var operations = [];

  function $(id) { return document.getElementById(id); }
  function t(key, fallback) { return Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : fallback; }

  // Inputs are fetched with the cookie only; redirects are errors.
  function get(path) {
    return fetch(path, { credentials: "same-origin", cache: "no-store", redirect: "error" });
  }

  function notice(text) {
    var box = $("zg-notice");
    box.textContent = text || "";
    box.hidden = !text;
  }

  function locked() {
    session = null;
    $("zg-locked").hidden = false;
    $("zg-user").textContent = "";
  }

  function checkSession() {
    return get("/api/auth/session").then(function (response) {
      if (response.status === 401) { locked(); return null; }
      if (!response.ok) return session;
      return response.json().then(function (data) {
        session = data;
        $("zg-locked").hidden = true;
        $("zg-user").textContent = t("docs.signed_in_as", "Signed in as") + " " + data.username;
        return data;
      });
    }, function () { return session; });
  }

  function applyTexts(data) {
    var wanted = null;
    try { wanted = localStorage.getItem("zg-language"); } catch (e) { wanted = null; }
    var pack = null;
    data.languages.forEach(function (candidate) {
      if (candidate.id === wanted) pack = candidate;
    });
    if (!pack) {
      data.languages.forEach(function (candidate) {
        if (candidate.id === data["default"]) pack = candidate;
      });
    }
    if (!pack) return;
    texts = pack.translations;
    document.documentElement.lang = pack.meta.locale;
    var nodes = document.querySelectorAll("[data-i18n]");
    for (var i = 0; i < nodes.length; i++) {
      var key = nodes[i].getAttribute("data-i18n");
      if (Object.prototype.hasOwnProperty.call(texts, key)) nodes[i].textContent = texts[key];
    }
  }

  // The browser and this page supply Origin and the request marker: the forms do not show them.
  function prepare(spec) {
    var methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
    Object.keys(spec.paths || {}).forEach(function (path) {
      var item = spec.paths[path];
      methods.forEach(function (method) {
        var operation = item[method];
        if (!operation) return;
        operations.push({ method: method.toUpperCase(), path: path });
        if (Array.isArray(operation.parameters)) {
          operation.parameters = operation.parameters.filter(function (parameter) {
            return !(parameter && parameter["in"] === "header" &&
              HIDDEN_HEADERS.indexOf(String(parameter.name).toLowerCase()) >= 0);
          });
        }
      });
    });
    return spec;
  }

  function listed(method, path) {
    return operations.some(function (operation) {
      if (operation.method !== method) return false;
      var pattern = new RegExp("^" + operation.path.replace(/[.*+?^$()|[\]\\]/g, "\\$&")
        .replace(/\{[^}]+\}/g, "[^/]+") + "$");
      return pattern.test(path);
    });
  }

  function refuse(message) {
    notice(message);
    return Promise.reject(new Error(message));
  }

  // Only operations of the document, on this origin, and never the sign-in, setup or event
  // stream; writes only once allowed, with the CSRF token.
  function intercept(request) {
    var url;
    try { url = new URL(request.url, location.href); } catch (e) { return refuse(t("docs.blocked", "Blocked.")); }
    var method = String(request.method || "GET").toUpperCase();
    if (url.origin !== location.origin || BLOCKED.indexOf(url.pathname) >= 0 || !listed(method, url.pathname)) {
      return refuse(t("docs.blocked", "Blocked."));
    }
    request.credentials = "same-origin";
    request.headers = request.headers || {};
    request.headers["X-ZelGate-Request"] = "1";
    var write = ["GET", "HEAD", "OPTIONS"].indexOf(method) < 0;
    if (write) {
      if (!writesAllowed || !session) return refuse(t("docs.writes_disabled", "Writes are disabled."));
      request.headers["X-CSRF-Token"] = session.csrf_token;
    }
    notice("");
    return request;
  }

  function onResponse(response) {
    if (response && response.status === 401) locked();
    return response;
  }

  function signOut() {
    var headers = { "X-ZelGate-Request": "1", "Content-Type": "application/json" };
    if (session) headers["X-CSRF-Token"] = session.csrf_token;
    fetch("/api/auth/logout", { method: "POST", credentials: "same-origin", cache: "no-store", redirect: "error",
      headers: headers }).then(function () {
      if (channel) channel.postMessage("locked");
      locked();
      location.assign("/");
    }, function () { locked(); });
  }

  function start() {
    if (typeof BroadcastChannel === "function") {
      channel = new BroadcastChannel(CHANNEL);
      channel.onmessage = function (event) { if (event.data === "locked") locked(); };
    }
    $("zg-sign-out").addEventListener("click", signOut);
    $("zg-writes").addEventListener("change", function (event) {
      if (event.target.checked) {
        writesAllowed = window.confirm(t("docs.confirm_writes", "Allow write requests?"));
        event.target.checked = writesAllowed;
      } else {
        writesAllowed = false;
      }
    });
    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState === "visible") checkSession();
    });
    window.setInterval(checkSession, 30000);

    var langs = get("/assets/langs.json").then(function (r) { return r.ok ? r.json() : null; }, function () { return null; });
    Promise.all([checkSession(), langs]).then(function (loaded) {
      if (loaded[1]) applyTexts(loaded[1]);
      if (!loaded[0]) return null;
      return get("/docs/openapi.json").then(function (response) {
        if (!response.ok) throw new Error("openapi");
        return response.json();
      }).then(function (spec) {
        window.SwaggerUIBundle({
          spec: prepare(spec),
          dom_id: "#swagger-ui",
          deepLinking: false,
          validatorUrl: null,
          requestInterceptor: intercept,
          responseInterceptor: onResponse
        });
      });
    }).catch(function () { notice(t("docs.load_failed", "The API description could not be loaded.")); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
