// Panels and their addresses, showing a panel, and the calls into the panel modules.
import { state } from "./state.js";
import { $ } from "./dom.js";

// Panel name → address; the module global that owns it (the overview is the core's own, set by
// setOverview).
const PANELS = [
  { name: "overview", path: "/overview" },
  { name: "vhosts", path: "/vhosts", module: "zelGateVhosts" },
  { name: "docker-vhosts", path: "/docker-vhosts", module: "zelGateDocker" },
  { name: "redirects", path: "/redirects", module: "zelGateRedirects" },
  { name: "notfound", path: "/404-hosts", module: "zelGateNotFound" },
  { name: "streams", path: "/streams", module: "zelGateStreams" },
  { name: "acl-profiles", path: "/acl-profiles", module: "zelGateAclProfiles" },
  { name: "tls", path: "/tls", module: "zelGateAcme" },
  { name: "cache", path: "/cache", module: "zelGateCachePanel" },
  { name: "transform", path: "/transform", module: "zelGateTransformPanel" },
  { name: "logging", path: "/logging", module: "zelGateLogs" },
  { name: "settings", path: "/settings", module: "zelGateSettings" },
];
// Every module global, in the order of the scripts.
const MODULE_GLOBALS = ["zelGatePreferences", "zelGatePages", "zelGateLogs", "zelGateAclProfiles",
  "zelGateIntegrations", "zelGateVhosts", "zelGateDocker", "zelGateStreams", "zelGateRedirects",
  "zelGateNotFound", "zelGateCachePanel", "zelGateTransformPanel", "zelGateAcme", "zelGateCertificates",
  "zelGateSettings"];

let overview = null;
export function setOverview(module) { overview = module; }

function panelByName(name) { return PANELS.find((p) => p.name === name) || null; }
function moduleOf(panel) {
  if (panel === "overview") return overview;
  const entry = panelByName(panel);
  return entry && entry.module ? window[entry.module] || null : null;
}
function route(pathname, search) {
  const params = new URLSearchParams(search || "");
  if (pathname === "/configuration") return { panel: "settings", params: new URLSearchParams("tab=manual-config"), rewrite: true };
  const entry = PANELS.find((p) => p.path === pathname);
  if (entry) return { panel: entry.name, params: params, rewrite: false };
  return { panel: "overview", params: params, rewrite: pathname !== "/" && pathname !== "/overview" };
}
function addressOf(panel, params) {
  const entry = panelByName(panel) || PANELS[0];
  let address = entry.path;
  if (panel === "settings" && params) {
    const tab = params.get("tab");
    if (tab) address += "?tab=" + encodeURIComponent(tab);
  }
  return address;
}
function toParams(params) {
  if (params instanceof URLSearchParams) return params;
  if (typeof params === "string") return new URLSearchParams(params);
  const out = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) if (value !== undefined && value !== null) out.set(key, value);
  return out;
}
export function callModule(mod, method, ...args) {
  if (!mod || typeof mod[method] !== "function") return undefined;
  try {
    return mod[method](...args);
  } catch (err) {
    console.error(err);
    return undefined;
  }
}
function showPanel(panel, params) {
  const previous = state.panel;
  if (previous && previous !== panel) callModule(moduleOf(previous), "hide");
  state.panel = panel;
  document.querySelectorAll("section.panel").forEach((section) => { section.hidden = section.dataset.panel !== panel; });
  document.querySelectorAll("button.nav-item").forEach((button) => {
    if (button.dataset.panel === panel) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  });
  const title = $("panel-" + panel + "-title");
  document.title = (title ? title.textContent + " · " : "") + "ZelGate";
  callModule(moduleOf(panel), "show", params);
}
export function go(panel, params) {
  let name = panel;
  let p = toParams(params);
  if (panel === "security") { name = "settings"; p = new URLSearchParams("tab=security"); }
  if (!panelByName(name)) name = "overview";
  const address = addressOf(name, p);
  if (location.pathname + location.search !== address) history.pushState({ panel: name }, "", address);
  if (state.signedIn) showPanel(name, p);
}
export function currentAddress() {
  const r = route(location.pathname, location.search);
  return addressOf(r.panel, r.params);
}
export function showFromLocation() {
  const r = route(location.pathname, location.search);
  if (r.rewrite) history.replaceState({ panel: r.panel }, "", addressOf(r.panel, r.params));
  showPanel(r.panel, r.params);
}

// The overview, then every module global in the order of the scripts.
export function modules() {
  return [overview].concat(MODULE_GLOBALS.map((name) => window[name])).filter((mod) => mod && typeof mod === "object");
}
export function renderAll() {
  for (const mod of modules()) callModule(mod, "render");
}
export function resetAll() {
  for (const mod of modules()) callModule(mod, "reset");
}
