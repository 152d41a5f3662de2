/*
 * Turns the parts of an HTTP request, and the listen address, into checked values. route sorts a
 * path into a Route kind and picks out the unit or asset name, while read_query splits a raw query
 * and leaves the meaning of each parameter to callers such as parse_trend_query. No state is kept
 * between calls: results go to the return value or the out parameters, and a refusal may leave an
 * out parameter partly written.
 */
#include "tools/web/request.h"

#include <algorithm>
#include <cstring>

#include "tools/common/json_text.h"
#include "tools/common/parse.h"
#include "tools/site/control_json.h"

namespace web {

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Well-formed UTF-8 without overlong forms, surrogates or control characters below space.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // DEL is refused along with the controls below space. This also keeps NUL out of decoded query
    // names and values.
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n = 0;
    unsigned cp = 0;
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the text
    // is refused before its missing bytes are read.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // The smallest code point that needs n continuation bytes. C0 80 decodes to 0, which is below
    // kMin[1], and so is refused as overlong.
    static const unsigned kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Only decimal digits, 1..max of them: strtoll alone would take signs, spaces and stop at a NUL.
bool digits(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string one_line(const std::string& text, size_t max) {
  std::string out = text.substr(0, max);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, and UTF-8
  // letters would turn into '?'.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

bool valid_unit_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Route route(const std::string& path) {
  Route r;
  using K = Route::Kind;
  if (path == "/") {
    r.kind = K::site_page;
    return r;
  }
  if (starts_with(path, "/static/")) {
    r.asset = path.substr(8);
    // An empty name or one with a further slash stays not_found, so an asset is a single name
    // without directories.
    if (!r.asset.empty() && r.asset.find('/') == std::string::npos) r.kind = K::asset;
    return r;
  }
  if (path == "/api/units") r.kind = K::api_units;
  if (path == "/api/events") r.kind = K::api_events;
  if (path == "/api/signals") r.kind = K::api_signals;
  if (path == "/api/alarms") r.kind = K::api_alarms;
  if (path == "/metrics") r.kind = K::metrics;
  if (r.kind != K::not_found) return r;

  std::string rest;
  bool api = false;
  if (starts_with(path, "/api/units/")) {
    rest = path.substr(11);
    api = true;
  } else if (starts_with(path, "/units/")) {
    rest = path.substr(7);
  } else {
    return r;
  }
  // "/api/units/u1/trend.csv" leaves rest as "u1/trend.csv", which gives unit "u1" and tail
  // "/trend.csv". Without a slash, npos makes substr take the whole rest and the tail is empty.
  const size_t slash = rest.find('/');
  r.unit = rest.substr(0, slash);
  const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  if (!api) {
    if (tail.empty() || tail == "/") r.kind = K::unit_page;
  } else if (tail.empty()) {
    r.kind = K::api_unit;
  } else if (tail == "/document") {
    r.kind = K::api_document;
  } else if (tail == "/trend") {
    r.kind = K::api_trend;
  } else if (tail == "/control") {
    r.kind = K::api_control;
  } else if (tail == "/alarms") {
    r.kind = K::api_unit_alarms;
  } else if (tail == "/alarms.csv") {
    r.kind = K::api_alarms_csv;
  } else if (tail == "/trend.csv") {
    r.kind = K::api_trend_csv;
  }
  // The name is judged only once the tail is known, so an unknown tail stays not_found whatever
  // the unit is called. The kind is kept beside bad_name, so a caller has to look at both.
  if (r.kind != K::not_found && !valid_unit_name(r.unit)) r.bad_name = true;
  return r;
}

// Must agree with method_allowed: a method added to one belongs in the other.
const char* allowed_methods(Route::Kind kind) {
  return kind == Route::Kind::api_control ? "POST" : "GET, HEAD";
}

bool method_allowed(Route::Kind kind, const std::string& method) {
  if (kind == Route::Kind::api_control) return method == "POST";
  return method == "GET" || method == "HEAD";
}

std::string raw_query(const std::string& target) {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool url_decode(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must be there: "%41" has size 3 and passes at i = 0, giving 4 * 16 + 1 =
      // 65, 'A', while "%4" is refused.
      if (i + 2 >= text.size()) return false;
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked after decoding, because escapes can spell bytes that the raw text does not show, such
  // as %00 or a lone %FF.
  return valid_utf8(out);
}

bool read_query(const std::string& query, const std::vector<std::string>& names,
                const std::string& usage, QueryParams& out, std::string& error) {
  out.clear();
  if (query.size() > kMaxQuery) {
    error = "the query is longer than " + std::to_string(kMaxQuery) + " bytes";
    return false;
  }
  size_t at = 0;
  while (at < query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    // For the last pair amp is query.size(), so this steps one past the end and the loop stops.
    at = amp + 1;
    if (pair.empty()) continue;  // "a=1&&b=2", "a=1&"
    const size_t eq = pair.find('=');
    std::string name, value;
    // The pair is split before it is decoded, so "%26" and "%3D" in a value stay data. Only the
    // first '=' divides: "a=b=c" has the value "b=c".
    if (eq == std::string::npos || !url_decode(pair.substr(0, eq), name) ||
        !url_decode(pair.substr(eq + 1), value)) {
      error = "the query is not name=value pairs of percent-encoded UTF-8";
      return false;
    }
    // Names are compared decoded, so "%66rom" counts as "from" and as a repeat of it. emplace
    // leaves the first value in place and reports the second as not inserted.
    if (std::find(names.begin(), names.end(), name) == names.end() || !out.emplace(name, value).second) {
      error = "unknown or repeated query parameter (" + usage + ")";
      return false;
    }
  }
  return true;
}

bool parse_trend_query(const std::string& query, TrendQuery& out, std::string& error) {
  out = TrendQuery{};
  QueryParams p;
  if (!read_query(query, {"signal", "points"}, "use signal=NAME and optionally points=N", p, error))
    return false;
  const auto signal = p.find("signal");
  if (signal == p.end()) {
    error = "trend needs ?signal=NAME, the name of an analogue signal";
    return false;
  }
  // The limit counts decoded bytes, so "%20" is one byte here.
  if (signal->second.empty() || signal->second.size() > kMaxSignalName) {
    error = "signal must name an analogue signal (1.." + std::to_string(kMaxSignalName) + " bytes)";
    return false;
  }
  out.signal = signal->second;
  const auto points = p.find("points");
  if (points != p.end()) {
    long long n = 0;
    // Four digits are enough for kMaxTrendPoints; raising that limit past 9999 means raising the 4
    // as well. Without the parameter, the default in TrendQuery stands.
    if (!digits(points->second, 4) || !tools::whole_number(points->second, 1, kMaxTrendPoints, n)) {
      error = "points must be a whole number 1.." + std::to_string(kMaxTrendPoints);
      return false;
    }
    out.points = static_cast<int>(n);
  }
  return true;
}

// Refuses in steps: the length before any parsing, then the JSON syntax, then a root that is not
// an object. read_control_json gives the final answer on the command itself.
bool parse_control_body(const std::string& body, site::ControlCommand& out, std::string& error) {
  out = site::ControlCommand{};
  if (body.size() > kMaxBody) {
    error = "the body is longer than " + std::to_string(kMaxBody) + " bytes";
    return false;
  }
  Json::Value root;
  std::string why;
  if (!tools::parse_json_bounded(body, tools::JsonBounds{kMaxBody, 16}, root, why)) {
    error = "the body is not JSON: " + why;
    return false;
  }
  if (!root.isObject()) {
    error = "the body must be a JSON object {\"command\":..,\"value\":..}";
    return false;
  }
  return site::read_control_json(root, out, error);
}

// An empty string stands for an absent header and skips that header's check, except that an empty
// host is refused at the end. Sec-Fetch-Site passes only as "same-origin", so "none" and
// "same-site" are refused too.
bool same_origin(const std::string& host, const std::string& origin, const std::string& referer,
                 const std::string& sec_fetch_site, std::string& error, bool tls) {
  if (!sec_fetch_site.empty() && sec_fetch_site != "same-origin") {
    error = "cross-site request refused (Sec-Fetch-Site: " + one_line(sec_fetch_site, 32) + ")";
    return false;
  }
  const std::string own = (tls ? "https://" : "http://") + host;
  if (!origin.empty() && origin != own) {
    error = "request from another origin refused";
    return false;
  }
  if (!referer.empty() && referer != own && !starts_with(referer, (own + "/").c_str())) {
    error = "request from another page refused";
    return false;
  }
  if (host.empty()) {
    error = "the request has no Host header";
    return false;
  }
  return true;
}

bool bearer_token(const std::string& authorization, std::string& token) {
  const char* const kScheme = "Bearer ";
  if (!starts_with(authorization, kScheme)) return false;
  token = authorization.substr(std::strlen(kScheme));
  return !token.empty();
}

bool token_matches(const std::string& given, const std::string& expected) {
  // With no token configured nothing matches, not even an empty one.
  if (expected.empty()) return false;
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  // The loop runs over the expected length and has no early exit. A length mismatch is already in
  // diff, and a shorter given text is compared as if padded with NULs.
  for (size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned>(static_cast<unsigned char>(g ^ expected[i]));
  }
  return diff == 0;
}

bool parse_listen(const std::string& text, std::string& host, int& port, std::string& error) {
  const char* const kForm = "--listen takes ADDR:PORT, e.g. 127.0.0.1:8080 (port 0 picks a free one)";
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    // "[::1]:8080" has close = 4, so host is "::1" without its brackets and colon is 5.
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = kForm;
      return false;
    }
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    // First and last colon must be the same one, which refuses an IPv6 address written without
    // brackets, where the port could not be told apart.
    if (colon == std::string::npos || text.find(':') != colon) {
      error = kForm;
      return false;
    }
    host = text.substr(0, colon);
  }
  long long p = 0;
  // Five digits still admit 99999, so whole_number holds the port to 65535.
  if (host.empty() || host.size() > 255 || !digits(text.substr(colon + 1), 5) ||
      !tools::whole_number(text.substr(colon + 1), 0, 65535, p)) {
    error = kForm;
    return false;
  }
  port = static_cast<int>(p);
  return true;
}

// Compares the text as given, without resolving it, and expects an IPv6 host without brackets, as
// parse_listen leaves it. When this is false, Server::start insists on a token, and on TLS unless
// insecure_http is set.
bool is_loopback(const std::string& host) {
  // Only the names a browser on this machine uses for itself: another 127/8 address is treated as
  // off the loopback (TLS, a token and named hosts), which costs nothing and keeps the rule plain.
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

}  // namespace web
