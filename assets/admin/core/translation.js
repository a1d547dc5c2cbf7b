// The panel's texts: the language bundle, the chosen language and the translation of keys
// and marked nodes.
import { has, state, stored } from "./state.js";

function packText(id, key) {
  const pack = state.packs[id];
  return pack && has(pack.translations, key) ? pack.translations[key] : null;
}
export function hasText(key) {
  return packText(state.language, key) !== null || (state.bundle && packText(state.bundle.default, key) !== null);
}
export function t(key, vars) {
  let text = packText(state.language, key);
  if (text === null && state.bundle) text = packText(state.bundle.default, key);
  if (text === null) text = String(key);
  if (vars) {
    text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => (has(vars, name) ? String(vars[name]) : whole));
  }
  return text;
}
function each(root, selector, fn) {
  if (root.matches && root.matches(selector)) fn(root);
  root.querySelectorAll(selector).forEach(fn);
}
export function translate(root) {
  const base = root || document;
  const scope = base === document ? document.documentElement : base;
  each(scope, "[data-i18n]", (node) => { node.textContent = t(node.getAttribute("data-i18n")); });
  each(scope, "[data-i18n-placeholder]", (node) => {
    node.setAttribute("placeholder", t(node.getAttribute("data-i18n-placeholder")));
  });
  each(scope, "[data-i18n-aria]", (node) => { node.setAttribute("aria-label", t(node.getAttribute("data-i18n-aria"))); });
}

function normalizeTag(tag) { return String(tag || "").replace(/_/g, "-").toLowerCase(); }
function languagePart(tag) { return normalizeTag(tag).split("-")[0]; }

export function chooseLanguage(bundle) {
  const wanted = stored("zg-language");
  if (wanted && state.packs[wanted]) return wanted;
  const preferred = (navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language])
    .filter(Boolean);
  const packs = bundle.languages;
  for (const tag of preferred) {
    const norm = normalizeTag(tag);
    const exact = packs.find((pack) => normalizeTag(pack.id) === norm || normalizeTag(pack.meta && pack.meta.locale) === norm);
    if (exact) return exact.id;
    const part = languagePart(tag);
    const partial = packs.find((pack) => languagePart(pack.meta && pack.meta.locale) === part);
    if (partial) return partial.id;
  }
  return bundle.default;
}

export function readBundle(data) {
  if (!data || !Array.isArray(data.languages) || data.languages.length === 0) throw codeError("i18n.invalid_bundle");
  const packs = {};
  for (const pack of data.languages) {
    if (!pack || typeof pack.id !== "string" || !pack.translations || typeof pack.translations !== "object") {
      throw codeError("i18n.invalid_bundle");
    }
    packs[pack.id] = pack;
  }
  if (!has(packs, data.default)) throw codeError("i18n.missing_fallback");
  return packs;
}

export function codeError(code) {
  const err = new Error(code);
  err.code = code;
  return err;
}
