// velmora-host as a Sparkplug B edge node against a real mosquitto broker, read by an
// independent host: every message captured by mosquitto_sub and decoded by the npm package
// sparkplug-payload (not the gateway's code), commands encoded by the same package.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "tests/sparkplug/sparkplug_host.h"
#include "tests/support/wait.h"
#include "tools/common/parse.h"
#include "tools/site/signal_catalog.h"

namespace {

using mqtt_test::Broker;
using mqtt_test::TempDir;
using sparkplug_test::Capture;
using sparkplug_test::Decoded;
using test_support::wait_until;

#define NEED_DECODER(var)                              \
  std::string var;                                     \
  {                                                    \
    std::string why;                                   \
    var = sparkplug_test::decoder_dir(why);            \
    if (var.empty()) GTEST_SKIP() << why;              \
  }

std::string url_of(const Broker& broker) {
  return "mqtt://127.0.0.1:" + std::to_string(broker.port());
}

std::vector<Decoded> of_type(const std::vector<Decoded>& all, const std::string& type,
                             const std::string& device = "") {
  std::vector<Decoded> out;
  for (const Decoded& d : all)
    if (d.type == type && (device.empty() || d.device == device)) out.push_back(d);
  return out;
}

size_t count_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// "2024-05-01T12:00:00.250Z" as milliseconds since the epoch.
long long iso_ms(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

// A document line of `poll --json`: its unit, time and the 801 document.
struct DocumentLine {
  std::string unit;
  long long time_ms = 0;
  Json::Value document;
};

std::vector<DocumentLine> document_lines(const std::string& out) {
  std::vector<DocumentLine> lines;
  for (const Json::Value& v : e2e::documents(out)) {
    if (!v.isMember("document")) continue;
    DocumentLine d;
    d.unit = v["unit"].asString();
    d.time_ms = iso_ms(v["time"].asString());
    const Json::Value& doc = v["document"];
    if (doc.isString()) {
      std::string error;
      EXPECT_TRUE(tools::parse_json(doc.asString(), d.document, error)) << error;
    } else {
      d.document = doc;
    }
    lines.push_back(std::move(d));
  }
  return lines;
}

// Where the document holds a point's value: a leaf under its name at the top or in one of its
// objects ("OBJECT/KEY" names the one inside when the key repeats), an alarm in an AlertArray.
const Json::Value* document_leaf(const Json::Value& doc, const std::string& name, bool flag) {
  const size_t slash = name.find('/');
  std::vector<const Json::Value*> scopes;
  std::string key = name;
  if (slash != std::string::npos) {
    key = name.substr(slash + 1);
    if (doc.isMember(name.substr(0, slash))) scopes.push_back(&doc[name.substr(0, slash)]);
  } else {
    scopes.push_back(&doc);
    for (const std::string& member : doc.getMemberNames())
      if (doc[member].isObject() && member != "AlertArray") scopes.push_back(&doc[member]);
  }
  for (const Json::Value* scope : scopes) {
    const Json::Value* at =
        flag ? (scope->isMember("AlertArray") ? &(*scope)["AlertArray"] : nullptr) : scope;
    if (at != nullptr && at->isMember(key) && !(*at)[key].isObject()) {
      const Json::Value& v = (*at)[key];
      if (flag ? v.isBool() : !v.isBool()) return &v;
    }
  }
  return nullptr;
}

// Whether a decoded metric's value says what the document says for the point. Null when the
// document does not hold it.
std::optional<bool> agrees(const Json::Value& doc, const site::SignalInfo& s, const Json::Value& v) {
  if (s.kind == site::SignalKind::alarm) {
    const Json::Value* flag = document_leaf(doc, s.name, true);
    if (flag == nullptr) return std::nullopt;
    return v.isBool() && flag->asBool() == v.asBool();
  }
  const Json::Value* d = document_leaf(doc, s.name, false);
  if (d == nullptr) return std::nullopt;
  if (s.kind == site::SignalKind::status) return v.isString() && d->isString() && d->asString() == v.asString();
  if (!d->isNumeric()) return v.isNull();
  if (!v.isNumeric()) return false;
  const int decimals = s.counter || s.divisor <= 1 ? 0 : s.divisor >= 100 ? 2 : 1;
  const double scale = std::pow(10.0, decimals);
  return std::fabs(std::round(d->asDouble() * scale) / scale - v.asDouble()) < 1e-9;
}

const char* expected_type(const site::SignalInfo& s) {
  if (s.kind == site::SignalKind::status) return "String";
  if (s.kind == site::SignalKind::alarm) return "Boolean";
  if (s.counter) return "Int64";
  return s.divisor > 1 ? "Double" : "Int32";
}

// Four units on two lines, the model's clock sped up so that the modelled ones change at every
// cycle; ac1 is static (no model).
const char* const kSite = R"({"name": "room-1", "speed": 120, "lines": [
  {"units": [{"name": "ac1", "interval_s": 0.2},
             {"name": "ac2", "slave": 2, "interval_s": 0.2, "model": {"seed": 1}}]},
  {"units": [{"name": "ac3", "interval_s": 0.2, "model": {"seed": 2}},
             {"name": "ac4", "slave": 2, "interval_s": 0.2, "model": {"seed": 3}}]}]})";

}  // namespace

