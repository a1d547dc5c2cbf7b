// Line and bar charts drawn as SVG, with a text summary for screen readers.
import { el, svg } from "./dom.js";
import { t } from "./translation.js";
import { format } from "./format.js";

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
export function lineChart(spec) {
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
export function barChart(spec) {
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
