#pragma once

namespace runner {

// Ctrl-C (SIGINT) and SIGTERM ask the run to stop: every wait of the line (the reply, the gap,
// the silence after a failure, reopening) and the interval end within a fifth of a second, the
// request under way abandoned; a second Ctrl-C ends the process at once.
void install_stop_handlers();
bool stop_requested();
// Sleeps up to `seconds`, returning early when a stop is requested.
void sleep_unless_stopped(double seconds);

}  // namespace runner
