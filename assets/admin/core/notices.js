// Short notices in the corner: information and errors.
import { $, el } from "./dom.js";

export function toast(text, kind) {
  const error = kind === "error";
  const region = $(error ? "alerts" : "toasts");
  if (!region) return;
  const note = el("div", { class: error ? "toast toast-error" : "toast toast-info" },
    el("span", { class: "toast-icon", attrs: { "aria-hidden": "true" }, text: error ? "!" : "i" }),
    el("span", { class: "toast-text", text: String(text) }));
  region.appendChild(note);
  while (region.children.length > 5) region.removeChild(region.firstChild);
  setTimeout(() => { if (note.parentNode) note.parentNode.removeChild(note); }, error ? 10000 : 4000);
}
export function showError(err) {
  if (!err || err.dropped) return;
  toast(err.message || String(err), "error");
}
