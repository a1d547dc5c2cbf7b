// Periodic tasks that run only while signed in, on a visible page, one run at a time.
import { state } from "./state.js";

const timers = [];
export function every(periodMs, condition, task) {
  const timer = { running: false, id: 0 };
  timer.id = setInterval(() => {
    if (timer.running || document.hidden || !state.signedIn) return;
    let wanted = false;
    try { wanted = condition(); } catch (e) { wanted = false; }
    if (!wanted) return;
    timer.running = true;
    Promise.resolve().then(task).catch(() => {}).then(() => { timer.running = false; });
  }, periodMs);
  timers.push(timer);
  return { stop() { clearInterval(timer.id); } };
}
