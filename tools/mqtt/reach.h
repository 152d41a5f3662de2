#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Whether a broker can be reached at all, before the MQTT library is handed its name: a name may
// resolve to several addresses (a stock `localhost` gives ::1 first, then 127.0.0.1) and the
// broker may listen on one of them only. Every address is tried in the resolver's order.
namespace mqtt {

// True when one of the addresses `host` resolves to accepts a TCP connection on `port` within
// `timeout_ms` (each). Otherwise `why` holds the reason of the last address tried (or of the
// name's resolution). `stop` is asked every few tens of milliseconds and ends the wait early.
bool reachable(const std::string& host, int port, int timeout_ms,
               const std::function<bool()>& stop, std::string& why);

// The waits before reconnecting to a lost broker, in whole seconds (what the library counts in):
// the first min_s..3*min_s, the longest (where the growing waits stop) max_s/2..max_s, never
// below the first; both picked by `draw` (any number, e.g. a random one). Gateways that lost one
// broker together then try again at times of their own instead of all at once, at every attempt.
struct ReconnectWaits {
  int first_s = 1;
  int most_s = 1;
};
ReconnectWaits reconnect_waits(int min_s, int max_s, uint32_t draw);

}  // namespace mqtt
