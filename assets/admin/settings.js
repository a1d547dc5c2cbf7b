// The settings tabs, their address and their forms.
window.zelGateSettings = (function () {
  "use strict";
  let core = null;

  const TABS = ["listeners", "docker-agents", "response", "cache", "transform", "headers", "forwarding", "pages",
    "prometheus", "administration", "tls-policy", "manual-config", "security"];
  const TAB_LABELS = {
    "listeners": "settings.tab.listeners", "docker-agents": "settings.tab.docker-agents",
    "response": "settings.tab.response", "cache": "settings.tab.cache", "transform": "settings.tab.transform",
    "headers": "settings.tab.headers", "forwarding": "settings.tab.forwarding", "pages": "settings.tab.pages",
    "prometheus": "settings.tab.prometheus", "administration": "settings.tab.administration",
    "tls-policy": "settings.tab.tls-policy", "manual-config": "settings.tab.manual-config",
    "security": "settings.tab.security",
  };
  const TOKEN_PLACEHOLDER = "********";

  // Field descriptions: `key` is the member edited, `i18n` its label, `kind` the control:
  // bool, int, optInt, text, optText, enum (`options`), lines (list of texts, one a line), ints (list of
  // numbers), token, group (a fieldset over the same object), object (a member object), optObject (an
  // object or null, `defaults` when switched on), records (a list of objects, `make` builds a new one).
  const f = (key, kind, i18n, extra) => Object.assign({ key, kind, i18n }, extra || {});
  const opt = (value, i18n) => ({ value, i18n });
  const ALLOW_DENY = [opt("allow", "settings.option.allow"), opt("deny", "settings.option.deny")];
  const HEADER_OPS = [opt("set", "settings.option.set"), opt("append", "settings.option.append"),
    opt("remove", "settings.option.remove")];
  // Ids other sections define, offered where a section refers to them.
  const LISTENER_IDS = (c) => ((c.listeners && c.listeners.endpoints) || []).map((e) => e.id);
  const CERTIFICATE_IDS = (c) => ((c.tls && c.tls.certificates) || []).map((x) => x.id);
  const CERTIFICATE_LABEL = (id) => window.zelGateIntegrations.certificateLabel(id);
  const ACL_PROFILE_IDS = (c) => (c.acl_profiles || []).map((x) => x.id);
  const HTTP3_DEFAULTS = { alt_svc_max_age: 3600, max_concurrent_connections: 512, max_concurrent_bidistream: 100,
    max_concurrent_unistream: 100, max_idle_timeout: 10 };

  const LISTENER_FIELDS = [
    f("id", "text", "settings.field.id"),
    f("name", "text", "settings.field.name"),
    f("scope", "enum", "settings.field.scope", { hint: "settings.hint.scope",
      options: [opt("internal", "settings.option.internal"), opt("public", "settings.option.public")] }),
    f("enabled", "bool", "settings.field.enabled"),
    f("binding", "object", "settings.field.binding", { fields: [
      f("address", "text", "settings.field.address", { hint: "settings.hint.socket_address" }),
      f("tls", "bool", "settings.field.tls"),
      f("http2", "bool", "settings.field.http2"),
      f("h2c", "bool", "settings.field.h2c"),
      f("http3", "optObject", "settings.field.http3", { defaults: HTTP3_DEFAULTS, fields: [
        f("alt_svc_max_age", "int", "settings.field.alt_svc_max_age"),
        f("max_concurrent_connections", "int", "settings.field.max_concurrent_connections"),
        f("max_concurrent_bidistream", "int", "settings.field.max_concurrent_bidistream"),
        f("max_concurrent_unistream", "int", "settings.field.max_concurrent_unistream"),
        f("max_idle_timeout", "int", "settings.field.max_idle_timeout"),
      ] }),
    ] }),
    f("additional_addresses", "lines", "settings.field.additional_addresses", { hint: "settings.hint.one_per_line" }),
  ];

  const AGENT_FIELDS = [
    f("id", "text", "settings.field.id"),
    f("name", "text", "settings.field.name"),
    f("enabled", "bool", "settings.field.enabled"),
    f("endpoint", "text", "settings.field.endpoint"),
    f("token", "token", "settings.field.token", { hint: "settings.hint.token" }),
    f("tls_fingerprint_sha256", "optText", "settings.field.tls_fingerprint_sha256"),
    f("base_domain", "text", "settings.field.base_domain"),
    f("poll_interval_seconds", "int", "settings.field.poll_interval_seconds"),
    f("certificate_id", "ref", "settings.field.certificate_id", { choices: CERTIFICATE_IDS,
      label: CERTIFICATE_LABEL, none: "settings.default_certificate" }),
    f("acl_profile_id", "ref", "settings.field.acl_profile_id", { choices: ACL_PROFILE_IDS,
      none: "settings.no_acl_profile" }),
    f("default_target_ip", "optText", "settings.field.default_target_ip"),
    f("listener_ids", "refs", "settings.field.listener_ids", { choices: LISTENER_IDS,
      empty: "settings.no_listeners" }),
  ];

  const HEADER_RULE_FIELDS = [
    f("op", "enum", "settings.field.op", { options: HEADER_OPS }),
    f("name", "text", "settings.field.header_name"),
    f("value", "optText", "settings.field.header_value"),
  ];

  const FORMS = {
    "listeners": {
      section: "listeners", hint: "settings.hint.listeners_restart",
      value: (c) => c.listeners || { endpoints: [] },
      fields: [f("endpoints", "records", "settings.field.endpoints", { item: "settings.item.listener", add: "settings.add.listener",
        fields: LISTENER_FIELDS,
        make: () => ({ id: "", name: "", scope: "internal", enabled: true,
          binding: { address: "", tls: false, http2: true, h2c: false, http3: null }, additional_addresses: [] }) })],
    },
    "docker-agents": {
      section: "docker-agents",
      value: (c) => c.docker_agents || { agents: [] },
      fields: [f("agents", "records", "settings.field.agents", { item: "settings.item.agent", add: "settings.add.agent", fields: AGENT_FIELDS,
        make: () => ({ id: "", name: "", enabled: true, endpoint: "", token: "", base_domain: "",
          poll_interval_seconds: 30, listener_ids: [], assignments: [] }) })],
    },
    "response": {
      section: "response",
      value: (c) => ({ server_header: c.server_header, diagnostic_headers: c.diagnostic_headers,
        compression: c.compression }),
      fields: [
        f("server_header", "object", "settings.field.server_header", { fields: [
          f("mode", "enum", "settings.field.server_header_mode", { options: [
            opt("preserve", "settings.option.preserve"), opt("hide", "settings.option.hide"),
            opt("custom", "settings.option.custom")] }),
          f("value", "text", "settings.field.server_header_value", { hint: "settings.hint.server_header_value" }),
        ] }),
        f("diagnostic_headers", "object", "settings.field.diagnostic_headers", { fields: [
          f("request_id", "bool", "settings.field.request_id"),
        ] }),
        f("compression", "object", "settings.field.compression", { fields: [
          f("gzip", "bool", "settings.field.gzip"),
          f("br", "bool", "settings.field.br"),
          f("zstd", "bool", "settings.field.zstd"),
          f("deflate", "bool", "settings.field.deflate"),
          f("min_bytes", "int", "settings.field.min_bytes"),
        ] }),
      ],
    },
    "cache": {
      section: "cache",
      value: (c) => c.cache,
      fields: [
        f(null, "group", "settings.group.cache_memory", { fields: [
          f("enabled", "bool", "settings.field.enabled"),
          f("max_bytes", "int", "settings.field.max_bytes"),
          f("max_object_bytes", "int", "settings.field.max_object_bytes"),
          f("max_entries", "int", "settings.field.max_entries"),
          f("default_ttl_seconds", "int", "settings.field.default_ttl_seconds"),
          f("max_ttl_seconds", "int", "settings.field.max_ttl_seconds"),
        ] }),
        f(null, "group", "settings.group.cache_cold", { fields: [
          f("cold_enabled", "bool", "settings.field.cold_enabled"),
          f("cold_path", "text", "settings.field.cold_path"),
          f("cold_max_bytes", "int", "settings.field.cold_max_bytes"),
          f("cold_max_entries", "int", "settings.field.cold_max_entries"),
          f("cold_gc_interval_seconds", "int", "settings.field.cold_gc_interval_seconds"),
          f("cold_gc_max_delete", "int", "settings.field.cold_gc_max_delete"),
          f("cold_after_seconds", "int", "settings.field.cold_after_seconds"),
          f("cold_on_idle", "bool", "settings.field.cold_on_idle"),
          f("cold_max_hot_seconds", "int", "settings.field.cold_max_hot_seconds"),
          f("cold_on_age", "bool", "settings.field.cold_on_age"),
          f("cold_on_lru", "bool", "settings.field.cold_on_lru"),
          f("cold_on_shutdown", "bool", "settings.field.cold_on_shutdown"),
        ] }),
        f(null, "group", "settings.group.cache_bypass", { fields: [
          f("bypass_query", "bool", "settings.field.bypass_query"),
          f("bypass_prefixes", "lines", "settings.field.bypass_prefixes", { hint: "settings.hint.one_per_line" }),
          f("static_ignore_cookies", "bool", "settings.field.static_ignore_cookies"),
          f("static_extensions", "lines", "settings.field.static_extensions", { hint: "settings.hint.one_per_line" }),
        ] }),
        f(null, "group", "settings.group.cache_collapse", { fields: [
          f("collapse_enabled", "bool", "settings.field.collapse_enabled"),
          f("collapse_wait_timeout_ms", "int", "settings.field.collapse_wait_timeout_ms"),
          f("collapse_timeout_fallback", "enum", "settings.field.collapse_timeout_fallback", { options: [
            opt("origin", "settings.option.origin"), opt("stale_if_available", "settings.option.stale_if_available")] }),
        ] }),
        f(null, "group", "settings.group.cache_stale", { fields: [
          f("stale_if_error_timeout", "bool", "settings.field.stale_if_error_timeout"),
          f("stale_if_error_connection", "bool", "settings.field.stale_if_error_connection"),
          f("stale_if_error_dns", "bool", "settings.field.stale_if_error_dns"),
          f("stale_if_error_tls", "bool", "settings.field.stale_if_error_tls"),
          f("stale_if_error_statuses", "ints", "settings.field.stale_if_error_statuses", { hint: "settings.hint.numbers" }),
        ] }),
        f(null, "group", "settings.group.cache_refresh", { fields: [
          f("proactive_refresh_enabled", "bool", "settings.field.proactive_refresh_enabled"),
          f("proactive_refresh_before_expiry_seconds", "int", "settings.field.proactive_refresh_before_expiry_seconds"),
          f("proactive_refresh_percent", "int", "settings.field.proactive_refresh_percent"),
          f("proactive_refresh_max_inflight", "int", "settings.field.proactive_refresh_max_inflight"),
        ] }),
        f(null, "group", "settings.group.cache_expose", { fields: [
          f("expose_status", "bool", "settings.field.expose_status"),
          f("expose_hits", "bool", "settings.field.expose_hits"),
          f("expose_cache_status", "bool", "settings.field.expose_cache_status"),
          f("expose_resident_age", "bool", "settings.field.expose_resident_age"),
        ] }),
      ],
    },
    "transform": {
      section: "transform",
      value: (c) => c.transform,
      fields: [
        f("enabled", "bool", "settings.field.enabled"),
        f("javascript", "bool", "settings.field.javascript"),
        f("css", "bool", "settings.field.css"),
        f("html", "bool", "settings.field.html"),
        f("svg", "bool", "settings.field.svg"),
        f("json", "bool", "settings.field.json"),
        f("extensions", "lines", "settings.field.extensions", { hint: "settings.hint.one_per_line" }),
        f("max_body_bytes", "int", "settings.field.max_body_bytes"),
      ],
    },
    "headers": {
      section: "headers",
      value: (c) => c.headers || { request: [], response: [] },
      fields: [
        f("request", "records", "settings.field.request_headers", { item: "settings.item.header_rule", add: "settings.add.header_rule",
          fields: HEADER_RULE_FIELDS, make: () => ({ op: "set", name: "", value: "" }) }),
        f("response", "records", "settings.field.response_headers", { item: "settings.item.header_rule", add: "settings.add.header_rule",
          fields: HEADER_RULE_FIELDS, make: () => ({ op: "set", name: "", value: "" }) }),
      ],
    },
    "forwarding": {
      section: "forwarding",
      value: (c) => c.forwarding,
      fields: [
        f("trusted_proxies", "lines", "settings.field.trusted_proxies", { hint: "settings.hint.cidrs" }),
        f("trust_forwarded_proto", "bool", "settings.field.trust_forwarded_proto"),
      ],
    },
    "pages": {
      section: "pages",
      value: (c) => c.pages || { errors: {}, direct_ip: null, unknown_host: null },
      custom: "pages",
    },
    "prometheus": {
      section: "prometheus",
      value: (c) => c.prometheus,
      fields: [
        f("enabled", "bool", "settings.field.enabled"),
        f("listen", "text", "settings.field.listen", { hint: "settings.hint.socket_address" }),
        f("path", "text", "settings.field.path"),
        f("allowed_cidrs", "lines", "settings.field.allowed_cidrs", { hint: "settings.hint.cidrs" }),
        f("bearer_token_env", "optText", "settings.field.bearer_token_env", { hint: "settings.hint.bearer_token_env" }),
        f("allow_trusted_network_without_token", "bool", "settings.field.allow_trusted_network_without_token"),
        f("include_system", "bool", "settings.field.include_system"),
        f("include_vhosts", "bool", "settings.field.include_vhosts"),
        f("include_backends", "bool", "settings.field.include_backends"),
        f("include_docker_vhosts", "bool", "settings.field.include_docker_vhosts"),
        f("include_cache_domains", "bool", "settings.field.include_cache_domains"),
        f("include_streams", "bool", "settings.field.include_streams"),
        f("include_logging", "bool", "settings.field.include_logging"),
      ],
    },
    "administration": {
      section: "administration",
      value: (c) => c.administration,
      fields: [
        f("listen", "optText", "settings.field.admin_listen", { hint: "settings.hint.admin_listen" }),
        f("tls", "bool", "settings.field.admin_tls"),
        f("certificate_id", "ref", "settings.field.admin_certificate_id", { choices: CERTIFICATE_IDS,
          label: CERTIFICATE_LABEL, none: "settings.default_certificate", hint: "settings.hint.admin_certificate" }),
        f("allowed_hosts", "lines", "settings.field.allowed_hosts", { hint: "settings.hint.one_per_line" }),
        f("session_days", "int", "settings.field.session_days", { hint: "settings.hint.session_days" }),
      ],
    },
    "tls-policy": {
      section: "tls",
      // Only the policy is edited here; the certificates are the TLS panel's and are taken fresh at saving.
      value: (c) => (c.tls && c.tls.policy) || { tls12: true, tls13: true, cipher_suites: [] },
      build: (policy) => Object.assign(core.copyConfig().tls, { policy }),
      fields: [
        f("tls12", "bool", "settings.field.tls12"),
        f("tls13", "bool", "settings.field.tls13"),
        f("cipher_suites", "lines", "settings.field.cipher_suites", { hint: "settings.hint.cipher_suites" }),
      ],
    },
    "host-policies": {
      section: "host-policies",
      value: (c) => c.host_policies || [],
      list: { i18n: "settings.field.host_policies", item: "settings.item.host_policy", add: "settings.add.host_policy",
        make: () => ({ hosts: [], acl: { default: "deny", rules: [] } }),
        fields: [
          f("hosts", "lines", "settings.field.hosts", { hint: "settings.hint.one_per_line" }),
          f("acl", "object", "settings.field.acl", { fields: [
            f("default", "enum", "settings.field.acl_default", { options: ALLOW_DENY }),
            f("rules", "records", "settings.field.acl_rules", { item: "settings.item.acl_rule", add: "settings.add.acl_rule",
              make: () => ({ network: "", action: "allow" }), fields: [
                f("network", "text", "settings.field.network", { hint: "settings.hint.network" }),
                f("action", "enum", "settings.field.action", { options: ALLOW_DENY }),
              ] }),
          ] }),
        ] },
    },
  };

  // Per form: the working value, whether it holds unsaved edits and which controls hold unreadable input.
  const forms = {};
  let root = null;
  let tabButtons = {};
  let tabPanels = {};
  let current = "listeners";
  let manual = null;
  let audit = null;
  let password = null;

  let choiceCount = 0;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function touch(st) {
    if (!st.dirty) {
      st.dirty = true;
      if (st.status) st.status.textContent = core.t("settings.unsaved");
    }
  }

  // A control holding input that cannot be read is marked; a form with a marked control is not saved.
  function setInvalid(control, bad) {
    if (bad) control.setAttribute("aria-invalid", "true");
    else control.removeAttribute("aria-invalid");
  }

  function loadedConfig() {
    const env = core.envelope();
    return env && env.config ? env.config : {};
  }

  const linesOf = (text) => text.split("\n").map((s) => s.trim()).filter((s) => s !== "");

  function control(st, obj, d) {
    const value = obj[d.key];
    let input;
    switch (d.kind) {
      case "bool":
        input = core.el("input", { type: "checkbox", checked: !!value });
        input.addEventListener("change", () => { obj[d.key] = input.checked; touch(st); });
        return core.field(d.i18n, input, d.hint);
      case "int":
      case "optInt":
        input = core.el("input", { type: "text", value: value === null || value === undefined ? "" : String(value),
          attrs: { inputmode: "numeric", autocomplete: "off" } });
        input.addEventListener("input", () => {
          const text = input.value.trim();
          if (text === "" && d.kind === "optInt") {
            obj[d.key] = null;
            setInvalid(input, false);
          } else if (/^[0-9]{1,15}$/.test(text)) {
            obj[d.key] = Number(text);
            setInvalid(input, false);
          } else {
            setInvalid(input, true);
          }
          touch(st);
        });
        return core.field(d.i18n, input, d.hint);
      case "text":
      case "optText":
        input = core.el("input", { type: "text", value: value === null || value === undefined ? "" : String(value),
          attrs: { autocomplete: "off", spellcheck: "false" } });
        input.addEventListener("input", () => {
          obj[d.key] = d.kind === "optText" && input.value.trim() === "" ? null : input.value;
          touch(st);
        });
        return core.field(d.i18n, input, d.hint);
      case "token": {
        // The server sends the placeholder in place of a stored token and keeps the token when the
        // placeholder comes back; only a typed token replaces it.
        const stored = value;
        input = core.el("input", { type: "password", value: "", attrs: { autocomplete: "new-password" } });
        if (stored === TOKEN_PLACEHOLDER) {
          input.setAttribute("data-i18n-placeholder", "settings.token_unchanged");
          input.placeholder = core.t("settings.token_unchanged");
        }
        input.addEventListener("input", () => {
          obj[d.key] = input.value === "" ? stored : input.value;
          touch(st);
        });
        return core.field(d.i18n, input, d.hint);
      }
      case "enum": {
        input = core.el("select", {}, d.options.map((o) => core.el("option", { value: o.value, i18n: o.i18n })));
        const known = d.options.some((o) => o.value === value);
        if (!known && value !== undefined && value !== null) {
          input.append(core.el("option", { value: String(value), text: String(value) }));
        }
        input.value = value === undefined || value === null ? d.options[0].value : String(value);
        if (value === undefined || value === null) obj[d.key] = input.value;
        input.addEventListener("change", () => { obj[d.key] = input.value; touch(st); });
        return core.field(d.i18n, input, d.hint);
      }
      case "lines":
        input = core.el("textarea", { value: (value || []).join("\n"), attrs: { rows: "3", spellcheck: "false" } });
        input.addEventListener("input", () => { obj[d.key] = linesOf(input.value); touch(st); });
        return core.field(d.i18n, input, d.hint);
      case "ints":
        input = core.el("input", { type: "text", value: (value || []).join(", "), attrs: { autocomplete: "off" } });
        input.addEventListener("input", () => {
          const parts = input.value.split(/[\s,]+/).filter((s) => s !== "");
          const bad = parts.some((s) => !/^[0-9]{1,5}$/.test(s));
          setInvalid(input, bad);
          if (!bad) obj[d.key] = parts.map(Number);
          touch(st);
        });
        return core.field(d.i18n, input, d.hint);
      case "ref": {
        const ids = d.choices(loadedConfig());
        input = core.el("select", {}, core.el("option", { value: "", i18n: d.none }),
          ids.map((id) => core.el("option", { value: id, text: d.label ? d.label(id) : id })));
        if (value && !ids.includes(value)) input.append(core.el("option", { value, text: value }));
        input.value = value || "";
        input.addEventListener("change", () => { obj[d.key] = input.value === "" ? null : input.value; touch(st); });
        return core.field(d.i18n, input, d.hint);
      }
      case "refs": {
        const chosen = Array.isArray(value) ? value.slice() : [];
        obj[d.key] = chosen;
        const ids = d.choices(loadedConfig());
        for (const id of chosen) if (!ids.includes(id)) ids.push(id);
        const boxes = ids.map((id) => {
          const box = core.el("input", { type: "checkbox", checked: chosen.includes(id), attrs: { value: id } });
          box.addEventListener("change", () => {
            obj[d.key] = ids.filter((x, i) => boxes[i].checked);
            touch(st);
          });
          return box;
        });
        return core.el("fieldset", { class: "settings-choices" }, core.el("legend", { i18n: d.i18n }),
          ids.length === 0 ? core.el("p", { class: "hint", i18n: d.empty }) : null,
          boxes.map((box, i) => {
            box.id = "settings-choice-" + (++choiceCount);
            return core.el("div", { class: "field field-check" }, box,
              core.el("label", { htmlFor: box.id, text: ids[i] }));
          }));
      }
      case "group":
        return core.el("fieldset", { class: "settings-group" }, core.el("legend", { i18n: d.i18n }),
          fieldsOf(st, obj, d.fields));
      case "object":
        if (!obj[d.key] || typeof obj[d.key] !== "object") obj[d.key] = {};
        return core.el("fieldset", { class: "settings-group" }, core.el("legend", { i18n: d.i18n }),
          fieldsOf(st, obj[d.key], d.fields));
      case "optObject":
        return optionalObject(st, obj, d);
      case "records":
        return records(st, obj, d);
      default:
        return null;
    }
  }

  function fieldsOf(st, obj, fields) {
    return fields.map((d) => control(st, obj, d));
  }

  function optionalObject(st, obj, d) {
    const body = core.el("div", { class: "settings-nested" });
    const toggle = core.el("input", { type: "checkbox", checked: !!obj[d.key] });
    const fill = () => {
      body.replaceChildren();
      body.hidden = !obj[d.key];
      if (obj[d.key]) body.append(...fieldsOf(st, obj[d.key], d.fields));
    };
    toggle.addEventListener("change", () => {
      obj[d.key] = toggle.checked ? clone(d.defaults) : null;
      fill();
      touch(st);
    });
    fill();
    return core.el("fieldset", { class: "settings-group" }, core.el("legend", { i18n: d.i18n }),
      core.field("settings.enable_section", toggle), body);
  }

  function records(st, obj, d) {
    if (!Array.isArray(obj[d.key])) obj[d.key] = [];
    return recordList(st, obj[d.key], d);
  }

  // A list of records edited in place: one fieldset per record with its own remove button.
  function recordList(st, list, d) {
    const items = core.el("div", { class: "settings-records" });
    const draw = () => {
      items.replaceChildren();
      if (list.length === 0) items.append(core.el("p", { class: "hint", i18n: "settings.none" }));
      list.forEach((item, index) => {
        const remove = core.el("button", { type: "button", class: "secondary", i18n: "common.delete",
          on: { click: () => { list.splice(index, 1); touch(st); draw(); } } });
        items.append(core.el("fieldset", { class: "settings-record" },
          core.el("legend", {}, core.el("span", { i18n: d.item }), " " + (index + 1)),
          fieldsOf(st, item, d.fields), core.el("div", { class: "settings-actions" }, remove)));
      });
    };
    draw();
    const add = core.el("button", { type: "button", class: "secondary", i18n: d.add,
      on: { click: () => { list.push(d.make()); touch(st); draw(); } } });
    return core.el("fieldset", { class: "settings-group" }, core.el("legend", { i18n: d.i18n }), items,
      core.el("div", { class: "settings-actions" }, add));
  }

  // Builds (or rebuilds from the loaded configuration) the form of one section.
  function fillForm(name) {
    const spec = FORMS[name];
    const st = forms[name];
    const env = core.envelope();
    st.value = clone(spec.value(env && env.config ? env.config : {}));
    st.dirty = false;
    st.body.replaceChildren();
    st.status.textContent = "";
    if (spec.custom === "pages") {
      st.body.append(window.zelGatePages.editor(st.value, (v) => { st.value = v; touch(st); }));
    } else if (spec.list) {
      st.body.append(recordList(st, st.value, spec.list));
    } else {
      st.body.append(...fieldsOf(st, st.value, spec.fields));
    }
  }

  async function saveForm(name) {
    const spec = FORMS[name];
    const st = forms[name];
    const bad = st.body.querySelector('[aria-invalid="true"]');
    if (bad) {
      core.toast(core.t("settings.invalid_input"), "error");
      bad.focus();
      return;
    }
    let value = clone(st.value);
    if (spec.build) value = spec.build(value);
    if (name === "docker-agents") keepAssignments(value);
    const before = name === "listeners" ? LISTENER_IDS(loadedConfig()) : null;
    st.saving = true;
    let saved = false;
    try {
      saved = await core.save(spec.section, value);
      if (saved) fillForm(name);
    } finally {
      st.saving = false;
    }
    if (saved && before) await offerListeners(LISTENER_IDS(loadedConfig()).filter((id) => !before.includes(id)));
  }

  // A listener just added serves no host yet: offer to attach it to every vhost in one save.
  async function offerListeners(added) {
    for (const id of added) {
      const vhosts = (loadedConfig().vhosts || []).filter((v) => !((v.frontend && v.frontend.listener_ids) || []).includes(id));
      if (!vhosts.length) continue;
      if (!(await core.confirm(core.t("settings.attach_listener", { id, count: vhosts.length })))) continue;
      const copy = core.copyConfig();
      for (const vhost of copy.vhosts || []) {
        vhost.frontend = vhost.frontend || { hosts: [], listener_ids: [] };
        if (!vhost.frontend.listener_ids.includes(id)) vhost.frontend.listener_ids.push(id);
      }
      if (!(await core.save("vhosts", copy.vhosts))) return;
    }
  }

  // Service assignments are edited in the Docker panel: an agent saved here keeps the assignments that
  // the loaded configuration holds for its id, so a save here never undoes one made there.
  function keepAssignments(value) {
    const env = core.envelope();
    const loaded = (env && env.config.docker_agents && env.config.docker_agents.agents) || [];
    for (const agent of value.agents || []) {
      const known = loaded.find((a) => a.id === agent.id);
      if (known && Array.isArray(known.assignments)) agent.assignments = clone(known.assignments);
    }
  }

  // The sections whose change applies at the next start: the tab says so, as the overview does,
  // while the status reports the saved section differing from the running one.
  const RESTART = { listeners: "overview.restart.listeners", prometheus: "overview.restart.prometheus",
    administration: "overview.restart.administration" };
  function showRestartNotices(status) {
    for (const name of Object.keys(RESTART)) {
      const st = forms[name];
      if (st && st.restart) st.restart.hidden = !(status && status[name] && status[name].restart_required);
    }
  }

  function formPanel(name) {
    const spec = FORMS[name];
    const st = { dirty: false, value: null, saving: false };
    forms[name] = st;
    if (RESTART[name]) {
      st.restart = core.el("p", { class: "notice notice-warning", attrs: { role: "status", "data-restart": name }, hidden: true },
        core.el("span", { class: "state-icon", attrs: { "aria-hidden": "true" }, text: "!" }),
        core.el("span", { i18n: RESTART[name] }));
    }
    st.body = core.el("div", { class: "settings-form-body" });
    st.status = core.el("span", { class: "settings-status", attrs: { "aria-live": "polite" } });
    const save = core.el("button", { type: "submit", i18n: "common.save" });
    const discard = core.el("button", { type: "button", class: "secondary", i18n: "settings.discard",
      on: { click: () => fillForm(name) } });
    const form = core.el("form", { class: "settings-form", attrs: { "data-section": spec.section, novalidate: "" },
      on: { submit: (e) => { e.preventDefault(); saveForm(name); } } },
    spec.hint ? core.el("p", { class: "hint", i18n: spec.hint }) : null,
    st.restart || null,
    st.body,
    core.el("div", { class: "settings-actions" }, save, discard, st.status));
    return form;
  }

  // ---- manual configuration ----

  function manualPanel() {
    const text = core.el("textarea", { class: "settings-code", attrs: { rows: "30", spellcheck: "false",
      autocomplete: "off", wrap: "off" } });
    const label = core.field("settings.manual.document", text, "settings.manual.hint");
    const revision = core.el("span", { class: "settings-status", attrs: { "aria-live": "polite" } });
    const error = core.el("p", { class: "message error", attrs: { role: "alert" }, hidden: true });
    manual = { text, dirty: false, revision, error };
    text.addEventListener("input", () => { manual.dirty = true; error.hidden = true; });
    const save = core.el("button", { type: "submit", i18n: "common.save" });
    const discard = core.el("button", { type: "button", class: "secondary", i18n: "settings.discard",
      on: { click: () => fillManual() } });
    const exportButton = core.el("button", { type: "button", class: "secondary", i18n: "settings.manual.export",
      on: { click: exportDocument } });
    return core.el("form", { class: "settings-form", attrs: { "data-section": "manual-config", novalidate: "" },
      on: { submit: (e) => { e.preventDefault(); saveManual(); } } },
    label, error, core.el("div", { class: "settings-actions" }, save, discard, exportButton, revision));
  }

  function fillManual() {
    const env = core.envelope();
    manual.text.value = env ? JSON.stringify(env.config, null, 2) : "";
    manual.revision.textContent = env ? core.t("settings.manual.revision", { revision: env.revision }) : "";
    manual.dirty = false;
    manual.error.hidden = true;
  }

  async function saveManual() {
    let doc;
    try {
      doc = JSON.parse(manual.text.value);
    } catch (e) {
      doc = undefined;
    }
    if (!doc || typeof doc !== "object" || Array.isArray(doc)) {
      manual.error.textContent = core.t("settings.manual.invalid_json");
      manual.error.hidden = false;
      manual.text.focus();
      return;
    }
    manual.error.hidden = true;
    if (await core.save(null, doc)) fillManual();
  }

  function exportDocument() {
    const env = core.envelope();
    if (!env) return;
    const blob = new Blob([JSON.stringify(env.config, null, 2) + "\n"], { type: "application/json" });
    const url = URL.createObjectURL(blob);
    const link = core.el("a", { attrs: { href: url, download: "ZelGate-config-r" + env.revision + ".json" } });
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  // ---- security ----

  function passwordForm() {
    const current = core.el("input", { type: "password", attrs: { autocomplete: "current-password" } });
    const next = core.el("input", { type: "password", attrs: { autocomplete: "new-password", minlength: "12" } });
    const confirm = core.el("input", { type: "password", attrs: { autocomplete: "new-password", minlength: "12" } });
    const error = core.el("p", { class: "message error", attrs: { role: "alert" }, hidden: true });
    const submit = core.el("button", { type: "submit", i18n: "security.change_password" });
    password = { current, next, confirm, error, submit };
    const form = core.el("form", { class: "settings-form", attrs: { "data-form": "password", novalidate: "" },
      on: { submit: (e) => { e.preventDefault(); changePassword(); } } },
    core.el("h3", { i18n: "security.password_title" }),
    core.field("security.current_password", current),
    core.field("security.new_password", next, "security.password_rule"),
    core.field("security.confirm_password", confirm),
    error, core.el("div", { class: "settings-actions" }, submit));
    return form;
  }

  function showPasswordError(key) {
    password.error.textContent = core.t(key);
    password.error.hidden = false;
  }

  function lockAfterRevocation() {
    // Every session is gone now: the next call is refused and the application locks itself.
    if (typeof core.lock === "function") core.lock();
    else core.api("/api/auth/session").catch(() => {});
  }

  async function changePassword() {
    password.error.hidden = true;
    const next = password.next.value;
    if (next.length < 12) return showPasswordError("security.password_short");
    if (next !== password.confirm.value) return showPasswordError("security.password_mismatch");
    password.submit.disabled = true;
    try {
      await core.api("/api/auth/password", { method: "POST",
        body: { current_password: password.current.value, new_password: next } });
      core.toast(core.t("security.password_changed"), "info");
      clearPassword();
      lockAfterRevocation();
    } catch (err) {
      if (!err.dropped) {
        password.error.textContent = err.message;
        password.error.hidden = false;
      }
    } finally {
      password.submit.disabled = false;
    }
  }

  function clearPassword() {
    if (!password) return;
    password.current.value = "";
    password.next.value = "";
    password.confirm.value = "";
    password.error.hidden = true;
  }

  function revokePanel() {
    const button = core.el("button", { type: "button", class: "danger", i18n: "security.revoke_all" });
    button.addEventListener("click", async () => {
      if (!(await core.confirm(core.t("security.revoke_confirm")))) return;
      button.disabled = true;
      try {
        await core.api("/api/auth/logout-all", { method: "POST" });
        lockAfterRevocation();
      } catch (err) {
        core.error(err);
      } finally {
        button.disabled = false;
      }
    });
    return core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "security.sessions_title" }),
      core.el("p", { class: "hint", i18n: "security.revoke_hint" }), button);
  }

  function auditPanel() {
    const view = core.el("div", { class: "settings-audit" });
    const refresh = core.el("button", { type: "button", class: "secondary", i18n: "security.audit_refresh",
      on: { click: () => loadAudit() } });
    audit = { view, loader: core.loader({ view, request: () => core.api("/api/audit"), draw: renderAudit }) };
    return core.el("section", { class: "settings-block" },
      core.el("div", { class: "settings-heading" }, core.el("h3", { i18n: "security.audit_title" }), refresh), view);
  }

  function loadAudit() {
    if (audit) audit.loader.load();
  }

  function renderAudit(answer) {
    const entries = (answer && answer.entries) || [];
    audit.view.removeAttribute("aria-busy");
    if (entries.length === 0) {
      core.state(audit.view, "empty", { textKey: "security.audit_empty" });
      return;
    }
    const head = core.el("tr", {}, ["security.audit_time", "security.audit_actor", "security.audit_action",
      "security.audit_detail"].map((k) => core.el("th", { attrs: { scope: "col" }, i18n: k })));
    const rows = entries.map((e) => core.el("tr", {},
      core.el("td", { text: core.format.time(e.time) }), core.el("td", { text: e.actor }),
      core.el("td", { text: e.action }), core.el("td", { class: "settings-wrap", text: e.detail })));
    audit.view.replaceChildren(core.el("div", { class: "table-scroll" },
      core.el("table", { class: "data-table" },
        core.el("caption", { text: core.t("security.audit_caption", { shown: entries.length,
          capacity: answer.capacity }) }),
        core.el("thead", {}, head), core.el("tbody", {}, rows))));
  }

  function securityPanel() {
    const policies = formPanel("host-policies");
    return core.el("div", { class: "settings-security" },
      passwordForm(), revokePanel(),
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "security.host_policies_title" }),
        core.el("p", { class: "hint", i18n: "security.host_policies_hint" }), policies),
      auditPanel());
  }

  // ---- tabs and address ----

  function select(tab, focus) {
    if (!TABS.includes(tab)) tab = "listeners";
    current = tab;
    for (const name of TABS) {
      const on = name === tab;
      tabButtons[name].setAttribute("aria-selected", on ? "true" : "false");
      tabButtons[name].tabIndex = on ? 0 : -1;
      tabPanels[name].hidden = !on;
    }
    if (focus) tabButtons[tab].focus();
    if (tab === "security" && core.shown("settings")) loadAudit();
  }

  function syncAddress() {
    if (!core.shown("settings")) return;
    const target = "/settings?tab=" + encodeURIComponent(current);
    if (location.pathname + location.search !== target) history.replaceState(history.state, "", target);
  }

  function onTabKey(e) {
    const index = TABS.indexOf(current);
    let next = null;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") next = TABS[(index + 1) % TABS.length];
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") next = TABS[(index + TABS.length - 1) % TABS.length];
    else if (e.key === "Home") next = TABS[0];
    else if (e.key === "End") next = TABS[TABS.length - 1];
    if (next === null) return;
    e.preventDefault();
    select(next, true);
    syncAddress();
  }

  function init(c) {
    core = c;
    root = document.getElementById("panel-settings-body");
    const list = core.el("div", { class: "settings-tabs", attrs: { role: "tablist" } });
    list.setAttribute("aria-label", core.t("settings.tabs_label"));
    list.setAttribute("data-i18n-aria", "settings.tabs_label");
    list.addEventListener("keydown", onTabKey);
    const panels = core.el("div", { class: "settings-panels" });
    for (const name of TABS) {
      const button = core.el("button", { type: "button", class: "settings-tab", id: "settings-tab-" + name,
        i18n: TAB_LABELS[name], attrs: { role: "tab", "aria-controls": "settings-tabpanel-" + name,
          "data-tab": name, "aria-selected": "false" },
        on: { click: () => { select(name, false); syncAddress(); } } });
      button.tabIndex = -1;
      tabButtons[name] = button;
      list.append(button);
      let content;
      if (name === "manual-config") content = manualPanel();
      else if (name === "security") content = securityPanel();
      else content = formPanel(name);
      const panel = core.el("div", { class: "settings-tabpanel", id: "settings-tabpanel-" + name,
        attrs: { role: "tabpanel", "aria-labelledby": "settings-tab-" + name, "data-tab": name } }, content);
      panel.hidden = true;
      tabPanels[name] = panel;
      panels.append(panel);
    }
    root.replaceChildren(list, panels);
    select(current, false);
  }

  function render() {
    if (!core.envelope()) return;
    showRestartNotices(core.status());
    for (const name of Object.keys(forms)) {
      if (!forms[name].dirty && !forms[name].saving) fillForm(name);
    }
    if (manual && !manual.dirty) fillManual();
  }

  function reset() {
    for (const name of Object.keys(forms)) {
      const st = forms[name];
      st.dirty = false;
      st.value = null;
      st.body.replaceChildren();
      st.status.textContent = "";
    }
    if (manual) {
      manual.text.value = "";
      manual.dirty = false;
      manual.error.hidden = true;
    }
    clearPassword();
    if (audit) audit.loader.forget();
  }

  function show(params) {
    let tab = params && params.get ? params.get("tab") : null;
    if (location.pathname === "/configuration") tab = "manual-config";
    else if (location.pathname === "/security") tab = "security";
    select(TABS.includes(tab) ? tab : "listeners", false);
    syncAddress();
  }

  return { init, render, reset, show, tab: () => current, onStatus: showRestartNotices };
})();
