// The top bar's language, theme and density controls.
import { state, store } from "./state.js";
import { $, el } from "./dom.js";
import { translate } from "./translation.js";
import { currentDensity, currentTheme, preferences, setDensity } from "./preferences.js";
import { callModule, modules } from "./routing.js";
import { renderHeader } from "./session.js";

export function buildControls() {
  const bar = document.querySelector(".top-bar");
  if (!bar || $("view-controls")) return;
  const language = el("select", { id: "language-select", on: { change: (e) => {
    store("zg-language", e.target.value);
    applyLanguage(e.target.value);
  } } });
  for (const pack of (state.bundle ? state.bundle.languages : [])) {
    language.appendChild(el("option", { value: pack.id, text: (pack.meta && pack.meta.native_name) || pack.id,
      attrs: { lang: pack.meta && pack.meta.locale } }));
  }
  language.value = state.language;
  const theme = el("select", { id: "theme-select", on: { change: (e) => preferences.setTheme(e.target.value) } },
    el("option", { value: "dark", i18n: "app.theme.dark" }), el("option", { value: "light", i18n: "app.theme.light" }));
  theme.value = currentTheme();
  const density = el("select", { id: "density-select", on: { change: (e) => setDensity(e.target.value) } },
    el("option", { value: "compact", i18n: "app.density.compact" }), el("option", { value: "dense", i18n: "app.density.dense" }),
    el("option", { value: "comfortable", i18n: "app.density.comfortable" }));
  density.value = currentDensity();
  const controls = el("div", { id: "view-controls", class: "view-controls" },
    el("label", { class: "inline-label", htmlFor: "language-select", i18n: "app.language" }), language,
    el("label", { class: "inline-label", htmlFor: "theme-select", i18n: "app.theme" }), theme,
    el("label", { class: "inline-label", htmlFor: "density-select", i18n: "app.density" }), density);
  bar.insertBefore(controls, $("session-info"));
  const footer = $("footer");
  if (footer && !$("footer-timing")) {
    footer.appendChild(el("span", { id: "footer-version", class: "footer-version" }));
    footer.appendChild(el("span", { id: "footer-timing", class: "footer-timing" }));
  }
}

export function applyLanguage(id) {
  if (!state.packs[id]) return;
  state.language = id;
  const meta = state.packs[id].meta || {};
  document.documentElement.lang = meta.locale || "en";
  document.documentElement.dir = meta.direction === "rtl" ? "rtl" : "ltr";
  translate(document);
  const select = $("language-select");
  if (select) select.value = id;
  for (const mod of modules()) callModule(mod, "relabel");
  renderHeader();
}
