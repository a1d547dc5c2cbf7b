// Docker services: what the agents report, and how each published service maps to a generated
// vhost (a name below the agent's base domain or a full custom domain, plus aliases). The
// mapping lives in the agents' assignments and is saved with the whole "docker-agents" section.
window.zelGateDocker = (function () {
  "use strict";
  let core = null;
  let live = null;
  let view = null;
  let mappings = null;
  let discovered = null;
  let data = null;
  let loaded = false;
  let failure = null;
  let fetching = null;
  let openDialog = null;

  const SCHEMES = [
    { value: "http", i18n: "docker.schemeHttp" },
    { value: "https", i18n: "docker.schemeHttps" },
  ];
  const FORCE_SSL = [
    { value: "", i18n: "docker.forceSslInherit" },
    { value: "true", i18n: "docker.forceSslOn" },
    { value: "false", i18n: "docker.forceSslOff" },
  ];

  function agents(config) {
    return (config && config.docker_agents && config.docker_agents.agents) || [];
  }

  function generatedName(agent, hostname) {
    if (!hostname) return "";
    if (hostname.includes(".") || !agent || !agent.base_domain) return hostname.toLowerCase();
    return (hostname + "." + agent.base_domain).toLowerCase();
  }

  // ---- live data ----

  async function fetchView(refresh) {
    if (fetching) return fetching;
    fetching = (async () => {
      const before = loaded ? JSON.stringify([data, failure && failure.message]) : null;
      try {
        data = refresh
          ? await core.api("/api/docker/refresh", { method: "POST", body: "{}" })
          : await core.api("/api/docker");
        failure = null;
      } catch (error) {
        if (error.dropped) return;
        failure = error;
        if (refresh && !core.isUnavailable(error)) core.error(error);
      } finally {
        loaded = true;
        fetching = null;
      }
      // An unchanged answer leaves the tables (and the keyboard focus in them) alone.
      if (before === JSON.stringify([data, failure && failure.message])) return;
      drawDiscovered();
      drawMappings();
    })();
    return fetching;
  }

  function poolOf(agentId, serviceKey) {
    if (!data) return null;
    const route = (data.pool_routes || []).find((r) => r.agent_id === agentId && r.service_key === serviceKey);
    if (!route) return null;
    return (data.pools || []).find((p) => p.id === route.pool_id) || null;
  }

  function poolState(agentId, serviceKey) {
    const pool = poolOf(agentId, serviceKey);
    if (!pool) return core.el("span", { class: "badge badge-disabled", i18n: "docker.notServing" });
    const members = pool.members || [];
    const up = members.filter((m) => m.healthy !== false && m.status !== "down").length;
    return core.el("span", { class: up ? "badge badge-up" : "badge badge-down" },
      core.t("docker.membersUp", { up, total: members.length }));
  }

  // ---- the mapping table (from the configuration) ----

  function drawMappings() {
    if (!mappings) return;
    const envelope = core.envelope();
    if (!envelope) {
      core.state(mappings, "loading");
      return;
    }
    const list = [];
    for (const agent of agents(envelope.config)) {
      (agent.assignments || []).forEach((assignment) => list.push({ agent, assignment }));
    }
    if (!agents(envelope.config).length) {
      core.state(mappings, "empty", {
        textKey: "docker.noAgents",
        action: { labelKey: "docker.configureAgents", run: () => core.go("settings", new URLSearchParams("tab=docker-agents")) },
      });
      return;
    }
    if (!list.length) {
      core.state(mappings, "empty", { textKey: "docker.noMappings", action: { labelKey: "docker.addMapping", run: () => edit(null, null) } });
      return;
    }
    const head = core.el("tr", {},
      ["docker.agent", "docker.serviceKey", "docker.hostname", "docker.aliases", "docker.pool", "docker.state", "integrations.actions"]
        .map((key) => core.el("th", { attrs: { scope: "col" }, i18n: key })));
    const rows = list.map(({ agent, assignment }) => {
      const label = agent.id + "/" + assignment.service_key;
      return core.el("tr", { attrs: { "data-id": label } },
        core.el("td", { class: "mono", text: agent.id }),
        core.el("td", { class: "mono", text: assignment.service_key }),
        core.el("td", { class: "mono", text: generatedName(agent, assignment.hostname) }),
        core.el("td", { class: "mono", text: (assignment.aliases || []).map((a) => generatedName(agent, a)).join(", ") }),
        core.el("td", {}, poolState(agent.id, assignment.service_key)),
        core.el("td", {}, zelGateIntegrations.enabledBadge(assignment.enabled !== false && agent.enabled !== false)),
        core.el("td", { class: "row-actions" },
          core.el("button", {
            type: "button", class: "secondary", i18n: "common.edit",
            attrs: { "aria-label": core.t("integrations.editItem", { name: label }), "data-action": "edit" },
            on: { click: () => edit(agent.id, assignment.service_key) },
          }),
          core.el("button", {
            type: "button", class: "danger", i18n: "common.delete",
            attrs: { "aria-label": core.t("integrations.deleteItem", { name: label }), "data-action": "delete" },
            on: { click: () => remove(agent.id, assignment.service_key) },
          })));
    });
    mappings.removeAttribute("aria-busy");
    mappings.replaceChildren(
      core.el("div", { class: "list-toolbar" },
        core.el("button", { type: "button", class: "add-item", i18n: "docker.addMapping", on: { click: () => edit(null, null) } })),
      core.el("div", { class: "table-scroll" },
        core.el("table", { class: "data-table editor-table" },
          core.el("caption", { class: "sr-only", i18n: "docker.mappings" }),
          core.el("thead", {}, head), core.el("tbody", {}, rows))));
  }

  // ---- the discovered services (from the agents' observations) ----

  function drawDiscovered() {
    if (!discovered) return;
    if (!loaded) {
      core.state(discovered, "loading");
      return;
    }
    if (failure) {
      if (core.isUnavailable(failure)) core.state(discovered, "unavailable");
      else core.state(discovered, "error", { err: failure, retry: () => fetchView(false) });
      return;
    }
    const observations = (data && data.observations) || [];
    if (!observations.length) {
      core.state(discovered, "empty", { textKey: "docker.noObservations", action: { labelKey: "docker.refresh", run: () => fetchView(true) } });
      return;
    }
    const envelope = core.envelope();
    const config = envelope ? envelope.config : null;
    const blocks = observations.map((observation) => {
      const agent = agents(config).find((a) => a.id === observation.agent_id);
      const when = observation.checked_at_unix_ms ? core.format.time(Math.floor(observation.checked_at_unix_ms / 1000)) : "";
      const state = observation.ok
        ? core.el("span", { class: "badge badge-up", i18n: "docker.agentOk" })
        : core.el("span", { class: "badge badge-down", i18n: "docker.agentFailed" });
      const heading = core.el("h4", {}, core.el("span", { class: "mono", text: observation.agent_id }), " ", state,
        when ? core.el("span", { class: "hint", text: " " + core.t("docker.checkedAt", { time: when }) }) : null);
      const parts = [heading];
      if (observation.error) parts.push(core.el("p", { class: "form-error", text: observation.error }));
      const skipped = ((data && data.skipped) || []).find((s) => s.agent_id === observation.agent_id);
      if (skipped) parts.push(core.el("p", { class: "form-error", text: core.t("docker.skipped", { error: skipped.error }) }));
      const services = (observation.inventory && observation.inventory.services) || [];
      if (!services.length) {
        parts.push(core.el("p", { class: "hint", i18n: "docker.noServices" }));
        return core.el("section", { class: "docker-agent" }, parts);
      }
      const head = core.el("tr", {},
        ["docker.serviceKey", "docker.container", "docker.image", "docker.ports", "docker.published", "integrations.actions"]
          .map((key) => core.el("th", { attrs: { scope: "col" }, i18n: key })));
      const rows = services.map((service) => {
        const assignment = agent ? (agent.assignments || []).find((a) => a.service_key === service.key) : null;
        const ports = (service.bindings || []).map((b) => b.bind_ip + ":" + b.public_port + " → " + service.private_port + "/" + service.protocol).join(", ");
        const action = agent
          ? core.el("button", {
            type: "button", class: assignment ? "secondary" : "",
            i18n: assignment ? "docker.editMapping" : "docker.publish",
            attrs: { "aria-label": core.t(assignment ? "docker.editMappingOf" : "docker.publishService", { name: service.key }) },
            on: { click: () => edit(agent.id, assignment ? service.key : null, service.key) },
          })
          : null;
        return core.el("tr", { attrs: { "data-service": service.key } },
          core.el("td", { class: "mono", text: service.key }),
          core.el("td", { text: service.container_name }),
          core.el("td", { class: "mono", text: service.image }),
          core.el("td", { class: "mono", text: ports }),
          core.el("td", { class: "mono", text: assignment ? generatedName(agent, assignment.hostname) : core.t("docker.notPublished") }),
          core.el("td", { class: "row-actions" }, action));
      });
      parts.push(core.el("div", { class: "table-scroll" },
        core.el("table", { class: "data-table" },
          core.el("caption", { class: "sr-only", text: core.t("docker.servicesOf", { agent: observation.agent_id }) }),
          core.el("thead", {}, head), core.el("tbody", {}, rows))));
      return core.el("section", { class: "docker-agent" }, parts);
    });
    discovered.removeAttribute("aria-busy");
    discovered.replaceChildren(...blocks);
  }

  // ---- editing a mapping ----

  function mappingForm(config, agentId, assignment, isNew) {
    const I = zelGateIntegrations;
    const list = agents(config);
    const agentChoice = I.select("docker.agent", list.map((a) => ({ value: a.id, text: (a.name || a.id) + " (" + a.id + ")" })), agentId || (list[0] && list[0].id));
    agentChoice.input.disabled = !isNew;
    const serviceKey = I.input("docker.serviceKey", assignment.service_key, { hintKey: "docker.serviceKeyHint" });
    serviceKey.input.disabled = !isNew;
    const hostname = I.input("docker.hostname", assignment.hostname, { hintKey: "docker.hostnameHint" });
    const aliases = I.textarea("docker.aliases", (assignment.aliases || []).join("\n"), { rows: 2, hintKey: "docker.aliasesHint" });
    const preview = core.el("p", { class: "hint", attrs: { "aria-live": "polite" } });
    const enabled = I.checkbox("docker.enabled", assignment.enabled !== false);
    const scheme = I.select("docker.scheme", SCHEMES, assignment.scheme || "http");
    const preserveHost = I.checkbox("docker.preserveHost", assignment.preserve_host !== false);
    const forceSsl = I.select("docker.forceSsl", FORCE_SSL,
      assignment.force_ssl === true ? "true" : assignment.force_ssl === false ? "false" : "");
    const websockets = I.checkbox("docker.websockets", assignment.websockets !== false);
    const cache = I.checkbox("docker.cacheEnabled", !!assignment.cache_enabled);
    const transform = I.checkbox("docker.transformEnabled", !!assignment.transform_enabled);
    const profile = I.aclProfilePicker(assignment.acl_profile_id);
    const targetIp = I.input("docker.targetIp", assignment.target_ip || "", { hintKey: "docker.targetIpHint" });

    const updatePreview = () => {
      const agent = list.find((a) => a.id === agentChoice.input.value);
      const names = [hostname.input.value.trim()].concat(I.splitWords(aliases.input.value))
        .filter(Boolean).map((n) => generatedName(agent, n));
      preview.textContent = names.length ? core.t("docker.preview", { names: names.join(", ") }) : "";
    };
    [agentChoice.input, hostname.input, aliases.input].forEach((c) => c.addEventListener("input", updatePreview));
    agentChoice.input.addEventListener("change", updatePreview);
    updatePreview();

    return {
      element: core.el("div", { class: "editor-fields" },
        core.el("div", { class: "form-grid" }, agentChoice.element, serviceKey.element, hostname.element, aliases.element),
        preview,
        core.el("div", { class: "check-grid" }, enabled.element, preserveHost.element, websockets.element, cache.element, transform.element),
        core.el("div", { class: "form-grid" }, scheme.element, forceSsl.element, profile.element, targetIp.element)),
      agent: () => agentChoice.input.value,
      read() {
        const out = Object.assign({}, assignment);
        out.service_key = I.requiredText(serviceKey.input, "docker.serviceKey");
        out.hostname = I.requiredText(hostname.input, "docker.hostname").toLowerCase();
        out.aliases = I.splitWords(aliases.input.value).map((a) => a.toLowerCase());
        out.enabled = enabled.input.checked;
        out.scheme = scheme.input.value;
        out.preserve_host = preserveHost.input.checked;
        out.force_ssl = forceSsl.input.value === "" ? null : forceSsl.input.value === "true";
        out.websockets = websockets.input.checked;
        out.cache_enabled = cache.input.checked;
        out.transform_enabled = transform.input.checked;
        out.acl_profile_id = profile.value();
        out.target_ip = I.optionalText(targetIp.input);
        return out;
      },
    };
  }

  // agentId/serviceKey name an existing assignment; with serviceKey null a new one is made,
  // pre-filled with `suggested` (a discovered service's key).
  function edit(agentId, serviceKey, suggested) {
    const envelope = core.envelope();
    if (!envelope) return;
    const list = agents(envelope.config);
    if (!list.length) return;
    const isNew = serviceKey === null;
    const agent = list.find((a) => a.id === agentId);
    const existing = !isNew && agent ? (agent.assignments || []).find((a) => a.service_key === serviceKey) : null;
    if (!isNew && !existing) return;
    const assignment = existing ? zelGateIntegrations.clone(existing)
      : { service_key: suggested || "", hostname: suggested ? suggested.toLowerCase().replace(/[^a-z0-9-]/g, "-") : "", aliases: [], enabled: true };
    const form = mappingForm(envelope.config, agentId, assignment, isNew);
    openDialog = zelGateIntegrations.formDialog({
      titleKey: "docker.dialogTitle",
      body: form.element,
      read: () => form.read(),
      onClose: () => { openDialog = null; },
      async submit(item, say) {
        const copy = core.copyConfig();
        const target = agents(copy).find((a) => a.id === (isNew ? form.agent() : agentId));
        if (!target) return false;
        target.assignments = target.assignments || [];
        const at = target.assignments.findIndex((a) => a.service_key === (isNew ? item.service_key : serviceKey));
        if (isNew && at >= 0) {
          say(core.t("docker.duplicateMapping", { name: item.service_key }));
          return false;
        }
        if (at >= 0) target.assignments[at] = item; else target.assignments.push(item);
        if (!(await core.save("docker-agents", copy.docker_agents))) return false;
        fetchView(false);
        return true;
      },
    });
  }

  async function remove(agentId, serviceKey) {
    if (!(await core.confirm(core.t("integrations.deleteConfirm", { name: agentId + "/" + serviceKey })))) return;
    const copy = core.copyConfig();
    const agent = agents(copy).find((a) => a.id === agentId);
    if (!agent) return;
    const at = (agent.assignments || []).findIndex((a) => a.service_key === serviceKey);
    if (at < 0) return;
    agent.assignments.splice(at, 1);
    if (await core.save("docker-agents", copy.docker_agents)) fetchView(false);
  }

  return {
    init(c) {
      core = c;
      const body = document.getElementById("panel-docker-vhosts-body");
      live = core.el("input", { type: "checkbox", checked: true });
      const refresh = core.el("button", {
        type: "button", class: "secondary", i18n: "docker.refresh",
        on: {
          click: async () => {
            refresh.disabled = true;
            try { await fetchView(true); } finally { refresh.disabled = false; }
          },
        },
      });
      mappings = core.el("div", { class: "docker-mappings" });
      discovered = core.el("div", { class: "docker-discovered", attrs: { "aria-live": "polite" } });
      view = core.el("div", { class: "docker-view" },
        core.el("div", { class: "list-toolbar" },
          core.field("docker.live", live), refresh),
        core.el("h3", { i18n: "docker.mappings" }), mappings,
        core.el("h3", { i18n: "docker.discovered" }), discovered);
      body.replaceChildren(view);
      core.every(5000, () => core.shown("docker-vhosts") && live.checked, () => fetchView(false));
    },
    render() {
      drawMappings();
      drawDiscovered();
    },
    show() {
      fetchView(false);
    },
    reset() {
      if (openDialog) openDialog.close();
      openDialog = null;
      data = null;
      loaded = false;
      failure = null;
      if (live) live.checked = true;
      drawDiscovered();
    },
  };
})();
