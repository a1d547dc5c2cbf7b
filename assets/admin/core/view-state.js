// The states a view shows in place of its content: loading, empty, failed, unavailable.
import { clear, el } from "./dom.js";
import { t } from "./translation.js";

export function isUnavailable(err) { return Boolean(err && err.status === 404 && err.code === "not_found"); }
export function viewState(container, kind, opts) {
  const o = opts || {};
  clear(container);
  container.removeAttribute("aria-busy");
  if (kind === "loading") {
    container.setAttribute("aria-busy", "true");
    container.appendChild(el("p", { class: "view-state view-loading", i18n: "common.loading" }));
  } else if (kind === "empty") {
    const box = el("div", { class: "view-state view-empty" }, el("p", { i18n: o.textKey || "common.empty" }));
    if (o.action) box.appendChild(el("button", { type: "button", i18n: o.action.labelKey, on: { click: o.action.run } }));
    container.appendChild(box);
  } else if (kind === "error") {
    const err = o.err;
    if (isUnavailable(err)) { viewState(container, "unavailable"); return; }
    const box = el("div", { class: "view-state view-error", attrs: { role: "alert" } },
      el("span", { class: "state-icon", attrs: { "aria-hidden": "true" }, text: "!" }),
      el("span", { text: err && err.message ? err.message : t("common.failed") }));
    if (o.retry) box.appendChild(el("button", { type: "button", class: "secondary", i18n: "common.retry", on: { click: o.retry } }));
    container.appendChild(box);
  } else if (kind === "unavailable") {
    container.appendChild(el("p", { class: "view-state view-unavailable", i18n: "common.unavailable" }));
  }
}
