// Imports the lowest module and the view, which imports this one back.
import { state } from "./state.js"; // flagged cycle
import { show } from "./view.js";

export function api() { state.count += 1; show(); }
