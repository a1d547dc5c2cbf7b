// Modal dialogs and the confirmation question.
import { state } from "./state.js";
import { append, el, uniqueId } from "./dom.js";
import { showError } from "./notices.js";

export function dialog(spec) {
  const titleId = uniqueId("dialog-title");
  const body = el("div", { class: "dialog-body" });
  append(body, spec.body || null);
  const footer = el("div", { class: "dialog-buttons" });
  const node = el("dialog", { class: "dialog", attrs: { "aria-labelledby": titleId } },
    el("div", { class: "dialog-head" },
      el("h2", { id: titleId, i18n: spec.titleKey }),
      el("button", { type: "button", class: "icon-button", i18nAria: "common.close", text: "×",
        on: { click: () => handle.close() } })),
    body, footer);
  let opener = null;
  const handle = {
    element: node,
    body: body,
    open() {
      if (node.open) return;
      opener = document.activeElement;
      if (!node.parentNode) document.body.appendChild(node);
      state.dialogs.add(handle);
      node.showModal();
    },
    close() { if (node.open) node.close(); },
  };
  for (const button of spec.buttons || []) {
    footer.appendChild(el("button", {
      type: "button", class: button.kind === "danger" ? "danger" : (button.kind === "secondary" ? "secondary" : ""),
      i18n: button.labelKey,
      // A button closes the dialog after its run, unless run answers true (or a Promise of true)
      // or the button says close: false.
      on: { click: () => {
        Promise.resolve(button.run ? button.run(handle) : undefined).then((keepOpen) => {
          if (button.close !== false && keepOpen !== true) handle.close();
        }, (err) => showError(err));
      } },
    }));
  }
  node.addEventListener("close", () => {
    state.dialogs.delete(handle);
    if (spec.onClose) spec.onClose();
    if (opener && document.contains(opener) && typeof opener.focus === "function") opener.focus();
    opener = null;
  });
  return handle;
}
export function confirmText(text) {
  return new Promise((resolve) => {
    let answer = false;
    const box = dialog({
      titleKey: "common.confirm_title",
      body: el("p", { text: text }),
      buttons: [
        { labelKey: "common.cancel", kind: "secondary", run: () => { answer = false; } },
        { labelKey: "common.ok", run: () => { answer = true; } },
      ],
      onClose: () => { resolve(answer); if (box.element.parentNode) box.element.parentNode.removeChild(box.element); },
    });
    box.open();
  });
}
export function closeDialogs() {
  for (const handle of Array.from(state.dialogs)) handle.close();
  document.querySelectorAll("dialog[open]").forEach((node) => node.close());
}
