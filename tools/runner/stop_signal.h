#pragma once

namespace runner {

// Ctrl-C (SIGINT) and SIGTERM ask the run to stop after the request under way; a second Ctrl-C
// ends the process at once.
void install_stop_handlers();
bool stop_requested();
// Sleeps up to `seconds`, returning early when a stop is requested.
void sleep_unless_stopped(double seconds);

}  // namespace runner