// The births declare every point, the data rebuild every document the gateway printed, seq runs
// over every message of the node and wraps, and a clean stop says NDEATH with the birth's bdSeq.
TEST(SparkplugEndToEnd, AHostRebuildsEveryUnitsDocumentsFromBirthsAndData) {
  NEED_DECODER(decoder);
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Capture capture(dir, broker, "capture.txt");
  ASSERT_TRUE(capture.ready());
  e2e::Background poll({"poll", "--site", dir.write("site.json", kSite), "--json", "--mqtt",
                        url_of(broker), "--sparkplug", "plant"},
                       dir.file("poll.out"), dir.file("poll.err"));
  // Past one wrap of seq: 256 messages after the birth, and some.
  ASSERT_TRUE(wait_until([&] { return capture.count() >= 300; }, 120))
      << capture.count() << " messages\n" << e2e::read_file(dir.file("poll.err"));
  const e2e::Result r = poll.stop(SIGINT);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(wait_until([&] {
    return test_support::read_file(capture.file()).find("/NDEATH/") != std::string::npos;
  }, 10));
  capture.stop();
  const std::vector<Decoded> all = sparkplug_test::decode(decoder, capture.file());
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();

  // The node: one birth, seq 0, its bdSeq again in the death said at the stop.
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all.front().type, "NBIRTH");
  EXPECT_EQ(all.front().topic, "spBv1.0/plant/NBIRTH/room-1");
  EXPECT_EQ(all.front().seq(), 0);
  const Json::Value bd_seq = all.front().metric("bdSeq");
  ASSERT_TRUE(bd_seq.isObject());
  EXPECT_EQ(bd_seq["type"], "Int64");
  EXPECT_EQ(all.front().metric("Node Control/Rebirth")["value"], false);
  EXPECT_EQ(all.back().type, "NDEATH");
  EXPECT_EQ(all.back().metric("bdSeq")["value"], bd_seq["value"]);
  EXPECT_EQ(of_type(all, "NBIRTH").size(), 1u);

  // seq: every message after the birth one more, 255 followed by 0.
  size_t wraps = 0;
  for (size_t i = 1; i + 1 < all.size(); ++i) {
    ASSERT_EQ(all[i].seq(), (all[i - 1].seq() + 1) % 256)
        << i << ": " << all[i].topic << " after " << all[i - 1].topic;
    if (all[i].seq() == 0) ++wraps;
  }
  EXPECT_GE(wraps, 1u);

  // Births: every point, named by its id, with an alias unique over the node, its datatype and
  // its label and unit; then the unit's own metrics.
  std::set<long long> aliases;
  for (const Json::Value& m : all.front().json["metrics"])
    if (m.isMember("alias")) {
      EXPECT_TRUE(aliases.insert(m["alias"].asInt64()).second);
    }
  for (const std::string unit : {"ac1", "ac2", "ac3", "ac4"}) {
    SCOPED_TRACE(unit);
    const std::vector<Decoded> births = of_type(all, "DBIRTH", unit);
    ASSERT_EQ(births.size(), 1u);
    const Json::Value& metrics = births[0].json["metrics"];
    ASSERT_EQ(metrics.size(), catalog.size() + 2);
    for (Json::ArrayIndex i = 0; i < catalog.size(); ++i) {
      const Json::Value& m = metrics[i];
      EXPECT_EQ(m["name"], catalog[i].id);
      EXPECT_EQ(m["type"], expected_type(catalog[i])) << catalog[i].id;
      EXPECT_EQ(m["properties"]["label"], catalog[i].label) << catalog[i].id;
      if (catalog[i].unit[0] != '\0') {
        EXPECT_EQ(m["properties"]["engUnit"], catalog[i].unit);
      } else {
        EXPECT_FALSE(m["properties"].isMember("engUnit"));
      }
      EXPECT_EQ(m["timestamp"], births[0].json["timestamp"]);
      EXPECT_TRUE(aliases.insert(m["alias"].asInt64()).second) << "alias " << m["alias"];
    }
    EXPECT_EQ(births[0].metric("Device Info/Online")["value"], true);
    EXPECT_EQ(births[0].metric("Device Info/Online")["type"], "Boolean");
  }
  // A static unit sends nothing after its birth; the modelled ones send data by exception,
  // by alias only, stamped with their cycle's time.
  EXPECT_EQ(of_type(all, "DDATA", "ac1").size(), 0u);
  for (const std::string unit : {"ac2", "ac3", "ac4"}) {
    const std::vector<Decoded> data = of_type(all, "DDATA", unit);
    EXPECT_GE(data.size(), 10u) << unit;
    for (const Decoded& d : data) {
      ASSERT_GE(d.json["metrics"].size(), 1u);
      EXPECT_LT(d.json["metrics"].size(), catalog.size() / 2) << "only what changed";
      for (const Json::Value& m : d.json["metrics"]) {
        EXPECT_FALSE(m.isMember("wire_name")) << m;
        EXPECT_TRUE(m["alias"].isIntegral()) << m;
        EXPECT_EQ(m["timestamp"], d.json["timestamp"]);
      }
    }
  }

  // Every document printed, rebuilt from the unit's birth and the data up to its cycle.
  std::map<std::string, int> index_of;
  for (size_t i = 0; i < catalog.size(); ++i) index_of[catalog[i].id] = static_cast<int>(i);
  const std::vector<DocumentLine> documents = document_lines(e2e::read_file(dir.file("poll.out")));
  ASSERT_GE(documents.size(), 40u);
  std::map<std::string, std::map<std::string, Json::Value>> state;
  std::map<std::string, size_t> next;
  size_t compared_documents = 0;
  for (const DocumentLine& doc : documents) {
    SCOPED_TRACE(doc.unit + " at " + std::to_string(doc.time_ms));
    size_t& at = next[doc.unit];
    std::vector<Decoded> mine;
    for (const Decoded& d : all)
      if (d.device == doc.unit && (d.type == "DBIRTH" || d.type == "DDATA")) mine.push_back(d);
    for (; at < mine.size() && mine[at].timestamp() <= doc.time_ms; ++at) {
      if (mine[at].type == "DBIRTH") state[doc.unit].clear();
      for (const Json::Value& m : mine[at].json["metrics"])
        state[doc.unit][m["name"].asString()] = m["value"];
    }
    if (state[doc.unit].empty()) continue;  // printed before the unit's birth
    ++compared_documents;
    size_t compared = 0;
    for (const auto& [name, value] : state[doc.unit]) {
      const auto found = index_of.find(name);
      if (found == index_of.end()) continue;  // the unit's own metrics
      const site::SignalInfo& s = catalog[static_cast<size_t>(found->second)];
      const std::optional<bool> same = agrees(doc.document, s, value);
      if (!same) continue;
      ++compared;
      EXPECT_TRUE(*same) << name << ": " << value << " rebuilt, the document says otherwise";
    }
    EXPECT_GE(compared, catalog.size() * 9 / 10);
  }
  EXPECT_GE(compared_documents, documents.size() * 8 / 10);
}

