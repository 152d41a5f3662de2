// libFuzzer harness for what the live page's server reads from a request: the route and unit
// name of a path, the trend query, the control command's body, the origin headers, the token
// and the listen address. None may crash, and what they accept must be what the unit can take.
#include <cstdint>
#include <string>

#include "fuzz/harness.h"
#include "tools/web/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;

  const web::Route r = web::route(text);
  if (r.kind != web::Route::Kind::not_found && !r.unit.empty() && !r.bad_name)
    FUZZ_CHECK(web::valid_unit_name(r.unit));

  web::TrendQuery q;
  if (web::parse_trend_query(text, q, error)) {
    FUZZ_CHECK(!q.signal.empty() && q.signal.size() <= web::kMaxSignalName);
    FUZZ_CHECK(q.points >= 1 && q.points <= web::kMaxTrendPoints);
  }

  site::ControlCommand c;
  if (web::parse_control_body(text, c, error)) {
    // Only on, off, or a command by signal id (a set-point whose value fits a register, or a
    // signal command): {"signal_id":"<up to 32 digits>","SetValue":"6553.5"} at the longest.
    FUZZ_CHECK(c.code == 100 || c.code == 102 || c.code == 310);
    FUZZ_CHECK((c.code == 310) == !c.input.empty());
    FUZZ_CHECK(c.input.size() <= 70);
  } else {
    FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
  }

  const size_t third = size / 3;
  web::same_origin(text.substr(0, third), text.substr(third, third), text.substr(2 * third), "", error);
  std::string token;
  if (web::bearer_token(text, token)) web::token_matches(token, "fuzz-token");
  std::string host;
  int port = -1;
  if (web::parse_listen(text, host, port, error)) FUZZ_CHECK(port >= 0 && port <= 65535);
  web::is_loopback(text);
  std::string decoded;
  web::url_decode(text, decoded);
  return 0;
}
