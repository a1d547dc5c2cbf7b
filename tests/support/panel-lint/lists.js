// Cases for scripts/check-panel-scripts: each line marked "flagged" hands a node method an
// array; every other call is sound.
window.lists = (function () {
  const ids = ["a", "b"];
  function option(id) { return document.createElement("option"); }
  function options(list) { return list.map(option); }
  const rows = [];
  let later = null;

  function fill(select, box, text) {
    select.replaceChildren(option(""), ids.map(option)); // flagged
    select.replaceChildren(option(""), ...ids.map(option));
    select.append(options(ids)); // flagged
    select.append(...options(ids));
    box.prepend(rows); // flagged
    box.after(Array.from(select.options)); // flagged
    box.before(later); // flagged
    box.append(ids.length ? ids : null); // flagged
    box.append(text.slice(1), ids.join(", "), option("x"));
    const ids2 = "x";
    box.append(ids2);
    {
      const ids = "shadowed";
      box.append(ids);
    }
    box.append(Object.keys(select.dataset)); // flagged
    box.append(ids.slice(1)); // flagged
    new URLSearchParams().append("key", "value");
    box.replaceChildren(...rows);
  }
  later = ["c"];
  return { fill };
})();