// A rebirth request gives new births on the same session; a broker restart new births on a new
// session with the next bdSeq (once the primary host says online again, so that the capture,
// reconnecting too, is back before them); and the will the broker says for a killed gateway
// carries the last birth's bdSeq.
TEST(SparkplugEndToEnd, RebirthReconnectionAndTheWillKeepBdSeq) {
  NEED_DECODER(decoder);
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Capture capture(dir, broker, "capture.txt");
  ASSERT_TRUE(capture.ready());
  // The host's STATE holds the births after the broker's restart until the capture is back.
  const std::string site = dir.write(
      "site.json", R"({"name": "room-2", "mqtt": {"url": ")" + url_of(broker) +
                       R"(", "form": "sparkplug", "group": "plant", "primary_host": "scada-2"},
                       "lines": [{"units": [{"name": "ac1", "interval_s": 0.3},
                                            {"name": "ac2", "slave": 2, "interval_s": 0.3}]}]})");
  auto host_online = [&](long long at) {
    return mqtt_test::publish(broker, "spBv1.0/STATE/scada-2",
                              "{\"online\":true,\"timestamp\":" + std::to_string(at) + "}", true);
  };
  ASSERT_TRUE(host_online(1700000000000));
  e2e::Background poll({"poll", "--site", site}, dir.file("poll.out"), dir.file("poll.err"));
  auto decoded = [&] { return sparkplug_test::decode(decoder, capture.file()); };
  auto births = [&](const std::string& type) {
    return count_in(test_support::read_file(capture.file()), "/" + type + "/");
  };
  ASSERT_TRUE(wait_until([&] { return births("DBIRTH") >= 2; }, 30))
      << e2e::read_file(dir.file("poll.err"));

  ASSERT_TRUE(sparkplug_test::publish_encoded(
      decoder, broker, dir, "spBv1.0/plant/NCMD/room-2",
      R"({"metrics":[{"name":"Node Control/Rebirth","type":"Boolean","value":true}]})"));
  ASSERT_TRUE(wait_until([&] { return births("NBIRTH") >= 2 && births("DBIRTH") >= 4; }, 30))
      << e2e::read_file(dir.file("poll.err"));
  std::vector<Decoded> all = decoded();
  std::vector<Decoded> node_births = of_type(all, "NBIRTH");
  ASSERT_EQ(node_births.size(), 2u);
  const Json::Value first = node_births[0].metric("bdSeq")["value"];
  EXPECT_EQ(node_births[1].metric("bdSeq")["value"], first) << "the same session";
  EXPECT_EQ(node_births[1].seq(), 0);
  EXPECT_EQ(of_type(all, "NDEATH").size(), 0u);

  broker.stop();
  ASSERT_TRUE(broker.start()) << broker.log();
  ASSERT_TRUE(capture.ready());
  ASSERT_TRUE(host_online(1700000000001));
  ASSERT_TRUE(wait_until([&] { return births("NBIRTH") >= 3 && births("DBIRTH") >= 6; }, 60))
      << e2e::read_file(dir.file("poll.err"));
  all = decoded();
  node_births = of_type(all, "NBIRTH");
  const Json::Value third = node_births.back().metric("bdSeq")["value"];
  EXPECT_NE(third, first) << "a new session, a new bdSeq";
  EXPECT_EQ(node_births.back().seq(), 0);
  // Both units born again after the node's last birth.
  size_t last_birth = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].type == "NBIRTH") last_birth = i;
  std::vector<Decoded> after;
  for (size_t i = last_birth; i < all.size(); ++i)
    if (all[i].type == "DBIRTH") after.push_back(all[i]);
  ASSERT_EQ(after.size(), 2u);

  kill(poll.pid(), SIGKILL);
  poll.stop(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return births("NDEATH") >= 1; }, 90)) << broker.log();
  // Each death the broker said (the broker's own stop may say the first session's too) carries
  // the bdSeq of the birth before it; the last one the last birth's.
  all = decoded();
  Json::Value last_birth_bd_seq;
  size_t deaths = 0;
  for (const Decoded& d : all) {
    if (d.type == "NBIRTH") last_birth_bd_seq = d.metric("bdSeq")["value"];
    if (d.type != "NDEATH") continue;
    ++deaths;
    EXPECT_EQ(d.metric("bdSeq")["value"], last_birth_bd_seq) << "death " << deaths;
  }
  ASSERT_GE(deaths, 1u);
  EXPECT_EQ(of_type(all, "NDEATH").back().metric("bdSeq")["value"], third)
      << "the will matches the last birth";
}

