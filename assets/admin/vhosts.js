// The vhost editor: host names, frontend bindings, backends and their pool, and per-host policies.
// A form edits a copy of one vhost and changes only the members it shows, so members edited
// elsewhere (routes, header rules, cache and transformation overrides) pass through unchanged.
window.zelGateVhosts = (function () {
  "use strict";
  let core = null;
  let editor = null;

  const PROTOCOLS = [
    { value: "http1", i18n: "vhosts.protocolHttp1" },
    { value: "http2", i18n: "vhosts.protocolHttp2" },
    { value: "auto", i18n: "vhosts.protocolAuto" },
  ];
  const ALGORITHMS = [
    { value: "round_robin", i18n: "vhosts.algorithmRoundRobin" },
    { value: "least_connections", i18n: "vhosts.algorithmLeastConnections" },
    { value: "least_traffic", i18n: "vhosts.algorithmLeastTraffic" },
    { value: "adaptive", i18n: "vhosts.algorithmAdaptive" },
    { value: "ip_hash", i18n: "vhosts.algorithmIpHash" },
  ];
  const HEALTH_MODES = [
    { value: "off", i18n: "vhosts.healthOff" },
    { value: "tcp", i18n: "vhosts.healthTcp" },
    { value: "http", i18n: "vhosts.healthHttp" },
  ];
  const STICKY_MODES = [
    { value: "off", i18n: "vhosts.stickyOff" },
    { value: "cookie", i18n: "vhosts.stickyCookie" },
    { value: "ip_hash", i18n: "vhosts.stickyIpHash" },
  ];
  const FRAME_OPTIONS = [
    { value: "preserve", i18n: "vhosts.framePreserve" },
    { value: "deny", i18n: "vhosts.frameDeny" },
    { value: "sameorigin", i18n: "vhosts.frameSameOrigin" },
  ];

  function newVhost() {
    const ids = zelGateIntegrations.endpoints().map((e) => e.id);
    return {
      id: "", enabled: true, force_ssl: false, forward_client_ip: true,
      frontend: { hosts: [], listener_ids: ids.slice(0, 1) },
      backends: [newBackend("main")],
    };
  }

  function newBackend(id) {
    return { id, url: "http://127.0.0.1:8000", weight: 1, enabled: true, backup: false, drain: false, preserve_host: true, protocol: "http1" };
  }

  function group(legendKey, open, ...children) {
    const details = core.el("details", { class: "form-group" }, core.el("summary", { i18n: legendKey }), ...children);
    details.open = !!open;
    return details;
  }

  // ---- backends ----

  function backendForm(backend, onRemove) {
    const I = zelGateIntegrations;
    const id = I.input("vhosts.backendId", backend.id);
    const url = I.input("vhosts.backendUrl", backend.url, { type: "url", hintKey: "vhosts.backendUrlHint" });
    const weight = I.input("vhosts.backendWeight", backend.weight === undefined ? 1 : backend.weight, { type: "number", min: 1, max: 256 });
    const protocol = I.select("vhosts.backendProtocol", PROTOCOLS, backend.protocol || "http1");
    const enabled = I.checkbox("vhosts.backendEnabled", backend.enabled !== false);
    const backup = I.checkbox("vhosts.backendBackup", !!backend.backup);
    const drain = I.checkbox("vhosts.backendDrain", !!backend.drain);
    const preserveHost = I.checkbox("vhosts.backendPreserveHost", backend.preserve_host !== false);
    const allowPrivate = I.checkbox("vhosts.backendAllowPrivate", !!backend.allow_private, "vhosts.backendAllowPrivateHint");
    const verify = I.checkbox("vhosts.backendTlsVerify", backend.tls_verify !== false);
    const removeButton = core.el("button", { type: "button", class: "danger", i18n: "vhosts.removeBackend" });
    const element = core.el("fieldset", { class: "backend" },
      core.el("legend", { i18n: "vhosts.backend" }),
      core.el("div", { class: "form-grid" }, id.element, url.element, weight.element, protocol.element),
      core.el("div", { class: "check-grid" }, enabled.element, backup.element, drain.element, preserveHost.element,
        allowPrivate.element, verify.element),
      removeButton);
    removeButton.addEventListener("click", () => onRemove());
    return {
      element,
      read() {
        const out = Object.assign({}, backend);
        out.id = I.requiredText(id.input, "vhosts.backendId");
        out.url = I.requiredText(url.input, "vhosts.backendUrl");
        out.weight = I.numberValue(weight.input, "vhosts.backendWeight", { min: 1, max: 256 });
        out.protocol = protocol.input.value;
        out.enabled = enabled.input.checked;
        out.backup = backup.input.checked;
        out.drain = drain.input.checked;
        out.preserve_host = preserveHost.input.checked;
        out.allow_private = allowPrivate.input.checked;
        out.tls_verify = verify.input.checked;
        return out;
      },
    };
  }

  function backendsSection(backends) {
    const list = zelGateIntegrations.repeated(backends, backendForm, "vhosts.addBackend", (n) => newBackend("backend-" + n));
    return {
      element: list.element,
      value() {
        const out = list.value();
        if (!out.length) throw zelGateIntegrations.invalid("vhosts.backendRequired");
        return out;
      },
    };
  }

  // ---- load balancing ----

  function balancingSection(balancing) {
    const I = zelGateIntegrations;
    const current = balancing || {};
    const health = current.health_check || {};
    const sticky = current.sticky || {};
    const algorithm = I.select("vhosts.algorithm", ALGORITHMS, current.algorithm || "least_connections");
    const mode = I.select("vhosts.healthMode", HEALTH_MODES, health.mode || "tcp");
    const path = I.input("vhosts.healthPath", health.path || "/");
    const interval = I.input("vhosts.healthInterval", health.interval_ms === undefined ? 5000 : health.interval_ms, { type: "number", min: 0 });
    const timeout = I.input("vhosts.healthTimeout", health.timeout_ms === undefined ? 2000 : health.timeout_ms, { type: "number", min: 0 });
    const stickyMode = I.select("vhosts.stickyMode", STICKY_MODES, sticky.mode || "off");
    const cookie = I.input("vhosts.stickyCookieName", sticky.cookie_name || "");
    const sync = () => {
      path.element.hidden = mode.input.value !== "http";
      cookie.element.hidden = stickyMode.input.value !== "cookie";
    };
    mode.input.addEventListener("change", sync);
    stickyMode.input.addEventListener("change", sync);
    sync();
    return {
      element: core.el("div", { class: "form-grid" }, algorithm.element, mode.element, path.element, interval.element,
        timeout.element, stickyMode.element, cookie.element),
      value() {
        const out = Object.assign({}, current);
        out.algorithm = algorithm.input.value;
        out.health_check = Object.assign({}, health, {
          mode: mode.input.value,
          path: path.input.value.trim() || "/",
          interval_ms: I.numberValue(interval.input, "vhosts.healthInterval"),
          timeout_ms: I.numberValue(timeout.input, "vhosts.healthTimeout"),
        });
        out.sticky = Object.assign({}, sticky, { mode: stickyMode.input.value, cookie_name: I.optionalText(cookie.input) });
        return out;
      },
    };
  }

  // ---- Basic authentication ----

  // Passwords go only to the hashing endpoint; the form keeps the answered hash, never the password.
  function basicAuthSection(settings) {
    const I = zelGateIntegrations;
    const current = Object.assign({ enabled: false, realm: "Restricted", require_tls: true, forward_credentials: false, users: [] }, settings || {});
    const users = (current.users || []).map((u) => Object.assign({}, u));
    const enabled = I.checkbox("vhosts.basicEnabled", current.enabled);
    const realm = I.input("vhosts.basicRealm", current.realm);
    const requireTls = I.checkbox("vhosts.basicRequireTls", current.require_tls !== false);
    const forward = I.checkbox("vhosts.basicForward", !!current.forward_credentials);
    const list = core.el("ul", { class: "user-list" });
    const username = I.input("vhosts.basicUsername", "", { autocomplete: "off" });
    const password = I.input("vhosts.basicPassword", "", { type: "password", autocomplete: "new-password", hintKey: "vhosts.basicPasswordHint" });
    const message = core.el("p", { class: "form-error", attrs: { role: "alert" }, hidden: true });
    const addButton = core.el("button", { type: "button", class: "secondary", i18n: "vhosts.basicAddUser" });

    function draw() {
      if (!users.length) {
        list.replaceChildren(core.el("li", { class: "hint", i18n: "vhosts.basicNoUsers" }));
        return;
      }
      list.replaceChildren(...users.map((user, index) => core.el("li", {},
        core.el("span", { class: "user-name", text: user.username }), " ",
        core.el("code", { class: "user-hash", text: user.password_hash }), " ",
        core.el("button", {
          type: "button", class: "danger", i18n: "common.delete",
          attrs: { "aria-label": core.t("vhosts.basicRemoveUser", { name: user.username }) },
          on: { click: () => { users.splice(index, 1); draw(); } },
        }))));
    }
    draw();

    addButton.addEventListener("click", async () => {
      message.hidden = true;
      const name = username.input.value;
      const secret = password.input.value;
      if (!name.trim() || !secret) {
        message.textContent = core.t("vhosts.basicNeedBoth");
        message.hidden = false;
        return;
      }
      addButton.disabled = true;
      try {
        const answer = await core.api("/api/basic-auth/hash", { method: "POST", body: { username: name, password: secret } });
        password.input.value = "";
        const entry = { username: answer.username, password_hash: answer.password_hash };
        const at = users.findIndex((u) => u.username === entry.username);
        if (at >= 0) users[at] = entry; else users.push(entry);
        username.input.value = "";
        draw();
      } catch (error) {
        if (error.dropped) return;
        const own = { "basic.invalid_username": "vhosts.basicInvalidUsername", "basic.busy": "vhosts.basicBusy" };
        message.textContent = own[error.code] ? core.t(own[error.code]) : error.message;
        message.hidden = false;
      } finally {
        addButton.disabled = false;
      }
    });

    return {
      element: core.el("div", {},
        core.el("div", { class: "check-grid" }, enabled.element, requireTls.element, forward.element),
        realm.element,
        core.el("h4", { i18n: "vhosts.basicUsers" }), list,
        core.el("div", { class: "form-grid" }, username.element, password.element), addButton, message),
      value() {
        if (password.input.value) throw I.invalid("vhosts.basicUnhashed");
        return Object.assign({}, current, {
          enabled: enabled.input.checked,
          realm: realm.input.value.trim() || "Restricted",
          require_tls: requireTls.input.checked,
          forward_credentials: forward.input.checked,
          users: users.map((u) => Object.assign({}, u)),
        });
      },
    };
  }

  // ---- rate limit, security headers, timeouts ----

  function rateLimitSection(settings) {
    const I = zelGateIntegrations;
    const current = Object.assign({ enabled: false, requests: 120, window_seconds: 60, burst: 30 }, settings || {});
    const enabled = I.checkbox("vhosts.rateEnabled", current.enabled);
    const requests = I.input("vhosts.rateRequests", current.requests, { type: "number", min: 1, max: 1000000 });
    const windowSeconds = I.input("vhosts.rateWindow", current.window_seconds, { type: "number", min: 1, max: 3600 });
    const burst = I.input("vhosts.rateBurst", current.burst, { type: "number", min: 0, max: 1000000 });
    return {
      element: core.el("div", {}, enabled.element, core.el("div", { class: "form-grid" }, requests.element, windowSeconds.element, burst.element)),
      value() {
        return Object.assign({}, current, {
          enabled: enabled.input.checked,
          requests: I.numberValue(requests.input, "vhosts.rateRequests", { min: 1, max: 1000000 }),
          window_seconds: I.numberValue(windowSeconds.input, "vhosts.rateWindow", { min: 1, max: 3600 }),
          burst: I.numberValue(burst.input, "vhosts.rateBurst", { max: 1000000 }),
        });
      },
    };
  }

  function securitySection(settings) {
    const I = zelGateIntegrations;
    const current = settings || {};
    const hsts = Object.assign({ enabled: false, max_age_seconds: 31536000, include_subdomains: false, preload: false }, current.hsts || {});
    const hstsEnabled = I.checkbox("vhosts.hstsEnabled", hsts.enabled);
    const maxAge = I.input("vhosts.hstsMaxAge", hsts.max_age_seconds, { type: "number", min: 0, max: 63072000 });
    const subdomains = I.checkbox("vhosts.hstsSubdomains", hsts.include_subdomains);
    const preload = I.checkbox("vhosts.hstsPreload", hsts.preload);
    const nosniff = I.checkbox("vhosts.nosniff", !!current.nosniff);
    const frame = I.select("vhosts.frameOptions", FRAME_OPTIONS, current.frame_options || "preserve");
    const referrer = I.input("vhosts.referrerPolicy", current.referrer_policy || "");
    const csp = I.input("vhosts.contentSecurityPolicy", current.content_security_policy || "");
    return {
      element: core.el("div", {},
        core.el("div", { class: "check-grid" }, hstsEnabled.element, subdomains.element, preload.element, nosniff.element),
        core.el("div", { class: "form-grid" }, maxAge.element, frame.element, referrer.element, csp.element)),
      value() {
        return Object.assign({}, current, {
          hsts: Object.assign({}, hsts, {
            enabled: hstsEnabled.input.checked,
            max_age_seconds: I.numberValue(maxAge.input, "vhosts.hstsMaxAge", { max: 63072000 }),
            include_subdomains: subdomains.input.checked,
            preload: preload.input.checked,
          }),
          nosniff: nosniff.input.checked,
          frame_options: frame.input.value,
          referrer_policy: I.optionalText(referrer.input),
          content_security_policy: I.optionalText(csp.input),
        });
      },
    };
  }

  function timeoutsSection(settings) {
    const I = zelGateIntegrations;
    const current = Object.assign({ connect_timeout_seconds: 10, response_header_timeout_seconds: 120, read_timeout_seconds: 60, send_timeout_seconds: 60 }, settings || {});
    const fields = [
      ["connect_timeout_seconds", "vhosts.timeoutConnect"],
      ["response_header_timeout_seconds", "vhosts.timeoutResponseHeader"],
      ["read_timeout_seconds", "vhosts.timeoutRead"],
      ["send_timeout_seconds", "vhosts.timeoutSend"],
    ].map(([key, label]) => ({ key, label, row: I.input(label, current[key], { type: "number", min: 1, hintKey: "vhosts.timeoutHint" }) }));
    return {
      element: core.el("div", { class: "form-grid" }, fields.map((f) => f.row.element)),
      value() {
        const out = Object.assign({}, current);
        for (const f of fields) out[f.key] = I.numberValue(f.row.input, f.label, { min: 1, max: 86400, nullable: true });
        return out;
      },
    };
  }

  // ---- custom pages (provided by the pages editor when it exists) ----

  function pagesSection(pages) {
    const provider = window.zelGatePages;
    if (!provider || typeof provider.editor !== "function") return null;
    let value = pages === undefined ? undefined : zelGateIntegrations.clone(pages);
    const made = provider.editor(value, (changed) => { value = changed; });
    const node = made instanceof Node ? made : (made && made.element);
    if (!(node instanceof Node)) return null;
    return { element: node, value: () => value };
  }

  // ---- the whole form ----

  function form(vhost) {
    const I = zelGateIntegrations;
    const frontend = vhost.frontend || { hosts: [], listener_ids: [] };
    const id = I.input("vhosts.id", vhost.id, { required: true, hintKey: "vhosts.idHint" });
    const enabled = I.checkbox("vhosts.enabled", vhost.enabled !== false);
    const forceSsl = I.checkbox("vhosts.forceSsl", !!vhost.force_ssl);
    const forwardIp = I.checkbox("vhosts.forwardClientIp", vhost.forward_client_ip !== false);
    const websockets = I.checkbox("vhosts.websockets", vhost.websockets !== false);
    const hosts = I.hostList("vhosts.hosts", frontend.hosts);
    const listeners = I.listenerPicker(frontend.listener_ids);
    const http2 = I.checkbox("vhosts.http2", vhost.http2_enabled !== false);
    const http3 = I.http3Switch(vhost.http3_enabled !== false, listeners);
    const certificate = I.certificatePicker(vhost.certificate_id);
    const backends = backendsSection(vhost.backends);
    const balancing = balancingSection(vhost.load_balancing);
    const profile = I.aclProfilePicker(vhost.acl_profile_id);
    const acl = I.aclEditor(vhost.acl, { optional: true });
    const basic = basicAuthSection(vhost.basic_auth);
    const rate = rateLimitSection(vhost.rate_limit);
    const security = securitySection(vhost.security_headers);
    const timeouts = timeoutsSection(vhost.proxy_timeouts);
    const pages = pagesSection(vhost.pages);

    const element = core.el("div", { class: "editor-fields vhost-form" },
      group("vhosts.groupGeneral", true,
        id.element,
        core.el("div", { class: "check-grid" }, enabled.element, forceSsl.element, forwardIp.element, websockets.element, http2.element),
        http3.element, certificate.element),
      group("vhosts.groupFrontend", true, hosts.element, listeners.element),
      group("vhosts.groupBackends", true, backends.element),
      group("vhosts.groupBalancing", false, balancing.element),
      group("vhosts.groupAccess", false, profile.element, acl.element),
      group("vhosts.groupBasicAuth", false, basic.element),
      group("vhosts.groupRateLimit", false, rate.element),
      group("vhosts.groupSecurity", false, security.element),
      group("vhosts.groupTimeouts", false, timeouts.element),
      pages ? group("vhosts.groupPages", false, pages.element) : null);

    return {
      element,
      read() {
        const out = Object.assign({}, vhost);
        out.id = I.requiredText(id.input, "vhosts.id");
        if (!/^[A-Za-z0-9_-]{1,64}$/.test(out.id)) throw I.invalid("integrations.invalidId");
        out.enabled = enabled.input.checked;
        out.force_ssl = forceSsl.input.checked;
        out.forward_client_ip = forwardIp.input.checked;
        out.websockets = websockets.input.checked;
        out.http2_enabled = http2.input.checked;
        out.http3_enabled = http3.input.checked;
        out.certificate_id = certificate.value();
        out.frontend = Object.assign({}, frontend, { hosts: hosts.value(), listener_ids: listeners.value() });
        if (!out.frontend.hosts.length) throw I.invalid("integrations.hostRequired");
        out.backends = backends.value();
        out.load_balancing = balancing.value();
        out.acl_profile_id = profile.value();
        out.acl = acl.value();
        out.basic_auth = basic.value();
        out.rate_limit = rate.value();
        out.security_headers = security.value();
        out.proxy_timeouts = timeouts.value();
        if (pages) {
          // The pages editor leaves a row it cannot read out of its value; saving would drop it.
          if (pages.element.querySelector('[aria-invalid="true"]')) throw I.invalid("settings.invalid_input");
          const value = pages.value();
          if (value !== undefined) out.pages = value;
        }
        return out;
      },
    };
  }

  function backendSummary(vhost) {
    return (vhost.backends || []).map((b) => b.url + (b.enabled === false ? " (" + core.t("integrations.disabled") + ")" : "")).join("\n");
  }

  return {
    init(c) {
      core = c;
      editor = zelGateIntegrations.listEditor({
        container: document.getElementById("panel-vhosts-body"),
        section: "vhosts",
        list: (config) => config.vhosts,
        titleKey: "vhosts.title",
        emptyKey: "vhosts.empty",
        addKey: "vhosts.add",
        dialogTitleKey: "vhosts.dialogTitle",
        name: (vhost) => vhost.id,
        create: newVhost,
        form,
        columns: [
          { headKey: "vhosts.id", cell: (v) => core.el("span", { class: "mono", text: v.id }) },
          { headKey: "vhosts.hosts", cell: (v) => ((v.frontend && v.frontend.hosts) || []).join(", ") },
          { headKey: "vhosts.listeners", cell: (v) => zelGateIntegrations.listenerSummary(v.frontend && v.frontend.listener_ids) },
          { headKey: "vhosts.backends", cell: (v) => core.el("span", { class: "multiline mono", text: backendSummary(v) }) },
          { headKey: "vhosts.state", cell: (v) => zelGateIntegrations.enabledBadge(v.enabled) },
        ],
      });
    },
    render() { editor.render(); },
    reset() { editor.reset(); },
  };
})();
