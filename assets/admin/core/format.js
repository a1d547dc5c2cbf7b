// Numbers, byte sizes, ratios, times and durations in the chosen language.
import { state } from "./state.js";

function locale() {
  const pack = state.packs[state.language];
  return (pack && pack.meta && pack.meta.locale) || "en-US";
}
function numberText(n, options) {
  if (n === null || n === undefined || Number.isNaN(Number(n))) return "–";
  try { return new Intl.NumberFormat(locale(), options).format(Number(n)); } catch (e) { return String(n); }
}
export const format = {
  number(n) { return numberText(n, { maximumFractionDigits: 2 }); },
  bytes(n) {
    if (n === null || n === undefined || Number.isNaN(Number(n))) return "–";
    const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
    let value = Math.abs(Number(n));
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
    const sign = Number(n) < 0 ? "-" : "";
    return sign + numberText(value, { maximumFractionDigits: unit === 0 ? 0 : 1 }) + " " + units[unit];
  },
  percent(ratio) {
    if (ratio === null || ratio === undefined || Number.isNaN(Number(ratio))) return "–";
    return numberText(ratio, { style: "percent", maximumFractionDigits: 1 });
  },
  time(unixSeconds) {
    if (unixSeconds === null || unixSeconds === undefined) return "–";
    const date = new Date(Number(unixSeconds) * 1000);
    if (Number.isNaN(date.getTime())) return "–";
    try { return date.toLocaleString(locale()); } catch (e) { return date.toISOString(); }
  },
  duration(ms) {
    if (ms === null || ms === undefined || Number.isNaN(Number(ms))) return "–";
    const value = Number(ms);
    if (value < 1000) return numberText(value, { maximumFractionDigits: 1 }) + " ms";
    if (value < 60000) return numberText(value / 1000, { maximumFractionDigits: 1 }) + " s";
    const minutes = Math.floor(value / 60000);
    if (minutes < 60) return minutes + " min " + Math.floor((value % 60000) / 1000) + " s";
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return hours + " h " + (minutes % 60) + " min";
    return Math.floor(hours / 24) + " d " + (hours % 24) + " h";
  },
};
