#pragma once
#include <map>
#include <string>
#include <vector>

#include "tools/site/unit_event.h"

// What the live page's server reads from a request, as pure functions of the request's text:
// the route, a unit's name, the trend query, the control command's body, the origin and the
// token. Each answers false (or a refusal) with a one-line reason; nothing here touches a unit.
namespace web {

constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxQuery = 512;
constexpr size_t kMaxSignalName = 256;
constexpr int kMaxTrendPoints = 2000;

// Part of a request quoted in a reason: at most `max` bytes, control characters as '?', so the
// reason stays one line.
std::string one_line(const std::string& text, size_t max);

// A unit's name as a site names it: [A-Za-z0-9_.-]{1,64}, and not "." or "..".
bool valid_unit_name(const std::string& name);

struct Route {
  enum class Kind {
    not_found,
    site_page,      // /
    unit_page,      // /units/{unit}
    asset,          // /static/{file}
    api_units,      // /api/units
    api_unit,       // /api/units/{unit}
    api_document,   // /api/units/{unit}/document
    api_trend,      // /api/units/{unit}/trend
    api_control,    // /api/units/{unit}/control
    api_events,     // /api/events
    api_signals,    // /api/signals
    api_alarms,     // /api/alarms: every unit's alarm log
    api_unit_alarms,  // /api/units/{unit}/alarms
    api_alarms_csv,   // /api/units/{unit}/alarms.csv
    api_trend_csv,    // /api/units/{unit}/trend.csv
    metrics,        // /metrics
  };
  Kind kind = Kind::not_found;
  std::string unit;   // for the unit routes
  std::string asset;  // for /static/
  bool bad_name = false;  // the unit part is not a unit name (400, not 404)
};

// The route of a decoded path (no query).
Route route(const std::string& path);
// The methods a route answers, as an Allow header lists them.
const char* allowed_methods(Route::Kind kind);
bool method_allowed(Route::Kind kind, const std::string& method);

// The raw query text of a request target ("/a?b=c" -> "b=c"), empty when there is none.
std::string raw_query(const std::string& target);
// Percent-decoding ('+' is a space); false on a broken escape or text that is not UTF-8.
bool url_decode(const std::string& text, std::string& out);

// The parameters of a query ("a=1&b=x%20y"), percent-decoded, by name: the query at most
// kMaxQuery bytes, each name one of `names` and given at most once (`usage` says which are
// taken when one is not), empty pairs skipped. The one reader of every query the page takes.
using QueryParams = std::map<std::string, std::string>;
bool read_query(const std::string& query, const std::vector<std::string>& names,
                const std::string& usage, QueryParams& out, std::string& error);

struct TrendQuery {
  std::string signal;
  int points = 500;  // at most this many points, thinned for the screen
};
// signal=NAME (required) and points=N (1..2000); unknown parameters are refused.
bool parse_trend_query(const std::string& query, TrendQuery& out, std::string& error);

// A control command from the page, in the JSON every face shares (tools/site/control_json.h):
// {"command":"on"|"off"|"return-temp"|"return-humidity"|"signal","value":..,"id":..}. A set-point
// goes as code 310 with its signal id and the value in tenths at most, so that 24.5 reaches the
// unit as 245. Its "id" is the command's; the unit's name and the answer are left to the caller.
bool parse_control_body(const std::string& body, site::ControlCommand& out, std::string& error);

// The request's own origin: the Host header's value. A browser's Sec-Fetch-Site, Origin and
// Referer must all agree with it where present; a client that sends none (curl) is let through,
// the token guards it.
// `tls`: the server is HTTPS, and so is its origin.
bool same_origin(const std::string& host, const std::string& origin, const std::string& referer,
                 const std::string& sec_fetch_site, std::string& error, bool tls = false);

// The token of an "Authorization: Bearer TOKEN" header; false when the header is another kind.
bool bearer_token(const std::string& authorization, std::string& token);
// Compares in time independent of where the texts differ.
bool token_matches(const std::string& given, const std::string& expected);

// "ADDR:PORT" or "[V6ADDR]:PORT"; port 0 picks a free one.
bool parse_listen(const std::string& text, std::string& host, int& port, std::string& error);
bool is_loopback(const std::string& host);

}  // namespace web