// A write by DCMD reaches the unit only with --allow-control and is answered in the next DDATA;
// without it the write is refused and said on stderr. Oversized and malformed commands are
// dropped with one line each, and the node goes on.
TEST(SparkplugEndToEnd, DeviceCommandsWriteOnlyWithAllowControl) {
  NEED_DECODER(decoder);
  struct Case {
    bool allow;
    const char* site;
  };
  for (const Case& c : {Case{true, "room-3"}, Case{false, "room-4"}}) {
    SCOPED_TRACE(c.allow ? "with --allow-control" : "without --allow-control");
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    Capture capture(dir, broker, "capture.txt");
    ASSERT_TRUE(capture.ready());
    const std::string site = dir.write(
        "site.json", std::string(R"({"name": ")") + c.site +
                         R"(", "lines": [{"units": [{"name": "ac1", "interval_s": 0.3}]}]})");
    std::vector<std::string> args = {"poll", "--site", site, "--mqtt", url_of(broker),
                                     "--sparkplug", "plant"};
    if (c.allow) args.push_back("--allow-control");
    e2e::Background poll(args, dir.file("poll.out"), dir.file("poll.err"));
    auto topic = [&](const char* type) {
      return "spBv1.0/plant/" + std::string(type) + "/" + c.site;
    };
    ASSERT_TRUE(wait_until([&] {
      return test_support::read_file(capture.file()).find("/DBIRTH/") != std::string::npos;
    }, 30)) << e2e::read_file(dir.file("poll.err"));
    const Decoded birth = of_type(sparkplug_test::decode(decoder, capture.file()), "DBIRTH")[0];
    const Json::Value set_point = birth.metric("unit.return_air_temp_setpoint");
    ASSERT_EQ(set_point["type"], "Double");
    ASSERT_NE(set_point["value"].asDouble(), 27.0);

    // Hostile bytes first: too large, and not a payload.
    ASSERT_TRUE(sparkplug_test::publish_bytes(broker, dir, topic("DCMD") + "/ac1",
                                              std::string(5000, '\x0a')));
    ASSERT_TRUE(sparkplug_test::publish_bytes(broker, dir, topic("NCMD"), "\xff\xff\xff\xff"));
    ASSERT_TRUE(test_support::wait_for_text(dir.file("poll.err"), "an NCMD was dropped", 15));
    ASSERT_TRUE(sparkplug_test::publish_encoded(
        decoder, broker, dir, topic("DCMD") + "/ac1",
        R"({"metrics":[{"name":"unit.return_air_temp_setpoint","type":"Double","value":27}]})"));
    // The answer, in a DDATA.
    Json::Value result;
    ASSERT_TRUE(wait_until([&] {
      for (const Decoded& d : of_type(sparkplug_test::decode(decoder, capture.file()), "DDATA", "ac1")) {
        const Json::Value r = d.metric("Device Control/Result");
        if (r.isObject()) {
          std::string error;
          return tools::parse_json(r["value"].asString(), result, error);
        }
      }
      return false;
    }, 30)) << e2e::read_file(dir.file("poll.err"));
    EXPECT_EQ(result["command"], "return-temp 27");
    const std::string err = e2e::read_file(dir.file("poll.err"));
    EXPECT_EQ(count_in(err, "a DCMD for unit ac1 was dropped: 5000 bytes"), 1u) << err;
    EXPECT_EQ(count_in(err, "an NCMD was dropped"), 1u) << err;
    if (c.allow) {
      EXPECT_TRUE(result["confirmed"].asBool()) << result;
      // The unit's own set-point, read back in a later cycle.
      ASSERT_TRUE(wait_until([&] {
        for (const Decoded& d : of_type(sparkplug_test::decode(decoder, capture.file()), "DDATA", "ac1"))
          if (d.metric("unit.return_air_temp_setpoint")["value"].isNumeric() &&
              d.metric("unit.return_air_temp_setpoint")["value"].asDouble() == 27.0)
            return true;
        return false;
      }, 30));
    } else {
      EXPECT_TRUE(result.isMember("error")) << result;
      EXPECT_EQ(count_in(err, "DCMD return-temp 27 refused"), 1u) << err;
    }
    const e2e::Result r = poll.stop(SIGINT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!c.allow) {
      for (const Decoded& d : of_type(sparkplug_test::decode(decoder, capture.file()), "DDATA", "ac1"))
        EXPECT_TRUE(d.metric("unit.return_air_temp_setpoint").isNull()) << "nothing was written";
    }
  }
}

