// The vhost editor: every member of a vhost, from host names, listeners and backends to health,
// locations, cache, transformation, header rules, authentication and timeouts. A form edits a copy
// of one vhost, so members a newer server adds pass through a save unchanged.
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

  const MATCH_TYPES = [
    { value: "prefix", i18n: "vhosts.matchPrefix" },
    { value: "prefix_priority", i18n: "vhosts.matchPrefixPriority" },
    { value: "exact", i18n: "vhosts.matchExact" },
    { value: "regex", i18n: "vhosts.matchRegex" },
    { value: "regex_insensitive", i18n: "vhosts.matchRegexInsensitive" },
  ];
  const REWRITE_MODES = [
    { value: "preserve", i18n: "vhosts.rewritePreserve" },
    { value: "strip_prefix", i18n: "vhosts.rewriteStrip" },
    { value: "replace_prefix", i18n: "vhosts.rewriteReplace" },
    { value: "regex", i18n: "vhosts.rewriteRegex" },
  ];
  const HEADER_OPS = [
    { value: "set", i18n: "vhosts.headerSet" },
    { value: "append", i18n: "vhosts.headerAppend" },
    { value: "remove", i18n: "vhosts.headerRemove" },
  ];
  const SERVER_MODES = [
    { value: "", i18n: "vhosts.inherit" },
    { value: "preserve", i18n: "vhosts.serverPreserve" },
    { value: "hide", i18n: "vhosts.serverHide" },
    { value: "custom", i18n: "vhosts.serverCustom" },
  ];
  const TRI = [
    { value: "", i18n: "vhosts.inherit" },
    { value: "true", i18n: "vhosts.on" },
    { value: "false", i18n: "vhosts.off" },
  ];

  // A new vhost answers on every named listener; the administrator narrows the choice.
  function newVhost() {
    const ids = zelGateIntegrations.endpoints().map((e) => e.id);
    return {
      id: "", enabled: true, force_ssl: false, forward_client_ip: true,
      frontend: { hosts: [], listener_ids: ids },
      backends: [newBackend("main")],
    };
  }

  function newBackend(id) {
    return { id, url: "", weight: 1, enabled: true, backup: false, drain: false, preserve_host: true, protocol: "http1" };
  }

  function group(legendKey, open, ...children) {
    const details = core.el("details", { class: "form-group" }, core.el("summary", { i18n: legendKey }), ...children);
    details.open = !!open;
    return details;
  }

  function help(key) {
    return core.el("p", { class: "section-help", i18n: key });
  }

  // ---- small controls of this editor ----

  // An optional switch: empty follows the global setting.
  function tri(labelKey, value, hintKey) {
    const row = zelGateIntegrations.select(labelKey, TRI, value === true ? "true" : value === false ? "false" : "", hintKey);
    row.value = () => (row.input.value === "" ? null : row.input.value === "true");
    return row;
  }

  function number(labelKey, value, opts = {}) {
    const I = zelGateIntegrations;
    const row = I.input(labelKey, value, { type: "number", min: opts.min === undefined ? 0 : opts.min, max: opts.max, hintKey: opts.hintKey });
    row.value = () => I.numberValue(row.input, labelKey, { min: opts.min, max: opts.max, nullable: !!opts.nullable });
    return row;
  }

  // A list edited one entry per line (commas also separate); `nullable`: empty stands for "not set".
  function lines(labelKey, list, opts = {}) {
    const I = zelGateIntegrations;
    const row = I.textarea(labelKey, (list || []).join("\n"), { rows: opts.rows || 3, hintKey: opts.hintKey, className: "mono" });
    row.value = () => {
      const out = I.splitWords(row.input.value);
      return out.length || !opts.nullable ? out : null;
    };
    return row;
  }

  function optionalPem(labelKey, value, hintKey) {
    const row = zelGateIntegrations.textarea(labelKey, value || "", { rows: 3, hintKey, className: "mono" });
    row.value = () => (row.input.value.trim() ? row.input.value : null);
    return row;
  }

  function grid(...children) {
    return core.el("div", { class: "form-grid" }, ...children);
  }

  function checks(...children) {
    return core.el("div", { class: "check-grid" }, ...children);
  }

  // ---- backends ----

  function backendForm(backend, onRemove) {
    const I = zelGateIntegrations;
    const id = I.input("vhosts.backendId", backend.id);
    const url = I.input("vhosts.backendUrl", backend.url, { type: "url", hintKey: "vhosts.backendUrlHint",
      placeholderKey: "vhosts.backendUrlPlaceholder" });
    const weight = I.input("vhosts.backendWeight", backend.weight === undefined ? 1 : backend.weight, { type: "number", min: 1, max: 256 });
    const protocol = I.select("vhosts.backendProtocol", PROTOCOLS, backend.protocol || "http1");
    const enabled = I.checkbox("vhosts.backendEnabled", backend.enabled !== false);
    const backup = I.checkbox("vhosts.backendBackup", !!backend.backup);
    const drain = I.checkbox("vhosts.backendDrain", !!backend.drain);
    const preserveHost = I.checkbox("vhosts.backendPreserveHost", backend.preserve_host !== false);
    const allowPrivate = I.checkbox("vhosts.backendAllowPrivate", !!backend.allow_private, "vhosts.backendAllowPrivateHint");
    const verify = I.checkbox("vhosts.backendTlsVerify", backend.tls_verify !== false);
    const eligible = I.checkbox("vhosts.backendPoolEligible", backend.pool_eligible !== false, "vhosts.backendPoolEligibleHint");
    const localRisk = I.checkbox("vhosts.backendLocalRisk", !!backend.accept_local_listener_risk, "vhosts.backendLocalRiskHint");
    const serverName = I.input("vhosts.backendTlsServerName", backend.tls_server_name || "", { hintKey: "vhosts.backendTlsServerNameHint" });
    const ca = optionalPem("vhosts.backendTlsCa", backend.tls_ca_pem, "vhosts.backendTlsCaHint");
    const allowlist = lines("vhosts.backendAllowlist", backend.address_allowlist, { hintKey: "vhosts.backendAllowlistHint" });
    const concurrent = number("vhosts.backendMaxConcurrent", backend.max_concurrent_requests || 0, { max: 1000000, hintKey: "vhosts.backendMaxConcurrentHint" });
    const queue = number("vhosts.backendQueueTimeout", backend.queue_timeout_ms || 0, { max: 60000, hintKey: "vhosts.backendQueueTimeoutHint" });
    const removeButton = core.el("button", { type: "button", class: "danger", i18n: "vhosts.removeBackend" });
    const element = core.el("fieldset", { class: "backend" },
      core.el("legend", { i18n: "vhosts.backend" }),
      grid(id.element, url.element, weight.element, protocol.element),
      checks(enabled.element, backup.element, drain.element, preserveHost.element, allowPrivate.element, verify.element),
      group("vhosts.backendAdvanced", false, checks(eligible.element, localRisk.element),
        grid(serverName.element, concurrent.element, queue.element), allowlist.element, ca.element),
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
        out.pool_eligible = eligible.input.checked;
        out.accept_local_listener_risk = localRisk.input.checked;
        out.tls_server_name = I.optionalText(serverName.input);
        out.tls_ca_pem = ca.value();
        out.address_allowlist = allowlist.value();
        out.max_concurrent_requests = concurrent.value();
        out.queue_timeout_ms = queue.value();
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
    const sticky = current.sticky || {};
    const retry = Object.assign({ max_retries: 1, retry_connect_errors: true, retry_timeouts: true, retry_statuses: [502, 503, 504] }, current.retry || {});
    const keepalive = Object.assign({ enabled: true, idle_timeout_seconds: 30, max_idle_per_host: 4, tcp_keepalive_seconds: 30 }, current.keepalive || {});
    const algorithm = I.select("vhosts.algorithm", ALGORITHMS, current.algorithm || "least_connections");
    const slowStart = number("vhosts.slowStart", current.slow_start_seconds === undefined ? 10 : current.slow_start_seconds, { max: 300, hintKey: "vhosts.slowStartHint" });
    const stickyMode = I.select("vhosts.stickyMode", STICKY_MODES, sticky.mode || "off");
    const cookie = I.input("vhosts.stickyCookieName", sticky.cookie_name || "");
    const stickyTtl = number("vhosts.stickyTtl", sticky.ttl_seconds === undefined ? 3600 : sticky.ttl_seconds);
    const retries = number("vhosts.retryMax", retry.max_retries, { max: 255 });
    const retryConnect = I.checkbox("vhosts.retryConnect", retry.retry_connect_errors !== false);
    const retryTimeouts = I.checkbox("vhosts.retryTimeouts", retry.retry_timeouts !== false);
    const retryStatuses = I.input("vhosts.retryStatuses", (retry.retry_statuses || []).join(", "), { hintKey: "vhosts.retryStatusesHint" });
    const keepEnabled = I.checkbox("vhosts.keepaliveEnabled", keepalive.enabled !== false);
    const keepIdle = number("vhosts.keepaliveIdle", keepalive.idle_timeout_seconds);
    const keepMax = number("vhosts.keepaliveMaxIdle", keepalive.max_idle_per_host);
    const keepTcp = number("vhosts.keepaliveTcp", keepalive.tcp_keepalive_seconds);
    const sync = () => {
      cookie.element.hidden = stickyMode.input.value !== "cookie";
      stickyTtl.element.hidden = stickyMode.input.value !== "cookie";
    };
    stickyMode.input.addEventListener("change", sync);
    sync();
    return {
      element: core.el("div", {},
        help("vhosts.help.balancing"),
        grid(algorithm.element, slowStart.element, stickyMode.element, cookie.element, stickyTtl.element),
        core.el("fieldset", {}, core.el("legend", { i18n: "vhosts.retry" }),
          checks(retryConnect.element, retryTimeouts.element), grid(retries.element, retryStatuses.element)),
        core.el("fieldset", {}, core.el("legend", { i18n: "vhosts.keepalive" }),
          keepEnabled.element, grid(keepIdle.element, keepMax.element, keepTcp.element))),
      // Writes its members into `out`, the vhost's load_balancing record.
      read(out) {
        out.algorithm = algorithm.input.value;
        out.slow_start_seconds = slowStart.value();
        out.sticky = Object.assign({}, sticky, { mode: stickyMode.input.value, cookie_name: I.optionalText(cookie.input),
          ttl_seconds: stickyTtl.value() });
        const statuses = I.splitWords(retryStatuses.input.value).map((word) => {
          if (!/^\d{3}$/.test(word)) throw I.invalid("integrations.invalidNumber", { field: core.t("vhosts.retryStatuses") });
          return Number(word);
        });
        out.retry = Object.assign({}, retry, { max_retries: retries.value(), retry_connect_errors: retryConnect.input.checked,
          retry_timeouts: retryTimeouts.input.checked, retry_statuses: statuses });
        out.keepalive = Object.assign({}, keepalive, { enabled: keepEnabled.input.checked, idle_timeout_seconds: keepIdle.value(),
          max_idle_per_host: keepMax.value(), tcp_keepalive_seconds: keepTcp.value() });
      },
    };
  }

  // ---- active and passive health, and the warm-up they cause ----

  function healthSection(balancing) {
    const I = zelGateIntegrations;
    const current = balancing || {};
    const health = Object.assign({ mode: "tcp", path: "/", host: null, interval_ms: 5000, timeout_ms: 2000, slow_response_ms: 1500,
      fall: 3, rise: 2, expected_status_min: 200, expected_status_max: 399 }, current.health_check || {});
    const passive = Object.assign({ enabled: false, count_connect_errors: true, count_timeouts: true, count_io_errors: true,
      count_http_5xx: true, count_slow_responses: false, fall: null, rise: null }, current.passive_health || {});
    const mode = I.select("vhosts.healthMode", HEALTH_MODES, health.mode);
    const path = I.input("vhosts.healthPath", health.path || "/");
    const host = I.input("vhosts.healthHost", health.host || "", { hintKey: "vhosts.healthHostHint" });
    const interval = number("vhosts.healthInterval", health.interval_ms, { min: 250, max: 300000 });
    const timeout = number("vhosts.healthTimeout", health.timeout_ms, { min: 50, max: 60000 });
    const slow = number("vhosts.healthSlow", health.slow_response_ms, { hintKey: "vhosts.healthSlowHint" });
    const rise = number("vhosts.healthRise", health.rise, { min: 1, max: 20, hintKey: "vhosts.healthRiseHint" });
    const fall = number("vhosts.healthFall", health.fall, { min: 1, max: 20, hintKey: "vhosts.healthFallHint" });
    const statusMin = number("vhosts.healthStatusMin", health.expected_status_min, { max: 65535 });
    const statusMax = number("vhosts.healthStatusMax", health.expected_status_max, { max: 65535 });
    const warmup = core.el("p", { class: "warmup-note", attrs: { "aria-live": "polite" } });
    const passiveEnabled = I.checkbox("vhosts.passiveEnabled", passive.enabled, "vhosts.passiveEnabledHint");
    const counted = [
      ["count_connect_errors", "vhosts.passiveConnect"],
      ["count_timeouts", "vhosts.passiveTimeouts"],
      ["count_io_errors", "vhosts.passiveIo"],
      ["count_http_5xx", "vhosts.passive5xx"],
      ["count_slow_responses", "vhosts.passiveSlow"],
    ].map(([key, label]) => ({ key, row: I.checkbox(label, passive[key]) }));
    const passiveFall = number("vhosts.passiveFall", passive.fall, { min: 1, max: 20, nullable: true, hintKey: "vhosts.passiveInheritHint" });
    const passiveRise = number("vhosts.passiveRise", passive.rise, { min: 1, max: 20, nullable: true, hintKey: "vhosts.passiveInheritHint" });

    // New members are probed at once and need `rise` passes in a row, one interval apart.
    const sync = () => {
      const probing = mode.input.value !== "off";
      for (const row of [path, host, statusMin, statusMax]) row.element.hidden = mode.input.value !== "http";
      for (const row of [interval, timeout, slow, rise, fall]) row.element.hidden = !probing;
      if (!probing) {
        warmup.textContent = core.t("vhosts.warmupOff");
        return;
      }
      const passes = Math.max(1, Number(rise.input.value) || 0);
      const seconds = ((passes - 1) * (Number(interval.input.value) || 0)) / 1000;
      warmup.textContent = core.t("vhosts.warmup", { rise: passes, seconds: core.format.number(seconds) });
    };
    for (const control of [mode.input, rise.input, interval.input]) {
      control.addEventListener("change", sync);
      control.addEventListener("input", sync);
    }
    sync();
    return {
      element: core.el("div", {},
        help("vhosts.help.health"), warmup,
        grid(mode.element, path.element, host.element, interval.element, timeout.element, slow.element, rise.element, fall.element,
          statusMin.element, statusMax.element),
        core.el("fieldset", {}, core.el("legend", { i18n: "vhosts.passive" }), passiveEnabled.element,
          checks(...counted.map((c) => c.row.element)), grid(passiveFall.element, passiveRise.element))),
      read(out) {
        out.health_check = Object.assign({}, health, {
          mode: mode.input.value,
          path: path.input.value.trim() || "/",
          host: I.optionalText(host.input),
          interval_ms: interval.value(),
          timeout_ms: timeout.value(),
          slow_response_ms: slow.value(),
          rise: rise.value(),
          fall: fall.value(),
          expected_status_min: statusMin.value(),
          expected_status_max: statusMax.value(),
        });
        const passiveOut = Object.assign({}, passive, { enabled: passiveEnabled.input.checked, fall: passiveFall.value(), rise: passiveRise.value() });
        for (const c of counted) passiveOut[c.key] = c.row.input.checked;
        out.passive_health = passiveOut;
      },
    };
  }

  // ---- cache and transformation overrides ----

  function cacheSection(settings) {
    const I = zelGateIntegrations;
    const current = settings || {};
    const enabled = tri("vhosts.cacheEnabled", current.enabled);
    const defaultTtl = number("vhosts.cacheDefaultTtl", current.default_ttl_seconds, { nullable: true, hintKey: "vhosts.cacheDefaultTtlHint" });
    const maxTtl = number("vhosts.cacheMaxTtl", current.max_ttl_seconds, { nullable: true, hintKey: "vhosts.cacheMaxTtlHint" });
    const maxObject = number("vhosts.cacheMaxObject", current.max_object_bytes, { nullable: true, hintKey: "vhosts.cacheMaxObjectHint" });
    const bypassQuery = tri("vhosts.cacheBypassQuery", current.bypass_query, "vhosts.cacheBypassQueryHint");
    const bypassPrefixes = lines("vhosts.cacheBypassPrefixes", current.bypass_prefixes, { nullable: true, hintKey: "vhosts.cacheBypassPrefixesHint" });
    const ignoreCookies = tri("vhosts.cacheIgnoreCookies", current.static_ignore_cookies, "vhosts.cacheIgnoreCookiesHint");
    const extensions = lines("vhosts.cacheStaticExtensions", current.static_extensions, { nullable: true, hintKey: "vhosts.cacheStaticExtensionsHint" });
    const exposed = [
      ["expose_status", "vhosts.cacheExposeStatus"],
      ["expose_hits", "vhosts.cacheExposeHits"],
      ["expose_cache_status", "vhosts.cacheExposeCacheStatus"],
      ["expose_resident_age", "vhosts.cacheExposeResidentAge"],
    ].map(([key, label]) => ({ key, row: tri(label, current[key]) }));
    return {
      element: core.el("div", {},
        help("vhosts.help.cache"), help("vhosts.help.cacheNever"),
        grid(enabled.element, defaultTtl.element, maxTtl.element, maxObject.element, bypassQuery.element, ignoreCookies.element),
        grid(bypassPrefixes.element, extensions.element),
        core.el("fieldset", {}, core.el("legend", { i18n: "vhosts.cacheHeaders" }), grid(...exposed.map((e) => e.row.element)))),
      value() {
        const out = Object.assign({}, current, {
          enabled: enabled.value(),
          default_ttl_seconds: defaultTtl.value(),
          max_ttl_seconds: maxTtl.value(),
          max_object_bytes: maxObject.value(),
          bypass_query: bypassQuery.value(),
          bypass_prefixes: bypassPrefixes.value(),
          static_ignore_cookies: ignoreCookies.value(),
          static_extensions: extensions.value(),
        });
        for (const e of exposed) out[e.key] = e.row.value();
        if (out.bypass_prefixes) for (const prefix of out.bypass_prefixes) if (!prefix.startsWith("/")) throw I.invalid("vhosts.cachePrefixSlash", { prefix });
        return out;
      },
    };
  }

  function transformSection(settings) {
    const current = Object.assign({ enabled: false }, settings || {});
    const enabled = zelGateIntegrations.checkbox("vhosts.transformEnabled", current.enabled, "vhosts.transformEnabledHint");
    const kinds = [
      ["javascript", "vhosts.transformJavascript"],
      ["css", "vhosts.transformCss"],
      ["html", "vhosts.transformHtml"],
      ["svg", "vhosts.transformSvg"],
      ["json", "vhosts.transformJson"],
    ].map(([key, label]) => ({ key, row: tri(label, current[key]) }));
    const extensions = lines("vhosts.transformExtensions", current.extensions, { nullable: true, hintKey: "vhosts.transformExtensionsHint" });
    return {
      element: core.el("div", {}, help("vhosts.help.transform"), enabled.element, grid(...kinds.map((k) => k.row.element)), extensions.element),
      value() {
        const out = Object.assign({}, current, { enabled: enabled.input.checked, extensions: extensions.value() });
        for (const k of kinds) out[k.key] = k.row.value();
        return out;
      },
    };
  }

  // ---- header rules ----

  function headerRuleRow(rule, onRemove) {
    const I = zelGateIntegrations;
    const op = I.select("vhosts.headerOp", HEADER_OPS, rule.op || "set");
    const name = I.input("vhosts.headerName", rule.name || "");
    const value = I.input("vhosts.headerValue", rule.value || "");
    const removeButton = core.el("button", { type: "button", class: "danger small", i18n: "vhosts.removeHeaderRule", on: { click: () => onRemove() } });
    const sync = () => { value.input.disabled = op.input.value === "remove"; };
    op.input.addEventListener("change", sync);
    sync();
    return {
      element: core.el("div", { class: "rule-row" }, op.element, name.element, value.element, removeButton),
      read() {
        const out = { op: op.input.value, name: I.requiredText(name.input, "vhosts.headerName") };
        if (out.op !== "remove") out.value = value.input.value;
        return out;
      },
    };
  }

  function headerRulesEditor(rules) {
    const current = rules || {};
    const make = (list) => zelGateIntegrations.repeated(list, headerRuleRow, "vhosts.addHeaderRule", () => ({ op: "set", name: "", value: "" }));
    const request = make(current.request);
    const response = make(current.response);
    return {
      element: core.el("div", {},
        core.el("fieldset", {}, core.el("legend", { i18n: "vhosts.headersRequest" }), request.element),
        core.el("fieldset", {}, core.el("legend", { i18n: "vhosts.headersResponse" }), response.element)),
      value: () => Object.assign({}, current, { request: request.value(), response: response.value() }),
    };
  }

  // ---- what responses say about the proxy and the exchange ----

  function diagnosticsSection(vhost) {
    const I = zelGateIntegrations;
    const server = vhost.server_header || null;
    const mode = I.select("vhosts.serverMode", SERVER_MODES, server ? server.mode || "preserve" : "", "vhosts.serverModeHint");
    const serverValue = I.input("vhosts.serverValue", server && server.value ? server.value : "");
    const requestId = tri("vhosts.requestId", vhost.diagnostic_headers ? !!vhost.diagnostic_headers.request_id : null, "vhosts.requestIdHint");
    const timing = I.checkbox("vhosts.timingHeaders", !!vhost.timing_headers, "vhosts.timingHeadersHint");
    const backendHeader = I.checkbox("vhosts.backendHeader", !!vhost.backend_header, "vhosts.backendHeaderHint");
    const backendTiming = I.checkbox("vhosts.backendTimingHeader", !!vhost.backend_timing_header, "vhosts.backendTimingHeaderHint");
    const sync = () => { serverValue.element.hidden = mode.input.value !== "custom"; };
    mode.input.addEventListener("change", sync);
    sync();
    return {
      element: core.el("div", {}, help("vhosts.help.diagnostics"),
        grid(mode.element, serverValue.element, requestId.element),
        checks(timing.element, backendHeader.element, backendTiming.element)),
      read(out) {
        if (mode.input.value === "") {
          out.server_header = null;
        } else {
          out.server_header = Object.assign({}, server || {}, { mode: mode.input.value });
          if (mode.input.value === "custom") out.server_header.value = I.requiredText(serverValue.input, "vhosts.serverValue");
        }
        const id = requestId.value();
        out.diagnostic_headers = id === null ? null : Object.assign({}, vhost.diagnostic_headers || {}, { request_id: id });
        out.timing_headers = timing.input.checked;
        out.backend_header = backendHeader.input.checked;
        out.backend_timing_header = backendTiming.input.checked;
      },
    };
  }

  // ---- forward authentication ----

  function forwardAuthSection(settings) {
    const I = zelGateIntegrations;
    const current = Object.assign({ enabled: false, url: "", login_url: "", allow_private: false, address_allowlist: [], tls_ca_pem: null,
      connect_timeout_seconds: 5, timeout_seconds: 10, request_headers: ["cookie", "authorization", "x-api-key", "user-agent", "accept"],
      response_headers: ["remote-user", "remote-email"], redirect_forbidden: true }, settings || {});
    const enabled = I.checkbox("vhosts.forwardAuthEnabled", current.enabled);
    const url = I.input("vhosts.forwardAuthUrl", current.url, { type: "url", hintKey: "vhosts.forwardAuthUrlHint" });
    const loginUrl = I.input("vhosts.forwardAuthLoginUrl", current.login_url, { type: "url", hintKey: "vhosts.forwardAuthLoginUrlHint" });
    const allowPrivate = I.checkbox("vhosts.forwardAuthAllowPrivate", !!current.allow_private);
    const redirect = I.checkbox("vhosts.forwardAuthRedirect", current.redirect_forbidden !== false, "vhosts.forwardAuthRedirectHint");
    const connect = number("vhosts.forwardAuthConnectTimeout", current.connect_timeout_seconds);
    const timeout = number("vhosts.forwardAuthTimeout", current.timeout_seconds);
    const requestHeaders = lines("vhosts.forwardAuthRequestHeaders", current.request_headers, { hintKey: "vhosts.forwardAuthRequestHeadersHint" });
    const responseHeaders = lines("vhosts.forwardAuthResponseHeaders", current.response_headers, { hintKey: "vhosts.forwardAuthResponseHeadersHint" });
    const allowlist = lines("vhosts.backendAllowlist", current.address_allowlist, { hintKey: "vhosts.backendAllowlistHint" });
    const ca = optionalPem("vhosts.backendTlsCa", current.tls_ca_pem, "vhosts.backendTlsCaHint");
    return {
      element: core.el("div", {}, help("vhosts.help.forwardAuth"), checks(enabled.element, allowPrivate.element, redirect.element),
        grid(url.element, loginUrl.element, connect.element, timeout.element),
        grid(requestHeaders.element, responseHeaders.element, allowlist.element), ca.element),
      value() {
        return Object.assign({}, current, {
          enabled: enabled.input.checked,
          url: url.input.value.trim(),
          login_url: loginUrl.input.value.trim(),
          allow_private: allowPrivate.input.checked,
          redirect_forbidden: redirect.input.checked,
          connect_timeout_seconds: connect.value(),
          timeout_seconds: timeout.value(),
          request_headers: requestHeaders.value().map((h) => h.toLowerCase()),
          response_headers: responseHeaders.value().map((h) => h.toLowerCase()),
          address_allowlist: allowlist.value(),
          tls_ca_pem: ca.value(),
        });
      },
    };
  }

  // ---- the vhost's own TLS protocol policy ----

  function tlsPolicySection(policy) {
    const I = zelGateIntegrations;
    const current = Object.assign({ tls12: true, tls13: true, cipher_suites: [] }, policy || {});
    const own = I.checkbox("vhosts.tlsPolicyOwn", !!policy, "vhosts.tlsPolicyOwnHint");
    const tls12 = I.checkbox("vhosts.tlsPolicy12", current.tls12 !== false);
    const tls13 = I.checkbox("vhosts.tlsPolicy13", current.tls13 !== false);
    const suites = lines("vhosts.tlsPolicySuites", current.cipher_suites, { hintKey: "vhosts.tlsPolicySuitesHint" });
    const body = core.el("div", {}, checks(tls12.element, tls13.element), suites.element);
    const sync = () => { body.hidden = !own.input.checked; };
    own.input.addEventListener("change", sync);
    sync();
    return {
      element: core.el("div", {}, help("vhosts.help.tlsPolicy"), own.element, body),
      value() {
        if (!own.input.checked) return null;
        return Object.assign({}, current, { tls12: tls12.input.checked, tls13: tls13.input.checked, cipher_suites: suites.value() });
      },
    };
  }

  // ---- locations ----

  function routeForm(route, onRemove) {
    const I = zelGateIntegrations;
    const response = route.response || null;
    const id = I.input("vhosts.routeId", route.id || "");
    const path = I.input("vhosts.routePath", route.path_prefix === undefined ? "/" : route.path_prefix, { hintKey: "vhosts.routePathHint" });
    const match = I.select("vhosts.routeMatch", MATCH_TYPES, route.match_type || "prefix");
    const backend = I.input("vhosts.routeBackend", route.backend_id || "", { hintKey: "vhosts.routeBackendHint" });
    const enabled = I.checkbox("vhosts.routeEnabled", route.enabled !== false);
    const cache = tri("vhosts.routeCache", route.cache === undefined ? null : route.cache, "vhosts.routeCacheHint");
    const rewrite = route.rewrite || { mode: "preserve", value: "" };
    const rewriteMode = I.select("vhosts.rewriteMode", REWRITE_MODES, rewrite.mode || "preserve");
    const rewriteValue = I.input("vhosts.rewriteValue", rewrite.value || "", { hintKey: "vhosts.rewriteValueHint" });
    const local = I.checkbox("vhosts.routeLocal", !!response, "vhosts.routeLocalHint");
    const status = number("vhosts.routeStatus", response ? response.status : 200, { min: 100, max: 599 });
    const contentType = I.input("vhosts.routeContentType", response ? response.content_type : "text/plain; charset=utf-8");
    const body = I.textarea("vhosts.routeBody", response ? response.body : "", { rows: 3 });
    const acl = I.aclEditor(route.acl, { optional: true, legendKey: "vhosts.routeAcl" });
    const headers = headerRulesEditor(route.headers);
    const localBody = core.el("div", {}, grid(status.element, contentType.element), body.element);
    const sync = () => {
      localBody.hidden = !local.input.checked;
      rewriteValue.element.hidden = !["replace_prefix", "regex"].includes(rewriteMode.input.value);
    };
    local.input.addEventListener("change", sync);
    rewriteMode.input.addEventListener("change", sync);
    sync();
    const removeButton = core.el("button", { type: "button", class: "danger", i18n: "vhosts.removeRoute", on: { click: () => onRemove() } });
    return {
      element: core.el("fieldset", { class: "route" }, core.el("legend", { i18n: "vhosts.route" }),
        grid(id.element, path.element, match.element, backend.element, cache.element, rewriteMode.element, rewriteValue.element),
        checks(enabled.element, local.element), localBody,
        group("vhosts.routeMore", false, acl.element, headers.element),
        removeButton),
      read() {
        const out = Object.assign({}, route);
        out.id = I.requiredText(id.input, "vhosts.routeId");
        out.path_prefix = I.requiredText(path.input, "vhosts.routePath");
        out.match_type = match.input.value;
        const backendId = I.optionalText(backend.input);
        if (backendId === null) delete out.backend_id; else out.backend_id = backendId;
        out.enabled = enabled.input.checked;
        out.cache = cache.value();
        out.rewrite = { mode: rewriteMode.input.value, value: rewriteValue.element.hidden ? "" : rewriteValue.input.value };
        if (local.input.checked) {
          out.response = { status: status.value(), content_type: contentType.input.value.trim(), body: body.input.value };
        } else {
          delete out.response;
        }
        out.acl = acl.value();
        out.headers = headers.value();
        return out;
      },
    };
  }

  function routesSection(routes) {
    const list = zelGateIntegrations.repeated(routes, routeForm, "vhosts.addRoute",
      (n) => ({ id: "location-" + n, path_prefix: "/", match_type: "prefix", enabled: true }));
    return { element: core.el("div", {}, help("vhosts.help.routes"), list.element), value: list.value };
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

  function countryLimitRow(limit, onRemove) {
    const I = zelGateIntegrations;
    const country = I.input("vhosts.rateCountry", limit.country || "");
    const requests = number("vhosts.rateRequests", limit.requests === undefined ? 120 : limit.requests, { min: 1, max: 1000000 });
    const windowSeconds = number("vhosts.rateWindow", limit.window_seconds === undefined ? 60 : limit.window_seconds, { min: 1, max: 3600 });
    const burst = number("vhosts.rateBurst", limit.burst === undefined ? 30 : limit.burst, { max: 1000000 });
    const removeButton = core.el("button", { type: "button", class: "danger small", i18n: "vhosts.removeCountryLimit", on: { click: () => onRemove() } });
    return {
      element: core.el("div", { class: "form-grid" }, country.element, requests.element, windowSeconds.element, burst.element, removeButton),
      read() {
        const code = I.requiredText(country.input, "vhosts.rateCountry").toUpperCase();
        if (!/^[A-Z]{2}$/.test(code)) throw I.invalid("integrations.invalidCountry", { country: code });
        return Object.assign({}, limit, { country: code, requests: requests.value(), window_seconds: windowSeconds.value(), burst: burst.value() });
      },
    };
  }

  function rateLimitSection(settings) {
    const I = zelGateIntegrations;
    const current = Object.assign({ enabled: false, requests: 120, window_seconds: 60, burst: 30 }, settings || {});
    const enabled = I.checkbox("vhosts.rateEnabled", current.enabled);
    const requests = I.input("vhosts.rateRequests", current.requests, { type: "number", min: 1, max: 1000000 });
    const windowSeconds = I.input("vhosts.rateWindow", current.window_seconds, { type: "number", min: 1, max: 3600 });
    const burst = I.input("vhosts.rateBurst", current.burst, { type: "number", min: 0, max: 1000000 });
    const countries = I.countryAccessEditor(current.country_access, "vhosts.rateCountryAccess");
    const limits = I.repeated(current.country_limits, countryLimitRow, "vhosts.addCountryLimit", () => ({ country: "" }));
    return {
      element: core.el("div", {}, help("vhosts.help.rateLimit"), enabled.element,
        core.el("div", { class: "form-grid" }, requests.element, windowSeconds.element, burst.element),
        countries.element,
        core.el("fieldset", {}, core.el("legend", { i18n: "vhosts.rateCountryLimits" }), limits.element)),
      value() {
        return Object.assign({}, current, {
          enabled: enabled.input.checked,
          requests: I.numberValue(requests.input, "vhosts.rateRequests", { min: 1, max: 1000000 }),
          window_seconds: I.numberValue(windowSeconds.input, "vhosts.rateWindow", { min: 1, max: 3600 }),
          burst: I.numberValue(burst.input, "vhosts.rateBurst", { max: 1000000 }),
          country_access: countries.value(),
          country_limits: limits.value(),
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
    const permissions = I.input("vhosts.permissionsPolicy", current.permissions_policy || "");
    return {
      element: core.el("div", {}, help("vhosts.help.security"),
        core.el("div", { class: "check-grid" }, hstsEnabled.element, subdomains.element, preload.element, nosniff.element),
        core.el("div", { class: "form-grid" }, maxAge.element, frame.element, referrer.element, csp.element, permissions.element)),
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
          permissions_policy: I.optionalText(permissions.input),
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
      element: core.el("div", {}, help("vhosts.help.timeouts"), core.el("div", { class: "form-grid" }, fields.map((f) => f.row.element))),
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
    const cloudflare = I.checkbox("vhosts.cloudflareClientIp", !!vhost.cloudflare_client_ip, "vhosts.cloudflareClientIpHint");
    const websockets = I.checkbox("vhosts.websockets", vhost.websockets !== false);
    const wsLegacy = I.checkbox("vhosts.websocketLegacy", !!vhost.websocket_legacy_support, "vhosts.websocketLegacyHint");
    const ws8441 = I.checkbox("vhosts.websocketHttp2", !!vhost.websocket_rfc8441, "vhosts.websocketHttp2Hint");
    const ws9220 = I.checkbox("vhosts.websocketHttp3", !!vhost.websocket_rfc9220, "vhosts.websocketHttp3Hint");
    const hosts = I.hostList("vhosts.hosts", frontend.hosts);
    const listeners = I.listenerPicker(frontend.listener_ids);
    const http2 = I.checkbox("vhosts.http2", vhost.http2_enabled !== false);
    const http3 = I.http3Switch(vhost.http3_enabled !== false, listeners);
    const certificate = I.certificatePicker(vhost.certificate_id);
    const backends = backendsSection(vhost.backends);
    const balancing = balancingSection(vhost.load_balancing);
    const health = healthSection(vhost.load_balancing);
    const routes = routesSection(vhost.routes);
    const cache = cacheSection(vhost.cache);
    const transform = transformSection(vhost.transform);
    const headers = headerRulesEditor(vhost.headers);
    const diagnostics = diagnosticsSection(vhost);
    const profile = I.aclProfilePicker(vhost.acl_profile_id);
    const acl = I.aclEditor(vhost.acl, { optional: true });
    const basic = basicAuthSection(vhost.basic_auth);
    const forwardAuth = forwardAuthSection(vhost.tinyauth);
    const rate = rateLimitSection(vhost.rate_limit);
    const security = securitySection(vhost.security_headers);
    const tlsPolicy = tlsPolicySection(vhost.tls_policy);
    const timeouts = timeoutsSection(vhost.proxy_timeouts);
    const pages = pagesSection(vhost.pages);

    const element = core.el("div", { class: "editor-fields vhost-form" },
      group("vhosts.groupGeneral", true,
        id.element,
        checks(enabled.element, forceSsl.element, forwardIp.element, http2.element),
        http3.element, certificate.element),
      group("vhosts.groupFrontend", true, help("vhosts.help.frontend"), hosts.element, listeners.element),
      group("vhosts.groupBackends", true, backends.element),
      group("vhosts.groupHealth", false, health.element),
      group("vhosts.groupBalancing", false, balancing.element),
      group("vhosts.groupRoutes", false, routes.element),
      group("vhosts.groupCache", false, cache.element),
      group("vhosts.groupTransform", false, transform.element),
      group("vhosts.groupHeaders", false, help("vhosts.help.headers"), headers.element),
      group("vhosts.groupDiagnostics", false, diagnostics.element),
      group("vhosts.groupWebsockets", false, help("vhosts.help.websockets"),
        checks(websockets.element, wsLegacy.element, ws8441.element, ws9220.element)),
      group("vhosts.groupClientAddress", false, help("vhosts.help.clientAddress"), cloudflare.element),
      group("vhosts.groupAccess", false, help("vhosts.help.access"), profile.element, acl.element),
      group("vhosts.groupBasicAuth", false, help("vhosts.help.basicAuth"), basic.element),
      group("vhosts.groupForwardAuth", false, forwardAuth.element),
      group("vhosts.groupRateLimit", false, rate.element),
      group("vhosts.groupSecurity", false, security.element),
      group("vhosts.groupTlsPolicy", false, tlsPolicy.element),
      group("vhosts.groupTimeouts", false, timeouts.element),
      pages ? group("vhosts.groupPages", false, help("vhosts.help.pages"), pages.element) : null);

    return {
      element,
      read() {
        const out = Object.assign({}, vhost);
        out.id = I.requiredText(id.input, "vhosts.id");
        if (!/^[A-Za-z0-9_-]{1,64}$/.test(out.id)) throw I.invalid("integrations.invalidId");
        out.enabled = enabled.input.checked;
        out.force_ssl = forceSsl.input.checked;
        out.forward_client_ip = forwardIp.input.checked;
        out.cloudflare_client_ip = cloudflare.input.checked;
        out.websockets = websockets.input.checked;
        out.websocket_legacy_support = wsLegacy.input.checked;
        out.websocket_rfc8441 = ws8441.input.checked;
        out.websocket_rfc9220 = ws9220.input.checked;
        out.http2_enabled = http2.input.checked;
        out.http3_enabled = http3.input.checked;
        out.certificate_id = certificate.value();
        out.frontend = Object.assign({}, frontend, { hosts: hosts.value(), listener_ids: listeners.value() });
        if (!out.frontend.hosts.length) throw I.invalid("integrations.hostRequired");
        out.backends = backends.value();
        out.load_balancing = Object.assign({}, vhost.load_balancing || {});
        balancing.read(out.load_balancing);
        health.read(out.load_balancing);
        out.routes = routes.value();
        out.cache = cache.value();
        out.transform = transform.value();
        out.headers = headers.value();
        diagnostics.read(out);
        out.acl_profile_id = profile.value();
        out.acl = acl.value();
        out.basic_auth = basic.value();
        out.tinyauth = forwardAuth.value();
        out.rate_limit = rate.value();
        out.security_headers = security.value();
        const policy = tlsPolicy.value();
        if (policy === null) delete out.tls_policy; else out.tls_policy = policy;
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

  // One line per backend; its URL breaks only at its separators.
  function backendSummary(vhost) {
    return (vhost.backends || []).flatMap((b, i) => [i ? "\n" : null, ...core.address(b.url || ""),
      b.enabled === false ? " (" + core.t("integrations.disabled") + ")" : null]);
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
          { headKey: "vhosts.backends", cell: (v) => core.el("span", { class: "multiline mono whole" }, ...backendSummary(v)) },
          { headKey: "vhosts.state", cell: (v) => zelGateIntegrations.enabledBadge(v.enabled) },
        ],
      });
    },
    render() { editor.render(); },
    reset() { editor.reset(); },
  };
})();
