// The lowest module: it imports none.
export const state = { count: 0 };