namespace {

// The capture's lines (topic, then the payload in hex) in order of arrival.
std::vector<std::string> topics_in(const std::string& capture) {
  std::vector<std::string> out;
  for (const std::string& line : e2e::lines(capture)) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

size_t first_index(const std::vector<std::string>& topics, const std::string& topic, size_t from = 0) {
  for (size_t i = from; i < topics.size(); ++i)
    if (topics[i] == topic) return i;
  return topics.size();
}

}  // namespace

// With a primary host named, the births wait for its STATE to say online; its going offline
// ends the session with an NDEATH, and its return brings births with the next bdSeq.
TEST(SparkplugEndToEnd, BirthsFollowThePrimaryHostsState) {
  NEED_DECODER(decoder);
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Capture capture(dir, broker, "capture.txt");
  ASSERT_TRUE(capture.ready());
  const std::string site = dir.write(
      "site.json", R"({"name": "room-5", "mqtt": {"url": ")" + url_of(broker) +
                       R"(", "form": "sparkplug", "group": "plant", "primary_host": "scada-1"},
                       "lines": [{"units": [{"name": "ac1", "interval_s": 0.3}]}]})");
  e2e::Background poll({"poll", "--site", site}, dir.file("poll.out"), dir.file("poll.err"));
  const std::string state = "spBv1.0/STATE/scada-1";
  const std::string nbirth = "spBv1.0/plant/NBIRTH/room-5";
  const std::string ndeath = "spBv1.0/plant/NDEATH/room-5";
  ASSERT_TRUE(wait_until([&] { return broker.log().find(" " + state) != std::string::npos; }, 30))
      << broker.log() << e2e::read_file(dir.file("poll.err"));
  ASSERT_TRUE(test_support::wait_for_text(dir.file("poll.err"), "waiting for the primary host scada-1", 10));
  // Several cycles pass unannounced while the host is away.
  ASSERT_TRUE(wait_until([&] { return count_in(e2e::read_file(dir.file("poll.err")), ": completed") >= 3; }, 30))
      << e2e::read_file(dir.file("poll.err"));
  EXPECT_EQ(count_in(test_support::read_file(capture.file()), "/NBIRTH/"), 0u);

  auto say = [&](bool online, long long at) {
    return mqtt_test::publish(broker, state,
                              std::string("{\"online\":") + (online ? "true" : "false") +
                                  ",\"timestamp\":" + std::to_string(at) + "}",
                              true);
  };
  const long long t0 = 1700000000000;
  ASSERT_TRUE(say(true, t0));
  ASSERT_TRUE(wait_until([&] { return count_in(test_support::read_file(capture.file()), "/DBIRTH/") >= 1; }, 30))
      << e2e::read_file(dir.file("poll.err"));
  // An older state crossing a newer one says nothing.
  ASSERT_TRUE(say(false, t0 - 1));
  ASSERT_TRUE(say(false, t0 + 1));
  ASSERT_TRUE(wait_until([&] { return count_in(test_support::read_file(capture.file()), "/NDEATH/") >= 1; }, 30))
      << e2e::read_file(dir.file("poll.err"));
  ASSERT_TRUE(say(true, t0 + 2));
  ASSERT_TRUE(wait_until([&] { return count_in(test_support::read_file(capture.file()), "/NBIRTH/") >= 2; }, 30))
      << e2e::read_file(dir.file("poll.err"));
  const e2e::Result r = poll.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const std::vector<std::string> topics = topics_in(test_support::read_file(capture.file()));
  const size_t online = first_index(topics, state);
  const size_t birth = first_index(topics, nbirth);
  EXPECT_LT(online, birth) << "the first birth follows the host's online";
  const size_t stale = first_index(topics, state, online + 1);
  const size_t offline = first_index(topics, state, stale + 1);
  const size_t death = first_index(topics, ndeath);
  EXPECT_LT(offline, death);
  EXPECT_EQ(first_index(topics, nbirth, birth + 1) > death, true) << "the next birth after the death";
  const std::vector<Decoded> all = sparkplug_test::decode(decoder, capture.file());
  const std::vector<Decoded> births = of_type(all, "NBIRTH");
  const std::vector<Decoded> deaths = of_type(all, "NDEATH");
  ASSERT_EQ(births.size(), 2u);
  ASSERT_GE(deaths.size(), 1u);
  EXPECT_EQ(deaths[0].metric("bdSeq")["value"], births[0].metric("bdSeq")["value"]);
  EXPECT_NE(births[1].metric("bdSeq")["value"], births[0].metric("bdSeq")["value"]);
  EXPECT_NE(r.err.find("went offline"), std::string::npos) << r.err;
}

