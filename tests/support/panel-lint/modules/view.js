import { state } from "./state.js";
import { api } from "./api.js";

export function show() { return state.count; }
export function again() { api(); }
