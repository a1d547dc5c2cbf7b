// Not-found hosts: host names answered locally with one page. Custom HTML is edited as text only.
window.zelGateNotFound = (function () {
  "use strict";
  let core = null;
  let editor = null;

  const KINDS = [
    { value: "welcome", i18n: "notfound.kindWelcome" },
    { value: "empty", i18n: "notfound.kindEmpty" },
    { value: "html", i18n: "notfound.kindHtml" },
    { value: "builtin", i18n: "notfound.kindBuiltin" },
  ];
  // A built-in template exists for six codes; the other kinds take any of the eleven error codes.
  const BUILTIN_STATUS = [401, 403, 404, 429, 503, 504];
  const ERROR_STATUS = [400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 504];

  function newHost() {
    const ids = zelGateIntegrations.endpoints().map((e) => e.id);
    return {
      id: "", name: "", enabled: true, http2_enabled: true, http3_enabled: true,
      frontend: { hosts: [], listener_ids: ids.slice(0, 1) },
      page: { kind: "welcome", status: 404, html: "" },
    };
  }

  function statusOptions(kind) {
    return (kind === "builtin" ? BUILTIN_STATUS : ERROR_STATUS).map((s) => ({ value: String(s), text: String(s) }));
  }

  function form(host) {
    const I = zelGateIntegrations;
    const page = Object.assign({ kind: "welcome", status: 404, html: "" }, host.page || {});
    const fields = I.localHostFields(host, {
      id: "notfound.id", idHint: "notfound.idHint", name: "notfound.name", enabled: "notfound.enabled",
      hosts: "notfound.hosts", http2: "notfound.http2",
    });
    const kind = I.select("notfound.kind", KINDS, page.kind);
    const status = I.select("notfound.status", statusOptions(page.kind), String(page.status || 404));
    const html = I.textarea("notfound.html", page.html || "", { rows: 10, hintKey: "notfound.htmlHint", className: "mono" });
    const sync = () => {
      const chosen = status.input.value;
      I.fillSelect(status.input, statusOptions(kind.input.value), chosen);
      html.element.hidden = kind.input.value !== "html";
    };
    kind.input.addEventListener("change", sync);
    sync();
    const element = core.el("div", { class: "editor-fields" }, fields.elements,
      core.el("fieldset", {}, core.el("legend", { i18n: "notfound.page" }),
        core.el("div", { class: "form-grid" }, kind.element, status.element), html.element));
    return {
      element,
      read() {
        const out = fields.read(Object.assign({}, host));
        const chosenKind = kind.input.value;
        if (chosenKind === "html" && !html.input.value.trim()) throw I.invalid("notfound.htmlRequired");
        out.page = {
          kind: chosenKind,
          status: Number(status.input.value),
          // Other kinds keep the stored text so that switching back loses nothing.
          html: html.input.value,
        };
        return out;
      },
    };
  }

  function pageSummary(host) {
    const page = host.page || { kind: "welcome", status: 404 };
    const kind = KINDS.find((k) => k.value === page.kind);
    return core.el("span", {}, kind ? core.el("span", { i18n: kind.i18n }) : page.kind, " · " + (page.status || 404));
  }

  return {
    init(c) {
      core = c;
      editor = zelGateIntegrations.listEditor({
        container: document.getElementById("panel-notfound-body"),
        section: "not_found_hosts",
        list: (config) => config.not_found_hosts,
        titleKey: "notfound.title",
        emptyKey: "notfound.empty",
        addKey: "notfound.add",
        dialogTitleKey: "notfound.dialogTitle",
        name: (host) => host.id,
        create: newHost,
        form,
        columns: [
          { headKey: "notfound.id", cell: (h) => core.el("span", { class: "mono", text: h.id }) },
          { headKey: "notfound.hosts", cell: (h) => h.frontend.hosts.join(", ") },
          { headKey: "notfound.listeners", cell: (h) => zelGateIntegrations.listenerSummary(h.frontend.listener_ids) },
          { headKey: "notfound.page", cell: pageSummary },
          { headKey: "notfound.state", cell: (h) => zelGateIntegrations.enabledBadge(h.enabled) },
        ],
      });
    },
    render() { editor.render(); },
    reset() { editor.reset(); },
  };
})();
