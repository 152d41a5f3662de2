/*
 * Turns one parsed request into an Answer. answer() checks the Host name, the path's decoding, the
 * route, the method and the unit in that order, and the first check to fail gives the reply. What
 * passes is either answered at once or handed back for the connection to carry on: a read to run
 * later, an event stream whose place is already counted, or a checked control command. A counted
 * stream must be given back with events_closed(), and control_reply() makes the final reply from a
 * command's outcome.
 */
#include "tools/web/pages.h"

#include <algorithm>

#include "signals/render.h"
#include "tools/common/json_text.h"
#include "tools/web/assets.h"
#include "tools/web/http_rules.h"
#include "tools/web/request.h"

namespace web {

namespace {

const char* const kJson = "application/json; charset=utf-8";

std::string header(const Request& req, const char* name) {
  const auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

Answer reply(Reply r) {
  Answer a;
  a.reply = std::move(r);
  return a;
}

// Nothing is read here: the function is only stored, so whatever it captures has to live until it
// is run.
Answer off_the_loop(ReadPool::Kind kind, std::function<Reply()> read) {
  Answer a;
  a.kind = Answer::Kind::read;
  a.read_kind = kind;
  a.read = std::move(read);
  return a;
}

// A status signal's texts as the document has them, each with its English text:
// {"开机": "On", ...}, the invalid value's included.
Json::Value status_texts(const SignalInfo& s) {
  Json::Value texts(Json::objectValue);
  // The row indexes the status points, so only a status signal may be passed; signals() checks the
  // kind before it calls.
  const signals::CodeTexts& table =
      signals::kCodeTables[static_cast<int>(signals::kStatusPoints[s.row].table)];
  // A table with fewer than three texts has null entries, which are skipped, as is a text with no
  // English.
  for (const char* zh : {table.text[0], table.text[1], table.text[2], signals::kInvalidText})
    if (zh != nullptr && site::english_text(s, zh) != nullptr) texts[zh] = site::english_text(s, zh);
  return texts;
}

}  // namespace

// The output and the options are kept by reference and must outlive this object. The host list
// must not be empty, since the 421 refusal names its first entry.
Pages::Pages(WebOutput& output, const ServerOptions& options, std::vector<std::string> allowed_hosts)
    : output_(output), options_(options), allowed_hosts_(std::move(allowed_hosts)) {}

const std::vector<std::pair<std::string, std::string>>& Pages::common_headers() {
  // The page's own files only, no framing by other sites, no guessing of content types.
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; style-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

Reply Pages::refusal(unsigned status, const std::string& reason, bool api) {
  Reply r;
  r.status = status;
  if (api) {
    Json::Value e;
    e["error"] = reason;
    r.type = kJson;
    r.body = tools::compact_json(e) + "\n";
  } else {
    r.type = "text/plain; charset=utf-8";
    r.body = reason + "\n";
  }
  return r;
}

Reply Pages::json(const Json::Value& v) const {
  Reply r;
  r.type = kJson;
  r.body = tools::compact_json(v) + "\n";
  return r;
}

Answer Pages::answer(const Request& req) {
  const std::string target(req.target());
  std::string path;
  const bool decoded = target_path(target, path);
  // Tested on the raw target, so that the refusals for a wrong Host or a broken escape can already
  // choose between JSON and plain text.
  const bool api = target.compare(0, 5, "/api/") == 0;
  // Only the names this server was given, so that a web site whose name is made to resolve to
  // this address (DNS rebinding) cannot read it from a browser.
  const std::string host = header(req, "Host");
  // Compared as exact text, port and letter case included: where the list holds only
  // "localhost:8080", a bare "localhost" is refused. A missing header reads as an empty string.
  if (std::find(allowed_hosts_.begin(), allowed_hosts_.end(), host) == allowed_hosts_.end())
    return reply(refusal(421, "this server answers only to " + allowed_hosts_.front(), api));
  if (!decoded) return reply(refusal(400, "not a path: " + one_line(target, 80), api));

  const std::string method(req.method_string());
  const Route r = route(path);
  // With metrics_only the other routes answer as if they did not exist, before the method or the
  // unit is looked at.
  if (r.kind == Route::Kind::not_found || (options_.metrics_only && r.kind != Route::Kind::metrics))
    return reply(refusal(404, "no such page: " + one_line(path, 80), api));
  if (!method_allowed(r.kind, method)) {
    Reply no = refusal(405, "method " + one_line(method, 16) + " is not allowed here (allowed: " +
                                allowed_methods(r.kind) + ")", api);
    // HTTP requires a 405 to list the allowed methods in this header.
    no.headers.emplace_back("Allow", allowed_methods(r.kind));
    return reply(no);
  }
  if (r.bad_name) return reply(refusal(400, "unit names are 1..64 of A-Z a-z 0-9 _ . -", api));
  // Routes that name no unit leave it empty and pass. Below this line a unit that is not empty is
  // one the output knows.
  if (!r.unit.empty() && !output_.has_unit(r.unit)) return reply(refusal(404, "no unit named " + r.unit, api));

  using K = Route::Kind;
  switch (r.kind) {
    case K::site_page: return reply(asset("site.html"));
    case K::unit_page: return reply(asset("unit.html"));
    case K::asset: return reply(asset(r.asset));
    case K::api_units: {
      Json::Value v = output_.units_json();
      v["control"] = options_.allow_control;
      v["frames"] = options_.frames;
      return reply(json(v));
    }
    case K::api_signals: return reply(signals());
    case K::api_unit: {
      Json::Value v;
      output_.unit_json(r.unit, v);
      v["control"] = options_.allow_control;
      // With frames off the key stays in the answer as null instead of going missing.
      if (!options_.frames) v["frames"] = Json::Value();
      return reply(json(v));
    }
    case K::api_document: {
      const auto doc = output_.document(r.unit);
      // There is no document until the unit's first cycle is complete, so this is a passing state,
      // 503, and not a 404.
      if (!doc) return reply(refusal(503, "no cycle of unit " + r.unit + " has completed yet", true));
      Reply d;
      d.type = kJson;
      d.body = *doc;
      return reply(d);
    }
    // What reads a history or the alarm log runs off the loop; the Pages outlive the readers.
    case K::api_trend:
      // The target and the unit are captured by value, because the request and the route may be
      // gone when the reader runs this.
      return off_the_loop(ReadPool::Kind::read, [this, target, unit = r.unit] { return trend(target, unit); });
    case K::api_events: {
      // Counted first and tested after, so that two requests at once cannot both take the last
      // place. With a limit of 2 and two pages listening, a third makes it 3, is refused and puts
      // it back to 2. An accepted client keeps its place until events_closed().
      if (++event_clients_ > options_.max_event_clients) {
        --event_clients_;
        return reply(refusal(503, "too many pages are listening; close one and reload", true));
      }
      Answer a;
      a.kind = Answer::Kind::events;
      return a;
    }
    case K::api_control: return control(req, r.unit);
    case K::api_alarms:
      return off_the_loop(ReadPool::Kind::read, [this, target] { return alarms(target, "", false); });
    case K::api_unit_alarms:
      return off_the_loop(ReadPool::Kind::read, [this, target, unit = r.unit] { return alarms(target, unit, false); });
    case K::api_alarms_csv:
      return off_the_loop(ReadPool::Kind::download, [this, target, unit = r.unit] { return alarms(target, unit, true); });
    case K::api_trend_csv:
      return off_the_loop(ReadPool::Kind::download, [this, target, unit = r.unit] { return trend_csv(target, unit); });
    case K::metrics: {
      // An unset metrics function is answered with 404 and never called.
      if (!options_.metrics) return reply(refusal(404, "no metrics here", false));
      Reply m;
      m.type = "text/plain; version=0.0.4; charset=utf-8";
      m.body = options_.metrics();
      return reply(m);
    }
    // Already refused before the switch.
    case K::not_found: break;
  }
  return reply(refusal(404, "no such page", api));
}

Reply Pages::asset(const std::string& name) const {
  const Asset* a = find_asset(name);
  if (a == nullptr) return refusal(404, "no such file: " + one_line(name, 80), false);
  Reply r;
  r.type = a->type;
  // Copied by size, not up to a zero byte, so binary files such as images arrive whole.
  r.body.assign(reinterpret_cast<const char*>(a->data), a->size);
  return r;
}

Reply Pages::signals() const {
  Json::Value list(Json::arrayValue);
  // Indexed by the value of SignalKind, so the order here must follow the enum's.
  static const char* const kKinds[] = {"status", "analogue", "alarm"};
  for (const SignalInfo& s : signal_catalog()) {
    Json::Value j;
    j["name"] = s.name;
    j["kind"] = kKinds[static_cast<int>(s.kind)];
    j["section"] = section_title(s.section);
    // Both languages, so that a page shows either and finds a signal by either.
    j["id"] = s.id;
    j["label"] = s.label;
    if (s.unit[0] != '\0') j["unit"] = s.unit;
    if (s.kind == SignalKind::analogue) {
      j["divisor"] = s.divisor;
      j["counter"] = s.counter;
    }
    if (s.kind == SignalKind::status) j["texts"] = status_texts(s);
    list.append(j);
  }
  Json::Value v;
  v["signals"] = list;
  // An alarm flag's two texts, by the flag: [normal, alarm].
  Json::Value alarm_texts;
  alarm_texts["zh"].append(signals::kNormalText);
  alarm_texts["zh"].append(signals::kAlarmText);
  alarm_texts["en"].append(signals::kNormalTextEnglish);
  alarm_texts["en"].append(signals::kAlarmTextEnglish);
  v["alarm_texts"] = alarm_texts;
  Json::Value sections(Json::arrayValue);
  // Relies on the Section values running from 0 to kSectionCount - 1 without a gap.
  for (int i = 0; i < kSectionCount; ++i) sections.append(section_title(static_cast<Section>(i)));
  v["sections"] = sections;
  return json(v);
}

// Runs on a reader and not on the server's loop, so it works from its arguments and touches no
// member but output_. A bad query gives 400, an unknown signal 404 and a failed read 500.
Reply Pages::trend(const std::string& target, const std::string& unit) const {
  TrendQuery q;
  std::string error;
  if (!parse_trend_query(raw_query(target), q, error)) return refusal(400, error, true);
  const int s = find_signal(q.signal);
  // The sign is tested first, as a negative index must not reach the catalog.
  if (s < 0 || signal_catalog()[s].kind != SignalKind::analogue)
    return refusal(404, "no analogue signal of that name", true);
  Json::Value v;
  if (!output_.trend(unit, s, q.points, v, error)) return refusal(500, error, true);
  return json(v);
}

// The checks go from the server's own setting to the sender and then to the content, so the body
// is not parsed until the origin and the token have passed. The command is only prepared here, not
// sent.
Answer Pages::control(const Request& req, const std::string& unit) const {
  std::string error;
  if (!options_.allow_control)
    return reply(refusal(403, "control is off: start serve with --allow-control", true));
  if (!same_origin(header(req, "Host"), header(req, "Origin"), header(req, "Referer"),
                   header(req, "Sec-Fetch-Site"), error, !options_.tls_cert.empty()))
    return reply(refusal(403, error, true));
  // A missing header gets 401 with a challenge that names the scheme; a header that is there but
  // does not match gets 403 below.
  if (req.find("Authorization") == req.end()) {
    Reply no = refusal(401, "control needs the header Authorization: Bearer TOKEN", true);
    no.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply(no);
  }
  std::string token;
  if (!bearer_token(header(req, "Authorization"), token) || !token_matches(token, options_.token))
    return reply(refusal(403, "wrong token", true));
  if (!json_media_type(header(req, "Content-Type")))
    return reply(refusal(415, "the body must be application/json", true));
  Answer a;
  if (!parse_control_body(req.body(), a.command, error)) return reply(refusal(400, error, true));
  // Set after the parse, so that the unit is the one in the path, which answer() has already
  // checked.
  a.command.unit = unit;
  a.kind = Answer::Kind::control;
  return a;
}

Reply Pages::control_reply(const site::ControlCommand& command, const site::ControlOutcome* o) const {
  // A null outcome means that the wait ran out, not that the unit refused, so the text leaves open
  // whether the command was carried.
  if (o == nullptr)
    return refusal(504, "no answer from the unit's line in time; the command may still be carried", true);
  Json::Value v;
  v["unit"] = command.unit;
  v["command"] = command.label;
  v["accepted"] = o->accepted;
  v["answered"] = o->answered;
  v["confirmed"] = o->confirmed;
  v["status"] = o->status;
  v["reason"] = o->reason;
  // Only `confirmed` decides the status: a command accepted and answered but not confirmed is a
  // 502 with the same fields in its body.
  Reply r = json(v);
  // The unit's refusal is an answer from upstream: the page shows the status word either way.
  r.status = o->confirmed ? 200 : 502;
  return r;
}

}  // namespace web
