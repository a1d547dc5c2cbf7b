#pragma once
// The stop signals (SIGINT, SIGTERM, SIGHUP) from the first line of the process on: held (blocked
// in the main thread, and so in every thread started after it) until the command knows who takes
// them. `serve` installs its handlers first and then releases them, so a stop that comes during its
// start-up waits for its run loop instead of killing the process; every other command releases
// them at once and keeps their default actions.

namespace cli {

void hold_stop_signals();
// Idempotent; a signal that came while they were held is delivered now.
void release_stop_signals();

}  // namespace cli
