// Transformation figures: what was examined, transformed, saved and skipped, in total and per vhost.
window.zelGateTransformPanel = (function () {
  "use strict";
  let core = null;
  let ui = null;
  let view = null;

  const TOTALS = [
    ["examined", "transform.metric.examined", "number"],
    ["applied", "transform.metric.applied", "number"],
    ["skipped", "transform.metric.skipped", "number"],
    ["errors", "transform.metric.errors", "number"],
    ["cache_hits", "transform.metric.cache_hits", "number"],
    ["original_bytes", "transform.metric.original_bytes", "bytes"],
    ["transformed_bytes", "transform.metric.transformed_bytes", "bytes"],
    ["saved_bytes", "transform.metric.saved_bytes", "bytes"],
  ];

  function load() {
    return view.load();
  }

  const cell = (text) => core.el("td", { text: String(text) });

  function countTable(captionKey, counts) {
    const keys = Object.keys(counts || {}).sort();
    if (keys.length === 0) return core.el("p", { class: "hint", i18n: "transform.none" });
    return core.el("div", { class: "table-scroll" }, core.el("table", { class: "data-table" },
      core.el("caption", { i18n: captionKey }),
      core.el("thead", {}, core.el("tr", {}, core.el("th", { attrs: { scope: "col" }, i18n: "transform.col.name" }),
        core.el("th", { attrs: { scope: "col" }, i18n: "transform.col.count" }))),
      core.el("tbody", {}, keys.map((k) => core.el("tr", {}, cell(k), cell(core.format.number(counts[k])))))));
  }

  function draw(answer) {
    const metrics = answer.metrics || {};
    const total = metrics.total || {};
    const settings = answer.settings || {};
    ui.global.textContent = settings.enabled ? core.t("transform.global_on") : core.t("transform.global_off");
    ui.figures.replaceChildren(...TOTALS.map(([key, label, kind]) => core.el("div", { class: "figure" },
      core.el("dt", { i18n: label }), core.el("dd", { text: core.format[kind](total[key] || 0) }))));

    const scopes = new Map((metrics.scopes || []).map((s) => [s.vhost, s]));
    const vhosts = answer.vhosts || [];
    ui.chart.replaceChildren(core.barChart({ title: core.t("transform.savings_chart"), unit: "B",
      items: vhosts.map((v) => ({ label: v.id, value: (scopes.get(v.id) || {}).saved_bytes || 0 })) }));
    if (vhosts.length === 0) {
      core.state(ui.vhosts, "empty", { textKey: "transform.vhosts_empty",
        action: { labelKey: "transform.add_vhost", run: () => core.go("vhosts") } });
    } else {
      const rows = vhosts.map((v) => {
        const s = scopes.get(v.id) || {};
        const state = v.settings === null || v.settings === undefined ? core.t("transform.unresolved")
          : (v.settings.enabled ? core.t("transform.on") : core.t("transform.off"));
        return core.el("tr", { attrs: { "data-vhost": v.id } }, cell(v.id), cell((v.hosts || []).join(", ")),
          cell(state), cell(core.format.number(s.examined || 0)), cell(core.format.number(s.applied || 0)),
          cell(core.format.number(s.skipped || 0)), cell(core.format.bytes(s.saved_bytes || 0)));
      });
      ui.vhosts.removeAttribute("aria-busy");
      ui.vhosts.replaceChildren(core.el("div", { class: "table-scroll" }, core.el("table", { class: "data-table" },
        core.el("caption", { i18n: "transform.vhosts_caption" }),
        core.el("thead", {}, core.el("tr", {}, ["transform.col.vhost", "transform.col.hosts", "transform.col.state",
          "transform.metric.examined", "transform.metric.applied", "transform.metric.skipped",
          "transform.metric.saved_bytes"].map((k) => core.el("th", { attrs: { scope: "col" }, i18n: k })))),
        core.el("tbody", {}, rows))));
    }
    ui.reasons.replaceChildren(countTable("transform.reasons_caption", total.reasons));
    ui.kinds.replaceChildren(countTable("transform.kinds_caption", total.by_kind));
  }

  function init(c) {
    core = c;
    const body = document.getElementById("panel-transform-body");
    const live = core.el("input", { type: "checkbox", checked: true });
    const refresh = core.el("button", { type: "button", class: "secondary", i18n: "transform.refresh",
      on: { click: () => load() } });
    const settingsLink = core.el("button", { type: "button", class: "secondary", i18n: "transform.edit_settings",
      on: { click: () => core.go("settings", new URLSearchParams("tab=transform")) } });
    ui = { view: core.el("div", {}), figures: core.el("dl", { class: "figures" }),
      global: core.el("p", { class: "hint" }), chart: core.el("div", {}), vhosts: core.el("div", {}),
      reasons: core.el("div", {}), kinds: core.el("div", {}) };
    ui.content = core.el("div", {}, ui.global, ui.figures,
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "transform.savings_title" }), ui.chart),
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "transform.vhosts_title" }), ui.vhosts),
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "transform.reasons_title" }), ui.reasons),
      core.el("section", { class: "settings-block" }, core.el("h3", { i18n: "transform.kinds_title" }), ui.kinds));
    ui.content.hidden = true;
    view = core.loader({ view: ui.view, content: ui.content, request: () => core.api("/api/transform"), draw });
    body.replaceChildren(core.el("div", { class: "views-toolbar" }, core.field("transform.live", live), refresh,
      settingsLink), ui.view, ui.content);
    core.every(3000, () => core.shown("transform") && live.checked, () => load());
  }

  function reset() {
    if (!ui) return;
    view.forget();
  }

  return {
    init,
    render() {},
    reset,
    show() { load(); },
  };
})();
