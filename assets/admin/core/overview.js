// The overview dashboard: figures, charts of the last minutes, pools, streams, transformation
// savings and cache.
import { state } from "./state.js";
import { $, address, append, clear, el } from "./dom.js";
import { t } from "./translation.js";
import { format } from "./format.js";
import { isUnavailable, viewState } from "./view-state.js";
import { api } from "./api.js";
import { barChart, lineChart } from "./charts.js";
import { go } from "./routing.js";
import { poll } from "./live.js";
import { tunnels } from "./tunnels.js";

const HISTORY_MS = 5 * 60 * 1000;
const MAX_SAMPLES = 150;

export const overview = (function () {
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
    const system = status.system || {};
    // A platform that cannot sample the host says so once, in place of two charts that would
    // stay empty.
    const measured = system.source !== "unsupported";
    append(parts.charts, [
      lineChart(Object.assign({ title: t("overview.chart.requests"), unit: "/s", series: [
        { label: t("overview.series.requests"), points: points("requests") },
        { label: t("overview.series.errors"), points: points("errors") }] }, window5)),
      lineChart(Object.assign({ title: t("overview.chart.bytes"), unit: "bytes/s", series: [
        { label: t("overview.series.bytes_in"), points: points("bytes_in") },
        { label: t("overview.series.bytes_out"), points: points("bytes_out") }] }, window5)),
      measured ? lineChart(Object.assign({ title: t("overview.chart.cpu"), unit: "%", max: 100, series: [
        { label: t("overview.series.cpu"), points: points("cpu") }] }, window5)) : null,
      measured ? lineChart(Object.assign({ title: t("overview.chart.memory"), unit: "%", max: 100, series: [
        { label: t("overview.series.memory"), points: points("memory") }] }, window5)) : null,
    ]);
    const cpus = system.logical_cpus === null || system.logical_cpus === undefined ? "–" : system.logical_cpus;
    parts.charts.appendChild(measured
      ? el("p", { class: "hint chart-note", text: t("overview.system_note", {
        used: format.bytes(system.memory_used_bytes), total: format.bytes(system.memory_total_bytes), cpus: cpus }) })
      : el("p", { class: "hint chart-note", attrs: { "data-system": "unmeasured" },
        text: t("overview.system_unmeasured", { cpus: cpus }) }));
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
        rows.appendChild(el("tr", null, el("td", { text: pool.id }), el("td", { class: "whole" }, ...address(member.url || member.id)),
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
