// Prints acorn's tokens of a JavaScript file as JSON lines (type and value, no positions), so
// two files can be compared token by token. Usage: node minify_js_tokens.js FILE [module]
"use strict";
const fs = require("fs");
const acorn = require("/usr/share/nodejs/acorn");

const text = fs.readFileSync(process.argv[2], "utf8");
const sourceType = process.argv[3] === "module" ? "module" : "script";
const out = [];
for (const token of acorn.tokenizer(text, { ecmaVersion: "latest", sourceType, allowHashBang: true })) {
  let value = token.value;
  if (value instanceof RegExp) value = String(value);
  if (typeof value === "bigint") value = String(value);
  out.push(JSON.stringify([token.type.label, value === undefined ? null : value]));
}
process.stdout.write(out.join("\n"));