// A unit that stops answering gets its DDEATH; answering again, a new DBIRTH; the node's count of
// answering units follows in NDATA.
TEST(SparkplugEndToEnd, AUnitThatStopsAnsweringDiesAndIsBornAgain) {
  NEED_DECODER(decoder);
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Capture capture(dir, broker, "capture.txt");
  ASSERT_TRUE(capture.ready());
  const std::string link = dir.file("unit.link");
  auto sim = std::make_unique<e2e::Simulator>(link);
  ASSERT_TRUE(sim->ready());
  const std::string site = dir.write(
      "site.json", R"({"name": "room-6", "probe_s": 1, "lines": [{"port": ")" + link +
                       R"(", "timeout_ms": 200, "units": [{"name": "ac1", "interval_s": 0.3}]}]})");
  e2e::Background poll({"poll", "--site", site, "--mqtt", url_of(broker), "--sparkplug", "plant"},
                       dir.file("poll.out"), dir.file("poll.err"));
  auto seen = [&](const std::string& part) {
    return count_in(test_support::read_file(capture.file()), part);
  };
  ASSERT_TRUE(wait_until([&] { return seen("/DBIRTH/") >= 1; }, 30)) << e2e::read_file(dir.file("poll.err"));
  sim->stop();
  sim.reset();
  ASSERT_TRUE(wait_until([&] { return seen("/DDEATH/") >= 1; }, 60)) << e2e::read_file(dir.file("poll.err"));
  sim = std::make_unique<e2e::Simulator>(link);
  ASSERT_TRUE(sim->ready());
  ASSERT_TRUE(wait_until([&] { return seen("/DBIRTH/") >= 2; }, 90)) << e2e::read_file(dir.file("poll.err"));
  const e2e::Result r = poll.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const std::vector<Decoded> all = sparkplug_test::decode(decoder, capture.file());
  std::vector<std::string> order;
  std::vector<long long> online;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i].type != "NDEATH") {
      EXPECT_EQ(all[i].seq(), (all[i - 1].seq() + 1) % 256) << all[i].topic;
    }
    if (all[i].device == "ac1" && all[i].type != "DDATA") order.push_back(all[i].type);
    if (all[i].type == "NDATA") online.push_back(all[i].metric("Node Info/Units Online")["value"].asInt64());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"DBIRTH", "DDEATH", "DBIRTH"}));
  EXPECT_EQ(online, (std::vector<long long>{1, 0, 1}));
}
