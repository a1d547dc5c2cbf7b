// The cache inspector: objects, per-domain figures, purge, invalidation, BAN rules and cold cleanup.
window.zelGateCachePanel = (function () {
  "use strict";
  let core = null;
  const PAGE = 50;

  let ui = null;
  let offset = 0;
  let view = null;
  let job = null;
  let jobPending = false;

  const SELECTORS = [
    { value: "exact", i18n: "cache.selector.exact" },
    { value: "prefix", i18n: "cache.selector.prefix" },
    { value: "tag", i18n: "cache.selector.tag" },
    { value: "regex", i18n: "cache.selector.regex" },
    { value: "cache_key", i18n: "cache.selector.cache_key" },
  ];
  const FIGURES = [
    ["hit_ratio", "cache.metric.hit_ratio", "percent"],
    ["hits", "cache.metric.hits", "number"],
    ["misses", "cache.metric.misses", "number"],
    ["bypasses", "cache.metric.bypasses", "number"],
    ["stored", "cache.metric.stored", "number"],
    ["entries", "cache.metric.entries", "number"],
    ["resident_bytes", "cache.metric.resident_bytes", "bytes"],
    ["cold_entries", "cache.metric.cold_entries", "number"],
    ["cold_bytes", "cache.metric.cold_bytes", "bytes"],
    ["evictions", "cache.metric.evictions", "number"],
    ["active_bans", "cache.metric.active_bans", "number"],
  ];

  function scope() {
    return ui.scope.value;
  }

  function query() {
    let q = "/api/cache?offset=" + offset + "&limit=" + PAGE;
    if (scope() !== "") q += "&vhost=" + encodeURIComponent(scope());
    return q;
  }

  function load() {
    return view.load();
  }

  function table(captionKey, columns, rows, empty) {
    if (rows.length === 0) {
      const box = core.el("div", {});
      core.state(box, "empty", empty);
      return box;
    }
    return core.el("div", { class: "table-scroll" }, core.el("table", { class: "data-table" },
      core.el("caption", { i18n: captionKey }),
      core.el("thead", {}, core.el("tr", {}, columns.map((c) => core.el("th", { attrs: { scope: "col" },
        i18n: c })))),
      core.el("tbody", {}, rows)));
  }

  const cell = (text, cls) => core.el("td", cls ? { class: cls, text: String(text) } : { text: String(text) });

  function figure(metrics, [key, label, kind]) {
    const value = metrics ? metrics[key] : undefined;
    const text = value === undefined || value === null ? "–" : core.format[kind](value);
    return core.el("div", { class: "figure" }, core.el("dt", { i18n: label }), core.el("dd", { text }));
  }

  function draw(answer) {
    syncScopes(answer.vhosts || []);
    const metrics = answer.metrics || {};
    ui.figures.replaceChildren(...FIGURES.map((f) => figure(metrics, f)));

    const dash = answer.dashboard || {};
    const domains = (dash.domains || []).map((d) => core.el("tr", {},
      cell(d.vhost), cell(d.domain), cell(core.format.percent(d.hit_ratio)), cell(core.format.number(d.hits)),
      cell(core.format.number(d.misses)), cell(core.format.number(d.entries)),
      cell(core.format.bytes(d.resident_bytes)), cell(core.format.number(d.cold_entries)),
      cell(core.format.bytes(d.saved_body_bytes))));
    ui.domains.replaceChildren(table("cache.domains_caption", ["cache.col.vhost", "cache.col.domain",
      "cache.metric.hit_ratio", "cache.metric.hits", "cache.metric.misses", "cache.metric.entries",
      "cache.metric.resident_bytes", "cache.metric.cold_entries", "cache.col.saved"], domains,
    { textKey: "cache.domains_empty" }));

    const objects = (dash.objects || []).map((o) => {
      const purge = core.el("button", { type: "button", class: "secondary small", i18n: "cache.purge_object",
        on: { click: () => invalidate({ operation: "purge", selector: "cache_key", value: o.cache_key }) } });
      return core.el("tr", { attrs: { "data-cache-key": o.cache_key } },
        cell(o.target, "cache-target"), cell(o.vhost), cell(o.tier === "cold" ? core.t("cache.tier.cold")
          : core.t("cache.tier.hot")),
        cell(core.format.bytes(o.body_bytes)), cell(core.format.number(o.hits)),
        cell(core.format.duration(o.age_seconds * 1000)), cell(core.format.duration(o.remaining_ttl_seconds * 1000)),
        cell(o.transformed ? core.t("cache.yes") : core.t("cache.no")), cell((o.tags || []).join(", ")),
        core.el("td", {}, purge));
    });
    ui.objects.replaceChildren(table("cache.objects_caption", ["cache.col.target", "cache.col.vhost",
      "cache.col.tier", "cache.col.size", "cache.metric.hits", "cache.col.age", "cache.col.ttl",
      "cache.col.transformed", "cache.col.tags", "cache.col.actions"], objects,
    { textKey: "cache.objects_empty" }));
    const total = dash.matching_objects || 0;
    const first = total === 0 ? 0 : (dash.offset || 0) + 1;
    const last = Math.min(total, (dash.offset || 0) + (dash.objects || []).length);
    ui.pageInfo.textContent = core.t("cache.page_info", { first, last, total: core.format.number(total),
      bytes: core.format.bytes(dash.matching_body_bytes || 0) });
    ui.prev.disabled = offset === 0;
    ui.next.disabled = last >= total || offset + PAGE > 16384;
    ui.purgeScope.disabled = scope() === "";
    drawBans(answer.bans || []);
  }

  function drawBans(bans) {
    const rows = bans.map((b) => {
      const remove = core.el("button", { type: "button", class: "secondary small", i18n: "common.delete",
        on: { click: () => deleteBan(b.id) } });
      remove.setAttribute("aria-label", core.t("cache.delete_ban", { id: b.id }));
      return core.el("tr", { attrs: { "data-ban": String(b.id) } },
        cell(b.id), cell(b.selector), cell(b.value, "cache-target"), cell(b.vhost || b.host || "–"),
        cell(core.format.time(Math.floor(b.expires_at_ms / 1000))), core.el("td", {}, remove));
    });
    ui.bans.replaceChildren(table("cache.bans_caption", ["cache.col.id", "cache.col.selector", "cache.col.value",
      "cache.col.limit", "cache.col.expires", "cache.col.actions"], rows, { textKey: "cache.bans_empty" }));
  }

  // Keeps the scope choice in step with the configured vhosts without losing the chosen one.
  function syncScopes(vhosts) {
    const ids = vhosts.map((v) => v.id);
    const have = Array.from(ui.scope.options).slice(1).map((o) => o.value);
    if (ids.join("\n") === have.join("\n")) return;
    const chosen = ui.scope.value;
    ui.scope.replaceChildren(core.el("option", { value: "", i18n: "cache.all_scopes" }),
      ...ids.map((id) => core.el("option", { value: id, text: id })));
    ui.scope.value = ids.includes(chosen) ? chosen : "";
    const vhostChoice = ui.invalidateVhost.value;
    ui.invalidateVhost.replaceChildren(core.el("option", { value: "", i18n: "cache.any_vhost" }),
      ...ids.map((id) => core.el("option", { value: id, text: id })));
    ui.invalidateVhost.value = ids.includes(vhostChoice) ? vhostChoice : "";
  }

  async function purge(vhost) {
    const text = vhost === null ? core.t("cache.purge_all_confirm") : core.t("cache.purge_scope_confirm", { vhost });
    if (!(await core.confirm(text))) return;
    try {
      const path = "/api/cache/purge" + (vhost === null ? "" : "?vhost=" + encodeURIComponent(vhost));
      const answer = await core.api(path, { method: "POST" });
      core.toast(core.t("cache.purged", { count: core.format.number(answer.purged_entries) }), "info");
      offset = 0;
      await load();
    } catch (err) {
      core.error(err);
    }
  }

  async function invalidate(request) {
    try {
      const answer = await core.api("/api/cache/invalidate", { method: "POST", body: request });
      const r = answer.result || {};
      core.toast(r.operation === "ban" ? core.t("cache.ban_created", { id: r.ban_id })
        : core.t("cache.invalidated", { count: core.format.number(r.affected_entries || 0) }), "info");
      await load();
      return true;
    } catch (err) {
      core.error(err);
      return false;
    }
  }

  async function deleteBan(id) {
    try {
      await core.api("/api/cache/bans/" + encodeURIComponent(id), { method: "DELETE" });
      core.toast(core.t("cache.ban_deleted", { id }), "info");
      await load();
    } catch (err) {
      core.error(err);
    }
  }

  function invalidateForm() {
    const operation = core.el("select", {}, core.el("option", { value: "purge", i18n: "cache.operation.purge" }),
      core.el("option", { value: "ban", i18n: "cache.operation.ban" }));
    const selector = core.el("select", {}, SELECTORS.map((s) => core.el("option", { value: s.value, i18n: s.i18n })));
    const value = core.el("input", { type: "text", attrs: { autocomplete: "off", spellcheck: "false" } });
    const host = core.el("input", { type: "text", attrs: { autocomplete: "off", spellcheck: "false" } });
    ui.invalidateVhost = core.el("select", {}, core.el("option", { value: "", i18n: "cache.any_vhost" }));
    const ttl = core.el("input", { type: "text", attrs: { inputmode: "numeric", autocomplete: "off" } });
    const wide = core.el("input", { type: "checkbox" });
    const ttlRow = core.field("cache.ttl_seconds", ttl, "cache.ttl_hint");
    const showTtl = () => { ttlRow.hidden = operation.value !== "ban"; };
    operation.addEventListener("change", showTtl);
    showTtl();
    const submit = core.el("button", { type: "submit", i18n: "cache.invalidate" });
    return core.el("form", { class: "settings-form", attrs: { "data-form": "invalidate", novalidate: "" },
      on: { submit: async (e) => {
        e.preventDefault();
        const request = { operation: operation.value, selector: selector.value, value: value.value };
        if (host.value.trim() !== "") request.host = host.value.trim();
        if (ui.invalidateVhost.value !== "") request.vhost = ui.invalidateVhost.value;
        if (operation.value === "ban" && ttl.value.trim() !== "") {
          if (!/^[0-9]{1,15}$/.test(ttl.value.trim())) {
            ttl.setAttribute("aria-invalid", "true");
            ttl.focus();
            return;
          }
          request.ttl_seconds = Number(ttl.value.trim());
        }
        ttl.removeAttribute("aria-invalid");
        if (wide.checked) request.confirm_wide = true;
        submit.disabled = true;
        try {
          if (await invalidate(request)) value.value = "";
        } finally {
          submit.disabled = false;
        }
      } } },
    core.el("h3", { i18n: "cache.invalidate_title" }),
    core.field("cache.operation", operation), core.field("cache.selector", selector, "cache.selector_hint"),
    core.field("cache.value", value), core.field("cache.host", host, "cache.host_hint"),
    core.field("cache.vhost", ui.invalidateVhost), ttlRow, core.field("cache.confirm_wide", wide, "cache.wide_hint"),
    core.el("div", { class: "settings-actions" }, submit));
  }

  function cleanupForm() {
    const unused = core.el("input", { type: "text", attrs: { inputmode: "numeric", autocomplete: "off" } });
    const oldest = core.el("input", { type: "text", attrs: { inputmode: "numeric", autocomplete: "off" } });
    const hitsZero = core.el("input", { type: "checkbox" });
    const submit = core.el("button", { type: "submit", i18n: "cache.cleanup_start" });
    ui.job = core.el("p", { class: "settings-status", attrs: { "aria-live": "polite" } });
    const number = (input) => {
      const text = input.value.trim();
      const ok = text === "" || /^[0-9]{1,9}$/.test(text);
      if (ok) input.removeAttribute("aria-invalid");
      else input.setAttribute("aria-invalid", "true");
      return ok ? (text === "" ? null : Number(text)) : undefined;
    };
    return core.el("form", { class: "settings-form", attrs: { "data-form": "cold-cleanup", novalidate: "" },
      on: { submit: async (e) => {
        e.preventDefault();
        const a = number(unused);
        const b = number(oldest);
        if (a === undefined || b === undefined) return;
        const request = { hits_zero: hitsZero.checked };
        if (a !== null) request.unused_for_seconds = a;
        if (b !== null) request.oldest = b;
        submit.disabled = true;
        try {
          const answer = await core.api("/api/cache/cold/cleanup", { method: "POST", body: request });
          job = answer.job;
          drawJob();
        } catch (err) {
          core.error(err);
        } finally {
          submit.disabled = false;
        }
      } } },
    core.el("h3", { i18n: "cache.cleanup_title" }), core.el("p", { class: "hint", i18n: "cache.cleanup_hint" }),
    core.field("cache.unused_for_seconds", unused), core.field("cache.oldest", oldest, "cache.oldest_hint"),
    core.field("cache.hits_zero", hitsZero), core.el("div", { class: "settings-actions" }, submit), ui.job);
  }

  function drawJob() {
    if (!job) {
      ui.job.textContent = "";
      return;
    }
    const status = { queued: "cache.job.queued", running: "cache.job.running", done: "cache.job.done" }[job.status];
    let text = core.t("cache.job_line", { id: job.id, status: status ? core.t(status) : job.status,
      removed: core.format.number(job.removed_entries || 0), freed: core.format.bytes(job.freed_bytes || 0) });
    if (job.error) text += " " + job.error;
    ui.job.textContent = text;
  }

  async function followJob() {
    if (!job || jobPending) return;
    jobPending = true;
    try {
      const answer = await core.api("/api/cache/cold/cleanup/" + encodeURIComponent(job.id));
      job = answer.job;
      drawJob();
      if (job.status === "done") load();
    } catch (err) {
      if (!err.dropped) {
        core.error(err);
        job = null;
        drawJob();
      }
    } finally {
      jobPending = false;
    }
  }

  function init(c) {
    core = c;
    const body = document.getElementById("panel-cache-body");
    const scope = core.el("select", {}, core.el("option", { value: "", i18n: "cache.all_scopes" }));
    scope.addEventListener("change", () => { offset = 0; load(); });
    const live = core.el("input", { type: "checkbox", checked: true });
    const refresh = core.el("button", { type: "button", class: "secondary", i18n: "cache.refresh",
      on: { click: () => load() } });
    const prev = core.el("button", { type: "button", class: "secondary", i18n: "cache.previous",
      on: { click: () => { offset = Math.max(0, offset - PAGE); load(); } } });
    const next = core.el("button", { type: "button", class: "secondary", i18n: "cache.next",
      on: { click: () => { offset += PAGE; load(); } } });
    const purgeAll = core.el("button", { type: "button", class: "danger", i18n: "cache.purge_all",
      on: { click: () => purge(null) } });
    const purgeScope = core.el("button", { type: "button", class: "danger", i18n: "cache.purge_scope",
      on: { click: () => { if (scope.value !== "") purge(scope.value); } } });
    ui = { scope, live, prev, next, purgeScope, view: core.el("div", {}),
      figures: core.el("dl", { class: "figures" }), domains: core.el("div", {}), objects: core.el("div", {}),
      bans: core.el("div", {}), pageInfo: core.el("p", { class: "hint", attrs: { "aria-live": "polite" } }) };
    ui.content = core.el("div", { class: "cache-content" },
      ui.figures,
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "cache.domains_title" }), ui.domains),
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "cache.objects_title" }), ui.objects,
        core.el("div", { class: "settings-actions" }, prev, next, ui.pageInfo)),
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "cache.bans_title" }), ui.bans),
      core.el("section", { class: "settings-block cache-forms" }, invalidateForm(), cleanupForm()));
    ui.content.hidden = true;
    view = core.loader({ view: ui.view, content: ui.content, request: () => core.api(query()), draw });
    body.replaceChildren(
      core.el("div", { class: "views-toolbar" }, core.field("cache.scope", scope), core.field("cache.live", live),
        refresh, purgeScope, purgeAll),
      ui.view, ui.content);
    core.every(3000, () => core.shown("cache") && live.checked, () => load());
    core.every(1000, () => core.shown("cache") && job !== null && job.status !== "done", () => followJob());
  }

  function reset() {
    offset = 0;
    job = null;
    if (!ui) return;
    view.forget();
    ui.scope.value = "";
    drawJob();
  }

  return {
    init,
    render() {},
    reset,
    show() { load(); },
  };
})();
