// The dialog of open tunnels, where one can be closed with a reason.
import { clear, el, field } from "./dom.js";
import { t } from "./translation.js";
import { format } from "./format.js";
import { showError, toast } from "./notices.js";
import { viewState } from "./view-state.js";
import { api } from "./api.js";
import { every } from "./timers.js";
import { dialog } from "./dialogs.js";

export const tunnels = (function () {
  let box = null;
  let list = null;
  let reason = null;
  let timer = null;

  function row(tunnel) {
    const kill = el("button", { type: "button", class: "danger", text: t("overview.tunnels.kill"),
      attrs: { "aria-label": t("overview.tunnels.kill_one", { id: tunnel.id, host: tunnel.host }) },
      on: { click: () => killTunnel(tunnel, kill) } });
    return el("tr", null, el("td", { class: "num", text: String(tunnel.id) }), el("td", { text: tunnel.host }),
      el("td", { text: tunnel.client }), el("td", { text: tunnel.upstream }), el("td", { text: tunnel.protocol }),
      el("td", { class: "num", text: format.duration(tunnel.duration_ms) }),
      el("td", { class: "num", text: format.bytes(tunnel.rx_bytes) + " / " + format.bytes(tunnel.tx_bytes) }),
      el("td", null, kill));
  }
  function draw(answer) {
    const items = answer && Array.isArray(answer.tunnels) ? answer.tunnels : [];
    clear(list);
    if (items.length === 0) { viewState(list, "empty", { textKey: "overview.tunnels.empty" }); return; }
    const head = ["overview.tunnels.id", "overview.tunnels.host", "overview.tunnels.client", "overview.tunnels.upstream",
      "overview.tunnels.protocol", "overview.tunnels.duration", "overview.tunnels.bytes", "overview.tunnels.action"];
    const table = el("table", { class: "data-table" },
      el("caption", { class: "sr-only", i18n: "overview.tunnels.title" }),
      el("thead", null, el("tr", null, head.map((key) => el("th", { attrs: { scope: "col" }, i18n: key })))),
      el("tbody", null, items.map(row)));
    list.appendChild(el("div", { class: "table-scroll", attrs: { tabindex: "0", role: "region", "aria-label": t("overview.tunnels.title") } }, table));
  }
  function load() {
    return api("/api/tunnels").then(draw, (err) => {
      if (err.dropped || !list) return;
      viewState(list, "error", { err: err, retry: load });
    });
  }
  function killTunnel(tunnel, button) {
    button.disabled = true;
    return api("/api/tunnels/" + encodeURIComponent(tunnel.id) + "/kill",
      { method: "POST", body: { reason: reason.value.trim() } })
      .then(() => { toast(t("overview.tunnels.killed", { id: tunnel.id }), "info"); return load(); },
        (err) => { button.disabled = false; showError(err); });
  }
  function ensure() {
    if (box) return;
    list = el("div", { class: "tunnel-list" });
    reason = el("input", { id: "tunnel-reason", attrs: { maxlength: "256" }, i18nPlaceholder: "overview.tunnels.reason_placeholder" });
    box = dialog({
      titleKey: "overview.tunnels.title",
      body: [field("overview.tunnels.reason", reason, "overview.tunnels.reason_hint"), list],
      buttons: [{ labelKey: "common.close", kind: "secondary" }],
      onClose: () => { if (timer) { timer.stop(); timer = null; } },
    });
    box.element.classList.add("dialog-wide");
  }
  return {
    open() {
      ensure();
      viewState(list, "loading");
      box.open();
      load();
      if (!timer) timer = every(2000, () => box && box.element.open, load);
    },
    onStatus() {},
    reset() { if (box) { box.close(); box.element.remove(); box = null; } },
  };
})();
