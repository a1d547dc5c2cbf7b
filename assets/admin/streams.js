// Layer-4 stream hosts: TCP and UDP listeners relayed to one upstream, with their live traffic.
window.zelGateStreams = (function () {
  "use strict";
  let core = null;
  let editor = null;
  let notice = null;
  let latest = null;

  const PROTOCOLS = [
    { value: "tcp", i18n: "streams.tcp" },
    { value: "udp", i18n: "streams.udp" },
  ];

  function newHost() {
    return {
      id: "", name: "", enabled: true, protocol: "tcp", listen: "127.0.0.1:10000", upstream: "127.0.0.1:10001",
      connect_timeout_seconds: 5, idle_timeout_seconds: 300, max_connections: 1024,
    };
  }

  function form(host) {
    const I = zelGateIntegrations;
    const id = I.input("streams.id", host.id, { required: true, hintKey: "streams.idHint" });
    const name = I.input("streams.name", host.name);
    const enabled = I.checkbox("streams.enabled", host.enabled !== false);
    const protocol = I.select("streams.protocol", PROTOCOLS, host.protocol || "tcp");
    const listen = I.input("streams.listen", host.listen, { hintKey: "streams.addressHint" });
    const upstream = I.input("streams.upstream", host.upstream, { hintKey: "streams.upstreamHint" });
    const connect = I.input("streams.connectTimeout", host.connect_timeout_seconds, { type: "number", min: 1, max: 300 });
    const idle = I.input("streams.idleTimeout", host.idle_timeout_seconds, { type: "number", min: 1, max: 86400 });
    const max = I.input("streams.maxConnections", host.max_connections, { type: "number", min: 1, max: 65535 });
    const element = core.el("div", { class: "editor-fields" },
      core.el("div", { class: "form-grid" }, id.element, name.element, protocol.element, listen.element, upstream.element,
        connect.element, idle.element, max.element),
      enabled.element,
      core.el("p", { class: "hint", i18n: "streams.restartHint" }));
    return {
      element,
      read() {
        const out = Object.assign({}, host);
        out.id = I.requiredText(id.input, "streams.id");
        if (!/^[A-Za-z0-9_-]{1,64}$/.test(out.id)) throw I.invalid("integrations.invalidId");
        out.name = name.input.value.trim();
        out.enabled = enabled.input.checked;
        out.protocol = protocol.input.value;
        out.listen = I.requiredText(listen.input, "streams.listen");
        out.upstream = I.requiredText(upstream.input, "streams.upstream");
        out.connect_timeout_seconds = I.numberValue(connect.input, "streams.connectTimeout", { min: 1, max: 300 });
        out.idle_timeout_seconds = I.numberValue(idle.input, "streams.idleTimeout", { min: 1, max: 86400 });
        out.max_connections = I.numberValue(max.input, "streams.maxConnections", { min: 1, max: 65535 });
        return out;
      },
    };
  }

  // The live cell of one host: filled from the status, never from the form.
  function liveCell(host) {
    const cell = core.el("span", { class: "live-figures", attrs: { "data-stream": host.id } });
    fillLive(cell, latest);
    return cell;
  }

  function fillLive(cell, streams) {
    const metrics = streams && streams.metrics ? streams.metrics[cell.getAttribute("data-stream")] : null;
    if (!metrics) {
      cell.textContent = core.t("streams.noTraffic");
      return;
    }
    cell.textContent = core.t("streams.traffic", {
      active: core.format.number(metrics.active),
      total: core.format.number(metrics.sessions_total),
      in: core.format.bytes(metrics.bytes_in),
      out: core.format.bytes(metrics.bytes_out),
      errors: core.format.number(metrics.errors + metrics.rejected),
    });
  }

  function showNotice() {
    if (!notice) return;
    notice.hidden = !(latest && latest.restart_required);
  }

  return {
    init(c) {
      core = c;
      const body = document.getElementById("panel-streams-body");
      notice = core.el("p", { class: "notice", attrs: { role: "status" }, hidden: true, i18n: "streams.restartRequired" });
      const list = core.el("div", {});
      body.replaceChildren(notice, list);
      editor = zelGateIntegrations.listEditor({
        container: list,
        section: "streams",
        list: (config) => config.streams,
        titleKey: "streams.title",
        emptyKey: "streams.empty",
        addKey: "streams.add",
        dialogTitleKey: "streams.dialogTitle",
        name: (host) => host.id,
        create: newHost,
        form,
        columns: [
          { headKey: "streams.id", cell: (h) => core.el("span", { class: "mono", text: h.id }) },
          { headKey: "streams.protocol", cell: (h) => (h.protocol || "tcp").toUpperCase() },
          { headKey: "streams.listen", cell: (h) => core.el("span", { class: "mono whole" }, ...core.address(h.listen || "")) },
          { headKey: "streams.upstream", cell: (h) => core.el("span", { class: "mono whole" }, ...core.address(h.upstream || "")) },
          { headKey: "streams.live", cell: liveCell },
          { headKey: "streams.state", cell: (h) => zelGateIntegrations.enabledBadge(h.enabled) },
        ],
      });
    },
    render() {
      editor.render();
      showNotice();
    },
    reset() {
      editor.reset();
      latest = null;
      showNotice();
    },
    onStatus(status) {
      latest = status && status.streams ? status.streams : null;
      showNotice();
      document.querySelectorAll("#panel-streams-body [data-stream]").forEach((cell) => fillLive(cell, latest));
    },
  };
})();
