// Building the document: elements, SVG nodes, labelled form fields and unique ids.
import { has } from "./state.js";
import { t } from "./translation.js";

const SVG_NS = "http://www.w3.org/2000/svg";

export function $(id) { return document.getElementById(id); }

const PROPERTIES = ["type", "value", "checked", "disabled", "hidden", "htmlFor", "name"];
export function append(node, child) {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) { child.forEach((c) => append(node, c)); return; }
  node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
}
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  const p = props || {};
  if (p.class) node.className = p.class;
  if (p.id) node.id = p.id;
  if (p.attrs) {
    for (const [name, value] of Object.entries(p.attrs)) {
      if (value !== null && value !== undefined && value !== false) node.setAttribute(name, value === true ? "" : String(value));
    }
  }
  for (const name of PROPERTIES) if (has(p, name) && p[name] !== undefined) node[name] = p[name];
  if (has(p, "text") && p.text !== null && p.text !== undefined) node.textContent = String(p.text);
  if (p.i18n) { node.setAttribute("data-i18n", p.i18n); node.textContent = t(p.i18n); }
  if (p.i18nPlaceholder) {
    node.setAttribute("data-i18n-placeholder", p.i18nPlaceholder);
    node.setAttribute("placeholder", t(p.i18nPlaceholder));
  }
  if (p.i18nAria) { node.setAttribute("data-i18n-aria", p.i18nAria); node.setAttribute("aria-label", t(p.i18nAria)); }
  if (p.on) for (const [event, fn] of Object.entries(p.on)) node.addEventListener(event, fn);
  append(node, children);
  return node;
}
// A URL or host:port address as text with line-break opportunities (<wbr>) only at its separators:
// after "://", before the ":port", before each "/" or "?" of the path and before each "." of a host
// name. An IP address and a port stay whole, so "127.0.0.1:8080" never reads as two values.
const ADDRESS = /^([a-z][a-z0-9+.-]*:\/\/)?(\[[^\]]*\]|[^/?#:]*)(:\d+)?(.*)$/is;
export function address(text) {
  const [, scheme, host, port, rest] = ADDRESS.exec(String(text));
  const nodes = [];
  const piece = (part) => { if (nodes.length) nodes.push(document.createElement("wbr")); nodes.push(part); };
  if (scheme) nodes.push(scheme);
  if (/^[a-z]/i.test(host) && !host.startsWith("[")) host.split(/(?=\.)/).forEach(piece);
  else if (host) piece(host);
  if (port) piece(port);
  if (rest) rest.split(/(?=[/?])/).forEach(piece);
  return nodes;
}
export function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value !== null && value !== undefined) node.setAttribute(name, String(value));
  }
  append(node, children);
  return node;
}
export function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

let uniqueCounter = 0;
export function uniqueId(prefix) { uniqueCounter += 1; return (prefix || "zg") + "-" + uniqueCounter; }

export function field(labelKey, control, hintKey) {
  if (!control.id) control.id = uniqueId("field");
  const check = control.tagName === "INPUT" && (control.type === "checkbox" || control.type === "radio");
  const label = el("label", { htmlFor: control.id, i18n: labelKey });
  const row = el("div", { class: check ? "field field-check" : "field" });
  if (check) append(row, [control, label]); else append(row, [label, control]);
  if (hintKey) {
    const hint = el("p", { class: "hint", id: control.id + "-hint", i18n: hintKey });
    const described = control.getAttribute("aria-describedby");
    control.setAttribute("aria-describedby", described ? described + " " + hint.id : hint.id);
    row.appendChild(hint);
  }
  return row;
}
