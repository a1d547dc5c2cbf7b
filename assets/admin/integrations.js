// Controls shared by the configuration editors: named listeners and their frontend bindings, the
// HTTP/3 switch, host-name lists, certificate and ACL choices, and the list editor every section
// editor is built on (table, add, edit in a dialog, delete, save of the whole section).
window.zelGateIntegrations = (function () {
  "use strict";
  let core = null;

  function config() {
    const envelope = core && core.envelope();
    return envelope ? envelope.config : null;
  }

  function clone(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function endpoints() {
    const c = config();
    return (c && c.listeners && Array.isArray(c.listeners.endpoints)) ? c.listeners.endpoints : [];
  }

  // An error a form shows to the administrator before anything is sent.
  function invalid(key, vars) {
    const error = new Error(core.t(key, vars));
    error.formError = true;
    return error;
  }

  // ---- plain form rows ----

  function input(labelKey, value, opts = {}) {
    const control = core.el("input", {
      type: opts.type || "text",
      value: value === null || value === undefined ? "" : String(value),
    });
    if (opts.min !== undefined) control.min = String(opts.min);
    if (opts.max !== undefined) control.max = String(opts.max);
    if (opts.required) control.required = true;
    if (opts.autocomplete) control.autocomplete = opts.autocomplete;
    if (opts.placeholderKey) {
      control.setAttribute("data-i18n-placeholder", opts.placeholderKey);
      control.placeholder = core.t(opts.placeholderKey);
    }
    return { element: core.field(labelKey, control, opts.hintKey), input: control };
  }

  function textarea(labelKey, value, opts = {}) {
    const control = core.el("textarea", { value: value || "", attrs: { rows: String(opts.rows || 3), spellcheck: "false" } });
    if (opts.className) control.className = opts.className;
    return { element: core.field(labelKey, control, opts.hintKey), input: control };
  }

  // options: [{value, i18n}] or [{value, text}]
  function select(labelKey, options, value, hintKey) {
    const control = core.el("select", {});
    fillSelect(control, options, value);
    return { element: core.field(labelKey, control, hintKey), input: control };
  }

  function fillSelect(control, options, value) {
    control.replaceChildren(...options.map((o) => o.i18n
      ? core.el("option", { value: o.value, i18n: o.i18n })
      : core.el("option", { value: o.value, text: o.text })));
    control.value = value === null || value === undefined ? "" : String(value);
    if (control.value !== String(value === null || value === undefined ? "" : value) && options.length) {
      control.value = options[0].value;
    }
  }

  function checkbox(labelKey, checked, hintKey) {
    const box = core.el("input", { type: "checkbox", checked: !!checked });
    return { element: core.field(labelKey, box, hintKey), input: box };
  }

  let counter = 0;
  function uniqueId(prefix) {
    counter += 1;
    return "zg-" + prefix + "-" + counter;
  }

  function numberValue(control, labelKey, { min = 0, max = Number.MAX_SAFE_INTEGER, nullable = false } = {}) {
    const text = control.value.trim();
    if (text === "" && nullable) return null;
    if (!/^\d+$/.test(text)) throw invalid("integrations.invalidNumber", { field: core.t(labelKey) });
    const n = Number(text);
    if (n < min || n > max) throw invalid("integrations.numberRange", { field: core.t(labelKey), min, max });
    return n;
  }

  function requiredText(control, labelKey) {
    const text = control.value.trim();
    if (!text) throw invalid("integrations.required", { field: core.t(labelKey) });
    return text;
  }

  function optionalText(control) {
    const text = control.value.trim();
    return text ? text : null;
  }

  function splitWords(text) {
    return text.split(/[\s,]+/).map((s) => s.trim()).filter(Boolean);
  }

  // ---- host names ----

  function hostList(labelKey, hosts, hintKey) {
    const control = core.el("textarea", {
      value: (hosts || []).join("\n"),
      attrs: { rows: "3", spellcheck: "false", autocapitalize: "off" },
    });
    control.className = "hosts";
    return {
      element: core.field(labelKey, control, hintKey || "integrations.hostsHint"),
      input: control,
      value() {
        const seen = new Set();
        const out = [];
        for (const raw of splitWords(control.value)) {
          const host = raw.toLowerCase().replace(/\.$/, "");
          if (!/^(\*\.)?[a-z0-9_.:[\]-]+$/.test(host)) throw invalid("integrations.invalidHost", { host: raw });
          if (!seen.has(host)) {
            seen.add(host);
            out.push(host);
          }
        }
        return out;
      },
    };
  }

  // ---- named listeners ----

  function listenerText(endpoint) {
    const binding = endpoint.binding || {};
    const parts = [(endpoint.name || endpoint.id) + " (" + endpoint.id + ")", binding.address || ""];
    if (binding.tls) parts.push("TLS");
    if (binding.tls && binding.http3) parts.push("HTTP/3");
    if (endpoint.enabled === false) parts.push(core.t("integrations.listenerDisabled"));
    return parts.filter(Boolean).join(" · ");
  }

  // A group of checkboxes, one per named listener; ids the document no longer defines stay listed
  // (and selected) so that a save never drops them silently.
  function listenerPicker(selected, legendKey) {
    const chosen = new Set(selected || []);
    const known = endpoints();
    const ids = known.map((e) => e.id);
    for (const id of chosen) if (!ids.includes(id)) ids.push(id);
    const boxes = [];
    const listeners = [];
    const fieldset = core.el("fieldset", { class: "listener-picker" },
      core.el("legend", { i18n: legendKey || "integrations.listeners" }));
    if (!ids.length) {
      fieldset.append(core.el("p", { class: "hint", i18n: "integrations.noListeners" }));
    }
    for (const id of ids) {
      const endpoint = known.find((e) => e.id === id);
      const box = core.el("input", { type: "checkbox", checked: chosen.has(id), value: id });
      box.addEventListener("change", () => listeners.forEach((fn) => fn()));
      boxes.push(box);
      box.id = uniqueId("listener");
      fieldset.append(core.el("div", { class: "field field-check" }, box,
        core.el("label", { htmlFor: box.id, text: endpoint ? listenerText(endpoint) : core.t("integrations.unknownListener", { id }) })));
    }
    return {
      element: fieldset,
      value() {
        const out = boxes.filter((b) => b.checked).map((b) => b.value);
        if (!out.length) throw invalid("integrations.listenerRequired");
        return out;
      },
      selected() { return boxes.filter((b) => b.checked).map((b) => b.value); },
      onChange(fn) { listeners.push(fn); },
    };
  }

  function offersHttp3(ids) {
    return endpoints().some((e) => ids.includes(e.id) && e.binding && e.binding.tls && e.binding.http3);
  }

  // The HTTP/3 switch of a host: its hint says whether any chosen listener serves HTTP/3 at all.
  function http3Switch(checked, picker) {
    const row = checkbox("integrations.http3", checked);
    const note = core.el("p", { class: "hint", attrs: { "aria-live": "polite" } });
    note.id = uniqueId("h3");
    row.input.setAttribute("aria-describedby", note.id);
    row.element.append(note);
    const update = () => {
      note.textContent = offersHttp3(picker ? picker.selected() : [])
        ? core.t("integrations.http3Offered") : core.t("integrations.http3NotOffered");
    };
    update();
    if (picker) picker.onChange(update);
    return row;
  }

  function listenerSummary(ids) {
    const known = endpoints();
    return (ids || []).map((id) => {
      const e = known.find((x) => x.id === id);
      return e ? (e.name || id) : id;
    }).join(", ");
  }

  // ---- certificates and ACL profiles ----

  function certificateIds() {
    const ids = [];
    const c = config();
    for (const cert of (c && c.tls && c.tls.certificates) || []) if (cert && cert.id && !ids.includes(cert.id)) ids.push(cert.id);
    for (const cert of core.certificates() || []) if (cert && cert.id && !ids.includes(cert.id)) ids.push(cert.id);
    return ids;
  }

  // A certificate as a person tells it apart: the names it covers (from the inventory, else the
  // configured SNI names), then its id.
  function certificateLabel(id) {
    const c = config();
    const record = ((c && c.tls && c.tls.certificates) || []).find((x) => x && x.id === id);
    const entry = (core.certificates() || []).find((x) => x && x.id === id);
    const names = (entry && entry.covered_hosts && entry.covered_hosts.length ? entry.covered_hosts
      : (entry && entry.hosts) || (record && record.hosts) || []);
    if (names.length === 0) return id;
    const shown = names.length > 3 ? names.slice(0, 3).join(", ") + " +" + (names.length - 3) : names.join(", ");
    return shown + " (" + id + ")";
  }

  function certificatePicker(value) {
    const ids = certificateIds();
    if (value && !ids.includes(value)) ids.push(value);
    const options = [{ value: "", i18n: "integrations.noCertificate" }]
      .concat(ids.map((id) => ({ value: id, text: certificateLabel(id) })));
    const row = select("integrations.certificate", options, value || "", "integrations.certificateHint");
    row.value = () => row.input.value || null;
    return row;
  }

  function aclProfilePicker(value, labelKey) {
    const c = config();
    const ids = ((c && c.acl_profiles) || []).map((p) => p.id);
    if (value && !ids.includes(value)) ids.push(value);
    const options = [{ value: "", i18n: "integrations.noAclProfile" }].concat(ids.map((id) => ({ value: id, text: id })));
    const row = select(labelKey || "integrations.aclProfile", options, value || "");
    row.value = () => row.input.value || null;
    return row;
  }

  // An IP access list {default, rules}: rules are edited as lines "allow 10.0.0.0/8".
  function aclEditor(acl, { optional = false, legendKey = "integrations.acl" } = {}) {
    const fieldset = core.el("fieldset", { class: "acl-editor" }, core.el("legend", { i18n: legendKey }));
    let use = null;
    if (optional) {
      use = checkbox("integrations.aclUse", !!acl);
      fieldset.append(use.element);
    }
    const current = acl || { default: "deny", rules: [] };
    const fallback = select("integrations.aclDefault", [
      { value: "deny", i18n: "integrations.aclDeny" },
      { value: "allow", i18n: "integrations.aclAllow" },
    ], current.default || "deny");
    const rules = textarea("integrations.aclRules",
      (current.rules || []).map((r) => r.action + " " + r.network).join("\n"),
      { rows: 4, hintKey: "integrations.aclRulesHint", className: "mono" });
    const body = core.el("div", { class: "acl-body" }, fallback.element, rules.element);
    fieldset.append(body);
    if (use) {
      const sync = () => { body.hidden = !use.input.checked; };
      use.input.addEventListener("change", sync);
      sync();
    }
    return {
      element: fieldset,
      value() {
        if (use && !use.input.checked) return null;
        const list = [];
        rules.input.value.split("\n").forEach((line, index) => {
          const words = line.trim().split(/\s+/).filter(Boolean);
          if (!words.length) return;
          if (words.length !== 2 || (words[0] !== "allow" && words[0] !== "deny")) {
            throw invalid("integrations.aclBadLine", { line: index + 1 });
          }
          list.push({ network: words[1], action: words[0] });
        });
        return { default: fallback.input.value, rules: list };
      },
    };
  }

  function countryAccessEditor(access, legendKey) {
    const current = access || { mode: "off", countries: [] };
    const fieldset = core.el("fieldset", { class: "country-editor" }, core.el("legend", { i18n: legendKey || "integrations.countryAccess" }));
    const mode = select("integrations.countryMode", [
      { value: "off", i18n: "integrations.countryOff" },
      { value: "block", i18n: "integrations.countryBlock" },
      { value: "allow", i18n: "integrations.countryAllow" },
    ], current.mode || "off");
    const countries = input("integrations.countries", (current.countries || []).join(", "),
      { hintKey: "integrations.countriesHint" });
    fieldset.append(mode.element, countries.element);
    return {
      element: fieldset,
      value() {
        const list = splitWords(countries.input.value).map((c) => c.toUpperCase());
        for (const c of list) if (!/^[A-Z]{2}$/.test(c)) throw invalid("integrations.invalidCountry", { country: c });
        if (mode.input.value !== "off" && !list.length) throw invalid("integrations.countryRequired");
        return { mode: mode.input.value, countries: list };
      },
    };
  }

  // ---- fields of hosts answered locally (redirect and not-found hosts) ----

  // keys: the editor's own labels {id, idHint, name, enabled, hosts, http2}.
  function localHostFields(host, keys) {
    const id = input(keys.id, host.id, { required: true, hintKey: keys.idHint });
    const name = input(keys.name, host.name);
    const enabled = checkbox(keys.enabled, host.enabled !== false);
    const hosts = hostList(keys.hosts, host.frontend.hosts);
    const listeners = listenerPicker(host.frontend.listener_ids);
    const http2 = checkbox(keys.http2, host.http2_enabled !== false);
    const http3 = http3Switch(host.http3_enabled !== false, listeners);
    const certificate = certificatePicker(host.certificate_id);
    return {
      elements: [core.el("div", { class: "form-grid" }, id.element, name.element), enabled.element, hosts.element,
        listeners.element, http2.element, http3.element, certificate.element],
      // Writes the fields into `out` (a copy of the host).
      read(out) {
        out.id = requiredText(id.input, keys.id);
        out.name = name.input.value.trim();
        out.enabled = enabled.input.checked;
        out.http2_enabled = http2.input.checked;
        out.http3_enabled = http3.input.checked;
        out.frontend = { hosts: hosts.value(), listener_ids: listeners.value() };
        if (!out.frontend.hosts.length) throw invalid("integrations.hostRequired");
        const certificateId = certificate.value();
        if (certificateId === null) delete out.certificate_id; else out.certificate_id = certificateId;
        return out;
      },
    };
  }

  // A list of sub-records inside one form (rules, backends): entry(item, remove) -> {element, read}.
  function repeated(items, entry, addKey, create) {
    const box = core.el("div", { class: "repeated" });
    const entries = [];
    const remove = (made) => {
      const at = entries.indexOf(made);
      if (at >= 0) entries.splice(at, 1);
      made.element.remove();
    };
    const add = (item) => {
      const made = entry(item, () => remove(made));
      entries.push(made);
      box.append(made.element);
      return made;
    };
    (items || []).forEach(add);
    const addButton = core.el("button", {
      type: "button", class: "secondary", i18n: addKey,
      on: {
        click: () => {
          const first = add(create(entries.length + 1)).element.querySelector("input");
          if (first) first.focus();
        },
      },
    });
    return {
      element: core.el("div", {}, box, addButton),
      value: () => entries.map((e) => e.read()),
    };
  }

  // ---- the editing dialog ----

  // A form in a dialog: `read()` builds the item (throwing a form error to show), `submit(item, say)`
  // saves it and answers whether the dialog may close; `say(text)` shows a text in the form.
  function formDialog({ titleKey, body, read, submit, onClose }) {
    const message = core.el("p", { class: "form-error", attrs: { role: "alert" }, hidden: true });
    const saveButton = core.el("button", { type: "submit", i18n: "common.save" });
    const cancelButton = core.el("button", { type: "button", class: "secondary", i18n: "common.cancel" });
    const formElement = core.el("form", { class: "editor-form", attrs: { novalidate: "" } },
      body, message, core.el("div", { class: "form-actions" }, saveButton, cancelButton));
    const dialog = core.dialog({
      titleKey, body: formElement, buttons: [],
      onClose: () => {
        dialog.element.remove();
        if (onClose) onClose();
      },
    });
    const say = (text) => {
      message.textContent = text;
      message.hidden = false;
    };
    cancelButton.addEventListener("click", () => dialog.close());
    formElement.addEventListener("submit", async (event) => {
      event.preventDefault();
      message.hidden = true;
      let item;
      try {
        item = read();
      } catch (error) {
        if (!error.formError) throw error;
        say(error.message);
        return;
      }
      saveButton.disabled = true;
      try {
        if (await submit(item, say)) dialog.close();
      } finally {
        saveButton.disabled = false;
      }
    });
    dialog.open();
    return dialog;
  }

  // ---- small display helpers ----

  function badge(on, onKey, offKey) {
    return core.el("span", { class: on ? "badge badge-up" : "badge badge-disabled", i18n: on ? onKey : offKey });
  }

  function enabledBadge(on) {
    return badge(on !== false, "integrations.enabled", "integrations.disabled");
  }

  // ---- the list editor ----

  // opts: {container, section, list(config) -> array, titleKey, emptyKey, addKey, dialogTitleKey,
  //        columns: [{headKey, cell(item, index) -> node | string}], create() -> item,
  //        form(item, isNew) -> {element, read() -> item}, name(item) -> text}
  function listEditor(opts) {
    const root = core.el("div", { class: "list-editor" });
    opts.container.replaceChildren(root);
    let open = null;

    function items() {
      const c = config();
      return c ? (opts.list(c) || []) : null;
    }

    function render() {
      const list = items();
      if (list === null) {
        core.state(root, "loading");
        return;
      }
      if (!list.length) {
        core.state(root, "empty", { textKey: opts.emptyKey, action: { labelKey: opts.addKey, run: () => edit(null) } });
        return;
      }
      const addButton = core.el("button", { type: "button", class: "add-item", i18n: opts.addKey, on: { click: () => edit(null) } });
      const head = core.el("tr", {}, opts.columns.map((col) => core.el("th", { attrs: { scope: "col" }, i18n: col.headKey })),
        core.el("th", { attrs: { scope: "col" }, i18n: "integrations.actions" }));
      const rows = list.map((item, index) => {
        const name = opts.name(item);
        return core.el("tr", { attrs: { "data-id": name } },
          opts.columns.map((col) => core.el("td", {}, col.cell(item, index))),
          core.el("td", { class: "row-actions" },
            core.el("button", {
              type: "button", class: "secondary", i18n: "common.edit",
              attrs: { "aria-label": core.t("integrations.editItem", { name }), "data-action": "edit" },
              on: { click: () => edit(index) },
            }),
            core.el("button", {
              type: "button", class: "danger", i18n: "common.delete",
              attrs: { "aria-label": core.t("integrations.deleteItem", { name }), "data-action": "delete" },
              on: { click: () => remove(index) },
            })));
      });
      const caption = core.el("caption", { class: "sr-only", i18n: opts.titleKey });
      root.replaceChildren(
        core.el("div", { class: "list-toolbar" }, addButton),
        core.el("div", { class: "table-scroll" },
          core.el("table", { class: "data-table editor-table" }, caption, core.el("thead", {}, head), core.el("tbody", {}, rows))));
      root.removeAttribute("aria-busy");
    }

    async function remove(index) {
      const list = items();
      if (!list || !list[index]) return;
      const name = opts.name(list[index]);
      if (!(await core.confirm(core.t("integrations.deleteConfirm", { name })))) return;
      const copy = core.copyConfig();
      const target = opts.list(copy);
      // The list may have been reloaded while the question was open: remove by name, not position.
      const at = target.findIndex((item) => opts.name(item) === name);
      if (at < 0) return;
      target.splice(at, 1);
      if (await core.save(opts.section, target)) focusRow(null);
    }

    // The table was rebuilt by the save: keep the keyboard where the administrator was.
    function focusRow(name) {
      let target = null;
      for (const row of root.querySelectorAll("tr[data-id]")) {
        if (row.getAttribute("data-id") === name) target = row.querySelector('[data-action="edit"]');
      }
      target = target || root.querySelector("button");
      if (target) target.focus();
    }

    function edit(index) {
      const list = items();
      if (list === null) return;
      const isNew = index === null;
      const original = isNew ? opts.create() : clone(list[index]);
      const originalName = isNew ? null : opts.name(list[index]);
      const form = opts.form(clone(original), isNew);
      open = formDialog({
        titleKey: opts.dialogTitleKey,
        body: form.element,
        read: () => form.read(),
        onClose: () => { open = null; },
        async submit(item, say) {
          const copy = core.copyConfig();
          const target = opts.list(copy);
          const name = opts.name(item);
          const clash = target.findIndex((other) => opts.name(other) === name);
          const at = isNew ? -1 : target.findIndex((other) => opts.name(other) === originalName);
          if (clash >= 0 && clash !== at) {
            say(core.t("integrations.duplicateId", { name }));
            return false;
          }
          if (at >= 0) target[at] = item; else target.push(item);
          if (!(await core.save(opts.section, target))) return false;
          setTimeout(() => focusRow(name));
          return true;
        },
      });
    }

    return {
      render,
      edit,
      reset() {
        if (open) open.close();
        open = null;
        root.replaceChildren();
      },
    };
  }

  return {
    init(c) { core = c; },
    render() {},
    reset() {},
    certificateLabel,
    clone,
    invalid,
    input,
    textarea,
    select,
    fillSelect,
    checkbox,
    numberValue,
    requiredText,
    optionalText,
    splitWords,
    hostList,
    listenerPicker,
    http3Switch,
    listenerSummary,
    certificatePicker,
    aclProfilePicker,
    aclEditor,
    countryAccessEditor,
    enabledBadge,
    localHostFields,
    repeated,
    formDialog,
    listEditor,
    endpoints,
  };
})();
