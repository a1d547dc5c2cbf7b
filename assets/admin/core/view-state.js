// The states a view shows in place of its content (loading, empty, failed, unavailable), and the
// loader that fills a view from one request with them.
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
// A view filled from one request: `load(busy)` asks `request()` and hands its answer to `draw`;
// a call while one is under way does nothing. The loading state shows first when
// `loading(busy)` says so, by default until an answer was drawn (again after a failure or
// `forget()`). A failure puts the error state, with a retry that loads with `busy` true, in
// `view`; a request dropped by a change of session leaves everything as it is. With `content`,
// the view holds only those states and the answer is drawn in `content`: shown in the view's
// place before each draw, hidden again on a failure. `forget()` goes back to nothing drawn: the
// view empty (and shown in place of `content`).
export function viewLoader(options) {
  const view = options.view;
  const content = options.content;
  let pending = false;
  let loaded = false;
  const loading = options.loading || (() => !loaded);
  async function load(busy) {
    if (pending) return;
    pending = true;
    if (loading(busy)) viewState(view, "loading");
    try {
      const answer = await options.request();
      loaded = true;
      if (content) {
        view.hidden = true;
        view.removeAttribute("aria-busy");
        content.hidden = false;
      }
      options.draw(answer);
    } catch (err) {
      if (err.dropped) return;
      loaded = false;
      if (content) {
        content.hidden = true;
        view.hidden = false;
      }
      if (options.failed) options.failed();
      viewState(view, "error", { err: err, retry: () => load(true) });
    } finally {
      pending = false;
    }
  }
  function forget() {
    loaded = false;
    if (content) {
      content.hidden = true;
      view.hidden = false;
    }
    view.replaceChildren();
  }
  return { load: load, forget: forget };
}
