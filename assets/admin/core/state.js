// The panel's client state, in memory and in the browser's storage (every storage access
// tolerates a storage that refuses). The lowest of the core modules: it imports none.

export const state = {
  epoch: 0,
  signedIn: false,
  setupRequired: false,
  csrf: "",
  session: null,
  envelope: null,
  preferences: null,
  status: null,
  certificates: [],
  panel: null,
  saving: false,
  bundle: null,
  packs: {},
  language: null,
  live: false,
  stream: null,
  reopenTimer: null,
  dialogs: new Set(),
};

export function has(object, key) { return object !== null && typeof object === "object" && Object.prototype.hasOwnProperty.call(object, key); }

export function stored(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}
export function store(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* storage refused */ }
}
