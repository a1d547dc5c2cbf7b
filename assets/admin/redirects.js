// Redirect hosts: host names on named listeners answered with a redirect chosen by their rules.
window.zelGateRedirects = (function () {
  "use strict";
  let core = null;
  let editor = null;

  const SOURCE = [
    { value: "any", i18n: "redirects.sourceAny" },
    { value: "http", i18n: "redirects.sourceHttp" },
    { value: "https", i18n: "redirects.sourceHttps" },
  ];
  const MATCH = [
    { value: "prefix", i18n: "redirects.matchPrefix" },
    { value: "exact", i18n: "redirects.matchExact" },
  ];
  const TARGET_TYPE = [
    { value: "url", i18n: "redirects.targetUrl" },
    { value: "host", i18n: "redirects.targetHost" },
    { value: "path", i18n: "redirects.targetPath" },
  ];
  const TARGET_SCHEME = [
    { value: "preserve", i18n: "redirects.schemePreserve" },
    { value: "http", i18n: "redirects.schemeHttp" },
    { value: "https", i18n: "redirects.schemeHttps" },
  ];
  const PATH_MODE = [
    { value: "append", i18n: "redirects.pathAppend" },
    { value: "strip_prefix", i18n: "redirects.pathStrip" },
    { value: "replace", i18n: "redirects.pathReplace" },
  ];
  const QUERY_MODE = [
    { value: "preserve", i18n: "redirects.queryPreserve" },
    { value: "drop", i18n: "redirects.queryDrop" },
  ];
  const STATUS = [301, 302, 303, 307, 308].map((s) => ({ value: String(s), text: String(s) }));

  function newRule(id) {
    return {
      id: id || "root", enabled: true, source_scheme: "any", match_type: "prefix", path_prefix: "/",
      target_type: "url", target: "https://example.com/", target_scheme: "preserve", path_mode: "append",
      query_mode: "preserve", status_code: 308, cache_seconds: 0,
    };
  }

  function newHost() {
    const ids = zelGateIntegrations.endpoints().map((e) => e.id);
    return {
      id: "", name: "", enabled: true, http2_enabled: true, http3_enabled: true,
      frontend: { hosts: [], listener_ids: ids.slice(0, 1) }, rules: [newRule()],
    };
  }

  function ruleForm(rule, onRemove) {
    const I = zelGateIntegrations;
    const id = I.input("redirects.ruleId", rule.id);
    const enabled = I.checkbox("redirects.ruleEnabled", rule.enabled !== false);
    const source = I.select("redirects.sourceScheme", SOURCE, rule.source_scheme);
    const match = I.select("redirects.matchType", MATCH, rule.match_type);
    const path = I.input("redirects.pathPrefix", rule.path_prefix);
    const targetType = I.select("redirects.targetType", TARGET_TYPE, rule.target_type);
    const target = I.input("redirects.target", rule.target, { hintKey: "redirects.targetHint" });
    const targetScheme = I.select("redirects.targetScheme", TARGET_SCHEME, rule.target_scheme);
    const pathMode = I.select("redirects.pathMode", PATH_MODE, rule.path_mode);
    const queryMode = I.select("redirects.queryMode", QUERY_MODE, rule.query_mode);
    const status = I.select("redirects.status", STATUS, String(rule.status_code || 308));
    const cache = I.input("redirects.cacheSeconds", rule.cache_seconds, { type: "number", min: 0, max: 31536000 });
    const removeButton = core.el("button", { type: "button", class: "danger", i18n: "redirects.removeRule" });
    const element = core.el("fieldset", { class: "rule" },
      core.el("legend", { i18n: "redirects.rule" }),
      core.el("div", { class: "form-grid" }, id.element, source.element, match.element, path.element,
        targetType.element, target.element, targetScheme.element, pathMode.element, queryMode.element,
        status.element, cache.element),
      enabled.element, removeButton);
    const syncScheme = () => { targetScheme.element.hidden = targetType.input.value !== "host"; };
    targetType.input.addEventListener("change", syncScheme);
    syncScheme();
    removeButton.addEventListener("click", () => onRemove());
    return {
      element,
      read() {
        const out = Object.assign({}, rule);
        out.id = I.requiredText(id.input, "redirects.ruleId");
        out.enabled = enabled.input.checked;
        out.source_scheme = source.input.value;
        out.match_type = match.input.value;
        out.path_prefix = I.requiredText(path.input, "redirects.pathPrefix");
        out.target_type = targetType.input.value;
        out.target = I.requiredText(target.input, "redirects.target");
        out.target_scheme = targetScheme.input.value;
        out.path_mode = pathMode.input.value;
        out.query_mode = queryMode.input.value;
        out.status_code = Number(status.input.value);
        out.cache_seconds = I.numberValue(cache.input, "redirects.cacheSeconds", { max: 31536000 });
        return out;
      },
    };
  }

  function form(host) {
    const I = zelGateIntegrations;
    const fields = I.localHostFields(host, {
      id: "redirects.id", idHint: "redirects.idHint", name: "redirects.name", enabled: "redirects.enabled",
      hosts: "redirects.hosts", http2: "redirects.http2",
    });
    const rules = I.repeated(host.rules, ruleForm, "redirects.addRule", (n) => newRule("rule-" + n));
    return {
      element: core.el("div", { class: "editor-fields" }, fields.elements, core.el("h3", { i18n: "redirects.rules" }), rules.element),
      read() {
        const out = fields.read(Object.assign({}, host));
        out.rules = rules.value();
        return out;
      },
    };
  }

  // One line per rule; its target URL breaks only at its separators.
  function targetSummary(host) {
    return (host.rules || []).flatMap((r, i) => [i ? "\n" : null, r.path_prefix + " → ", ...core.address(r.target || ""),
      " (" + r.status_code + ")"]);
  }

  return {
    init(c) {
      core = c;
      editor = zelGateIntegrations.listEditor({
        container: document.getElementById("panel-redirects-body"),
        section: "redirects",
        list: (config) => config.redirects,
        titleKey: "redirects.title",
        emptyKey: "redirects.empty",
        addKey: "redirects.add",
        dialogTitleKey: "redirects.dialogTitle",
        name: (host) => host.id,
        create: newHost,
        form,
        columns: [
          { headKey: "redirects.id", cell: (h) => core.el("span", { class: "mono", text: h.id }) },
          { headKey: "redirects.hosts", cell: (h) => h.frontend.hosts.join(", ") },
          { headKey: "redirects.listeners", cell: (h) => zelGateIntegrations.listenerSummary(h.frontend.listener_ids) },
          { headKey: "redirects.targets", cell: (h) => core.el("span", { class: "multiline whole" }, ...targetSummary(h)) },
          { headKey: "redirects.state", cell: (h) => zelGateIntegrations.enabledBadge(h.enabled) },
        ],
      });
    },
    render() { editor.render(); },
    reset() { editor.reset(); },
  };
})();
