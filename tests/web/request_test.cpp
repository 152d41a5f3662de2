// The pure parts of the live page: request parsing, the signal catalog, trend thinning.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "tools/web/csv_text.h"
#include "tools/web/http_rules.h"
#include "tools/web/request.h"
#include "tools/site/signal_catalog.h"
#include "tools/web/trend.h"

namespace {

// An accepted body must yield the code, the input bytes and the label; a refused one must give a
// reason, and its remaining fields in the table are not compared.
TEST(WebRequest, ControlBodies) {
  struct Case {
    std::string body;
    bool ok;
    int code;
    std::string input;
    std::string label;
  };
  // Set-points share code 310 and differ by signal_id. A number and its string form end as the
  // same text, so 24.5 and "24.5" agree, 50 gains no decimals, and 0.1 shows no binary rounding.
  // The limit is 6553.5, which in tenths is 65535, the largest 16-bit value; 6553.6 is refused.
  // The body with a NUL is built with its length, 16 + 1 + 17 = 34, because a plain C string would
  // end at the NUL and look like a valid command.
  const std::vector<Case> cases = {
      {R"({"command":"on"})", true, 100, "", "on"},
      {R"({"command":"off"})", true, 102, "", "off"},
      {R"({"command":"return-temp","value":24.5})", true, 310,
       R"({"signal_id":"150800310010","SetValue":"24.5"})", "return-temp 24.5"},
      {R"({"command":"return-temp","value":"24.5"})", true, 310,
       R"({"signal_id":"150800310010","SetValue":"24.5"})", "return-temp 24.5"},
      {R"({"command":"return-humidity","value":50})", true, 310,
       R"({"signal_id":"150800340010","SetValue":"50"})", "return-humidity 50"},
      {R"({"command":"return-temp","value":0.1})", true, 310,
       R"({"signal_id":"150800310010","SetValue":"0.1"})", "return-temp 0.1"},
      {R"({"command":"return-temp","value":6553.5})", true, 310,
       R"({"signal_id":"150800310010","SetValue":"6553.5"})", "return-temp 6553.5"},
      // The schema MQTT shares: an id to match the answer, and signal commands whose SetValue is
      // read as strictly as a set-point.
      {R"({"command":"off","id":"r1"})", true, 102, "", "off"},
      {R"({"command":"signal","value":{"signal_id":"150800310010","SetValue":"24.5"}})", true, 310,
       R"({"signal_id":"150800310010","SetValue":"24.5"})",
       R"(signal {"signal_id":"150800310010","SetValue":"24.5"})"},
      {R"({"command":"signal","value":{"signal_id":"150800310010","SetValue":"24.5abc"}})", false,
       0, "", ""},
      {R"({"command":"signal","value":{"signal_id":"150800310010","SetValue":"24.55"}})", false,
       0, "", ""},
      {R"({"command":"on","value":1})", false, 0, "", ""},
      {R"({"command":"return-temp","value":6553.6})", false, 0, "", ""},
      {R"({"command":"return-temp","value":"6553.9"})", false, 0, "", ""},
      {R"({"command":"return-temp","value":"24."})", false, 0, "", ""},
      {R"({"command":"return-temp","value":".5"})", false, 0, "", ""},
      {R"({"command":"return-temp","value":" 24"})", false, 0, "", ""},
      {R"({"command":"return-temp","value":"2e1"})", false, 0, "", ""},
      {R"({"command":"return-temp","value":1e400})", false, 0, "", ""},
      {R"({"command":"return-temp","value":null})", false, 0, "", ""},
      {R"({"command":"return-temp","value":[24]})", false, 0, "", ""},
      {R"({"command":["on"]})", false, 0, "", ""},
      {R"({})", false, 0, "", ""},
      {R"("on")", false, 0, "", ""},
      {R"({"command":"on"} x)", false, 0, "", ""},
      {"", false, 0, "", ""},
      {std::string(5000, '['), false, 0, "", ""},
      // Within the size, nested past any command's depth; a second command after a NUL.
      {"{\"command\":\"on\",\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}", false, 0, "", ""},
      {std::string("{\"command\":\"on\"}\0{\"command\":\"off\"}", 34), false, 0, "", ""},
      {"{\"\\n\\u0000x\":1,\"command\":\"off\"}", false, 0, "", ""},  // the reason quotes it on one line
  };
  for (const Case& c : cases) {
    // Cut to 80 characters, as some bodies run to thousands.
    SCOPED_TRACE(c.body.substr(0, 80));
    site::ControlCommand cmd;
    std::string error;
    EXPECT_EQ(web::parse_control_body(c.body, cmd, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(cmd.code, c.code);
      // The input is held as bytes; on and off must leave it empty, without even a terminator.
      EXPECT_EQ(std::string(cmd.input.begin(), cmd.input.end()), c.input);
      EXPECT_EQ(cmd.label, c.label);
    } else {
      EXPECT_FALSE(error.empty());
      // A member name can carry an escaped newline, and quoting it raw would split the reason over
      // two lines.
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
}

// The signal is required, exactly once and not empty, while points may be left out.
TEST(WebRequest, TrendQueries) {
  struct Case {
    std::string query;
    bool ok;
    std::string signal;
    int points;
  };
  // Without points the count is 500; 0 and 2001 are both out of range. A plus decodes to a space,
  // so "a+b" names "a b" and "+5" is not plain digits. Decoding must end in whole UTF-8: %E6%9C%BA
  // is one character, while %E6 alone is refused. A trailing & adds no empty parameter.
  const std::vector<Case> cases = {
      {"signal=abc", true, "abc", 500},
      {"signal=a+b&points=20", true, "a b", 20},
      {"points=1&signal=%E6%9C%BA", true, "机", 1},
      {"signal=a&", true, "a", 500},
      {"", false, "", 0},
      {"points=5", false, "", 0},
      {"signal=", false, "", 0},
      {"signal=a&signal=b", false, "", 0},
      {"signal=a&points=0", false, "", 0},
      {"signal=a&points=-1", false, "", 0},
      {"signal=a&points=+5", false, "", 0},
      {"signal=a&points=2001", false, "", 0},
      {"signal=%zz", false, "", 0},
      {"signal=%E6", false, "", 0},          // a cut UTF-8 sequence
      {"signal=%C0%AF", false, "", 0},       // an overlong form
      {"signal=a%00b", false, "", 0},        // a NUL
      {"signal=%", false, "", 0},
      {"signal", false, "", 0},
      {"signal=" + std::string(300, 'a'), false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 60));
    // A fresh query for each case, so the 500 cannot be left over from the case before.
    web::TrendQuery q;
    std::string error;
    EXPECT_EQ(web::parse_trend_query(c.query, q, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(q.signal, c.signal);
      EXPECT_EQ(q.points, c.points);
    }
  }
}

TEST(WebRequest, RoutesAndNames) {
  using K = web::Route::Kind;
  struct Case {
    std::string path;
    K kind;
    std::string unit;
    bool bad_name;
  };
  // A bad unit name does not change the kind: "/api/units/../control" is still api_control, with
  // unit ".." and bad_name set, so a caller must check the flag before using the unit. An empty
  // name, a space and 65 characters are bad too. One trailing slash after a unit page is accepted.
  const std::vector<Case> cases = {
      {"/", K::site_page, "", false},
      {"/units/ahu-1", K::unit_page, "ahu-1", false},
      {"/units/ahu-1/", K::unit_page, "ahu-1", false},
      {"/api/units", K::api_units, "", false},
      {"/api/units/a.b_c-9", K::api_unit, "a.b_c-9", false},
      {"/api/units/x/document", K::api_document, "x", false},
      {"/api/units/x/trend", K::api_trend, "x", false},
      {"/api/units/x/control", K::api_control, "x", false},
      {"/api/events", K::api_events, "", false},
      {"/metrics", K::metrics, "", false},
      {"/metrics/x", K::not_found, "", false},
      {"/static/site.js", K::asset, "", false},
      {"/static/../x", K::not_found, "", false},
      {"/api/units/x/other", K::not_found, "x", false},
      {"/api/units/../control", K::api_control, "..", true},
      {"/api/units//control", K::api_control, "", true},
      {"/api/units/" + std::string(65, 'a'), K::api_unit, std::string(65, 'a'), true},
      {"/api/units/a b", K::api_unit, "a b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const web::Route r = web::route(c.path);
    EXPECT_EQ(r.kind, c.kind);
    // The unit means nothing for not_found, so it is not compared there; bad_name still is.
    if (c.kind != K::not_found) {
      EXPECT_EQ(r.unit, c.unit);
    }
    EXPECT_EQ(r.bad_name, c.bad_name);
  }
}

TEST(WebRequest, OriginsTokensAndListenAddresses) {
  std::string e;
  // The origin is compared with the Host value, port included, and each header that is present
  // must agree.
  EXPECT_TRUE(web::same_origin("127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080/units/a", "same-origin", e));
  EXPECT_TRUE(web::same_origin("127.0.0.1:8080", "", "", "", e));  // curl
  EXPECT_FALSE(web::same_origin("127.0.0.1:8080", "http://127.0.0.1:8081", "", "", e));
  EXPECT_FALSE(web::same_origin("127.0.0.1:8080", "null", "", "", e));
  // This referer begins with the right address but names another host, so a prefix comparison
  // would let it through.
  EXPECT_FALSE(web::same_origin("127.0.0.1:8080", "", "http://127.0.0.1:8080.evil/", "", e));
  // Another port or a sibling subdomain also counts as same-site, so only same-origin is enough.
  EXPECT_FALSE(web::same_origin("127.0.0.1:8080", "", "", "same-site", e));
  // With no Host there is nothing to compare against, so even a request without the other headers
  // is refused.
  EXPECT_FALSE(web::same_origin("", "", "", "", e));

  std::string token;
  EXPECT_TRUE(web::bearer_token("Bearer abc", token));
  EXPECT_EQ(token, "abc");
  EXPECT_FALSE(web::bearer_token("bearer", token));
  EXPECT_FALSE(web::bearer_token("Bearer ", token));
  EXPECT_TRUE(web::token_matches("abc", "abc"));
  EXPECT_FALSE(web::token_matches("abd", "abc"));
  EXPECT_FALSE(web::token_matches("ab", "abc"));
  EXPECT_FALSE(web::token_matches("abcd", "abc"));
  // Two empty strings do not match, so an unset token cannot be met by sending an empty one.
  EXPECT_FALSE(web::token_matches("", ""));

  std::string host;
  int port = -1;
  // Port 0 is valid and asks the system for a free port.
  EXPECT_TRUE(web::parse_listen("127.0.0.1:0", host, port, e));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 0);
  // The brackets separate an IPv6 address from its port and are not part of the host handed back.
  EXPECT_TRUE(web::parse_listen("[::1]:8080", host, port, e));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 8080);
  // Without brackets, "::1:80" could be an address alone or an address with a port. 65536 is one
  // past the largest port, and a signed port is refused even when its number would fit.
  for (const char* bad : {"127.0.0.1", ":80", "127.0.0.1:65536", "127.0.0.1:-1", "::1:80", "[::1]80", "a:+80"}) {
    EXPECT_FALSE(web::parse_listen(bad, host, port, e)) << bad;
  }
  for (const char* lo : {"127.0.0.1", "localhost", "::1"}) {
    EXPECT_TRUE(web::is_loopback(lo)) << lo;
  }
  for (const char* off : {"0.0.0.0", "128.0.0.1", "127.0.0.2", "127.1.2.3", "127.0.0", "127.0.0.1.5", "::"}) {
    EXPECT_FALSE(web::is_loopback(off)) << off;
  }
}

TEST(WebSignals, TheCatalogNamesEveryPointOnceInItsSection) {
  const auto& c = site::signal_catalog();
  // The same total as the per-block counts of the signal tables: 58 status, 186 analogue and 216
  // alarm points.
  ASSERT_EQ(c.size(), 460u);
  std::set<std::string> names;
  // The zero initialiser matters, since the loop only increments; the section's enum value is the
  // index.
  int per_section[site::kSectionCount] = {};
  for (const auto& s : c) {
    names.insert(s.name);
    ++per_section[static_cast<int>(s.section)];
  }
  EXPECT_EQ(names.size(), 460u);
  for (int n : per_section) {
    EXPECT_GT(n, 0);
  }
  // Both objects hold this key, so the compressor's point is told apart by its object's name and a
  // slash. A negative result means not found and must not be used as an index.
  const int twice = site::find_signal("压机系统A状态/压机系统A状态预留");
  ASSERT_GE(twice, 0);
  EXPECT_EQ(c[twice].section, site::Section::compressor);
  EXPECT_EQ(c[site::find_signal("电量信息整机总用电量")].section, site::Section::meter);
  EXPECT_TRUE(c[site::find_signal("电量信息整机总用电量")].counter);
  EXPECT_EQ(c[site::find_signal("机组回风温度")].section, site::Section::unit_parameters);
  EXPECT_EQ(c[site::find_signal("机组回风温度")].divisor, 10);
}

TEST(WebTrend, ThinningKeepsSpikesAndTheBound) {
  std::deque<web::TrendPoint> s;
  // One spike among 1000 flat points: keeping every tenth point would take 500 and 510 and lose
  // the one at 503. Times rise by one, so the loop below can detect points that are repeated or
  // out of order.
  for (int i = 0; i < 1000; ++i) s.emplace_back(i, i == 503 ? 99.0 : 20.0);
  const auto t = web::thin(s, 100);
  EXPECT_LE(t.size(), 100u);
  bool spike = false;
  for (size_t i = 0; i < t.size(); ++i) {
    spike |= t[i].second == 99.0;
    if (i > 0) {
      EXPECT_LT(t[i - 1].first, t[i].first);
    }
  }
  EXPECT_TRUE(spike);
  // A bound above the series length drops nothing.
  EXPECT_EQ(web::thin(s, 2000).size(), 1000u);
  // The smallest bound still gives a point, though there is no room for both a low and a high.
  EXPECT_EQ(web::thin(s, 1).size(), 1u);
}

}  // namespace

namespace {

TEST(WebHttpRules, TheBodyIsJsonOnlyByItsOwnMediaType) {
  // Case, surrounding spaces and parameters do not matter, not even an empty parameter after the
  // semicolon.
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                          " application/json ;charset=utf-8", "application/json;"})
    EXPECT_TRUE(web::json_media_type(yes)) << yes;
  // The type must match as a whole: a prefix test would take jsonfoo and json-seq, and a substring
  // search would take the text/plain line. Browsers can post text/plain and form bodies to another
  // site without a preflight, so these must not pass as JSON.
  for (const char* no : {"", "application/jsonfoo", "application/json-seq", "text/json",
                         "application/x-www-form-urlencoded", "text/plain; a=application/json",
                         "application/ json"})
    EXPECT_FALSE(web::json_media_type(no)) << no;
}

TEST(WebHttpRules, TheHostsAServerAnswersTo) {
  using V = std::vector<std::string>;
  auto has = [](const V& v, const std::string& h) { return std::find(v.begin(), v.end(), h) != v.end(); };
  // Listening on loopback admits all three loopback names, each only with the port written,
  // because 8080 is not the scheme's default.
  const V lo = web::allowed_hosts("127.0.0.1", 8080, {}, false);
  for (const char* h : {"127.0.0.1:8080", "localhost:8080", "[::1]:8080"}) EXPECT_TRUE(has(lo, h)) << h;
  for (const char* h : {"127.0.0.1", "localhost", "evil.example:8080", "127.0.0.1:8081"}) EXPECT_FALSE(has(lo, h)) << h;

  // Off loopback, the listen address and the extra names are allowed, but localhost is not. With
  // HTTPS on 443 a client may leave out the port, so each name is held in both forms.
  const V off = web::allowed_hosts("192.0.2.7", 443, {"plant.example", "[fd00::7]"}, true);
  for (const char* h : {"192.0.2.7:443", "192.0.2.7", "plant.example", "plant.example:443", "[fd00::7]"})
    EXPECT_TRUE(has(off, h)) << h;
  for (const char* h : {"localhost:443", "127.0.0.1", "plant.example:80", "evil.example"}) EXPECT_FALSE(has(off, h)) << h;
  // The scheme's own port only: 443 over plain HTTP still needs the port written.
  EXPECT_FALSE(has(web::allowed_hosts("192.0.2.7", 443, {"plant.example"}, false), "plant.example"));
  // A bare IPv6 listen address gains brackets, the way a Host header writes it.
  EXPECT_TRUE(has(web::allowed_hosts("fd00::1", 8443, {}, true), "[fd00::1]:8443"));

  for (const char* name : {"plant.example", "plant-7", "192.0.2.7", "[fd00::7]"}) EXPECT_TRUE(web::valid_host_name(name)) << name;
  // A name carries no port, path or space, and a line break would end the header early. IPv6 needs
  // both brackets.
  for (const char* name : {"", "a b", "a:80", "[fd00::7", "x/y", "a\r\nb"}) EXPECT_FALSE(web::valid_host_name(name)) << name;
}

TEST(WebHttpRules, AnHttpsServersOriginIsHttps) {
  std::string e;
  // The last argument says that the server speaks HTTPS, and the expected scheme follows it: with
  // true an http origin or referer fails, with false an https one does.
  EXPECT_TRUE(web::same_origin("h:8443", "https://h:8443", "https://h:8443/units/u", "same-origin", e, true)) << e;
  EXPECT_FALSE(web::same_origin("h:8443", "http://h:8443", "", "", e, true));
  EXPECT_FALSE(web::same_origin("h:8443", "", "http://h:8443/", "", e, true));
  EXPECT_FALSE(web::same_origin("h:8443", "https://h:8443", "", "", e, false));
}

TEST(WebHttpRules, APathIsDecodedFromItsTarget) {
  std::string path;
  // The query is cut off and %2D becomes a hyphen.
  ASSERT_TRUE(web::target_path("/units/a%2Db?x=1", path));
  EXPECT_EQ(path, "/units/a-b");
  // In a path a plus is an ordinary character, unlike in a trend query, where it stands for a
  // space.
  ASSERT_TRUE(web::target_path("/units/a+b", path));
  EXPECT_EQ(path, "/units/a+b");
  // The target must start with a slash, so the asterisk and absolute forms are refused, as are cut
  // or non-hex escapes.
  for (const char* bad : {"", "*", "http://x/", "units", "/a%2", "/a%zz"}) EXPECT_FALSE(web::target_path(bad, path)) << bad;
}

// What a spreadsheet would run as a formula is led by a quote and so stays text; numbers,
// negative ones included, stay numbers; the quote does not stop a field from being quoted.
TEST(WebCsv, CellsASpreadsheetWouldRunAsFormulasStayText) {
  // The apostrophe goes in first and CSV quoting follows, so =1,2 becomes '=1,2 and then "'=1,2".
  // A carriage return forces quoting but a tab does not. A negative number needs digits on both
  // sides of its point to stay one: -12.5 passes unchanged, while -.5 and -1. become text.
  const struct {
    const char* cell;
    const char* field;
  } cases[] = {
      {"-A1", "'-A1"},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1+2", "'+1+2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=1,2", "\"'=1,2\""},
      {"-", "'-"},
      {"-.5", "'-.5"},
      {"-1.", "'-1."},
      {"-12.5", "-12.5"},
      {"-3", "-3"},
      {"0.25", "0.25"},
      {"a-1", "a-1"},
      {"ahu.1", "ahu.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::csv_field(c.cell), c.field) << c.cell;
  // Each cell gets the same treatment as a single field, and the row ends in CR LF.
  EXPECT_EQ(web::csv_row({"-A1", "-0.5", "ok"}), "'-A1,-0.5,ok\r\n");
}

}  // namespace
