#pragma once

namespace runner {

// Ctrl-C (SIGINT) and SIGTERM ask the run to stop: every wait of the line (the reply, the gap,
// the silence after a failure, reopening) and the interval end within a fifth of a second, the
// request under way abandoned; a second Ctrl-C ends the process at once.
void install_stop_handlers();
bool stop_requested();
// serve with a site file: SIGHUP (systemctl reload) asks for the site file to be read again
// instead of ending the process.
void install_reload_handler();
// True once for the SIGHUPs that came since the last call (several in a row are one reload).
bool take_reload_request();
// Sleeps up to `seconds`, returning early when a stop is requested.
void sleep_unless_stopped(double seconds);

}  // namespace runner
