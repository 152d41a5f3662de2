// Signals named by their stable ASCII ids on MQTT ("names": "id"), beside today's names that stay
// the default: the payloads' keys, the snapshot's labels and units, the alarm events, the
// configuration's key and flag, and the output's messages at a real broker.
#include <gtest/gtest.h>

#include <set>

#include <json/json.h>

#include "tests/mqtt/broker.h"
#include "tests/mqtt/events.h"
#include "signals/record.h"
#include "tools/common/parse.h"
#include "tools/mqtt/mqtt_config.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/mqtt/payloads.h"

namespace {

using namespace mqtt_test;

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a parse failure
// the test is marked failed but runs on with whatever value is left.
Json::Value json(const std::string& text) {
  Json::Value v;
  std::string error;
  EXPECT_TRUE(tools::parse_json(text, v, error)) << error << ": " << text.substr(0, 200);
  return v;
}

// Control characters fail too, so a payload with a line break is refused; an empty text passes.
// The casts matter where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// never reach 0x80.
bool ascii(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Every signal of the catalog with a value of its kind, each distinct enough that a key paired
// with the wrong signal shows; status texts as the unit's records give them (records filled with
// 0, 1 and 2, so each point shows texts of its own code table).
std::shared_ptr<const std::vector<site::SignalValue>> some_values() {
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  // One decoded record for each fill byte, indexed first by the fill and then by the signal's
  // place in the catalog.
  std::vector<std::vector<site::SignalValue>> decoded;
  for (uint8_t fill = 0; fill < 3; ++fill) {
    std::vector<uint8_t> record(static_cast<size_t>(velmora::kRecordSize), fill);
    decoded.push_back(site::decode_record(record.data()));
  }
  auto v = std::make_shared<std::vector<site::SignalValue>>(catalog.size());
  for (size_t i = 0; i < catalog.size(); ++i) {
    // Statuses take turns through the three records: signal 4 takes its text from the record
    // filled with 1. An analogue signal at index 10 gets 10.5, and the remaining kinds get 1 at
    // even indexes and 0 at odd ones.
    if (catalog[i].kind == site::SignalKind::status) (*v)[i] = decoded[i % 3][i];
    else if (catalog[i].kind == site::SignalKind::analogue)
      (*v)[i].number = static_cast<double>(i) + 0.5;
    else (*v)[i].number = i % 2 == 0 ? 1 : 0;
  }
  return v;
}

TEST(MqttNames, SnapshotByIdsCarriesTheSameValuesAndEachPointsLabelAndUnit) {
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  const auto values = some_values();
  // The null list of changes asks for the whole snapshot. The naming argument is left out on
  // purpose, so this call also pins down the default.
  const Json::Value by_name = json(mqtt::values_json(at(0), 3, *values, nullptr));
  const Json::Value by_id =
      json(mqtt::values_json(at(0), 3, *values, nullptr, mqtt::Names::id));

  EXPECT_FALSE(by_name.isMember("points")) << "today's snapshot keeps its form";
  // Values are keyed members of an object, where two equal ids would merge into one. A size equal
  // to the catalog's therefore shows that none was lost.
  ASSERT_EQ(by_id["values"].size(), catalog.size());
  ASSERT_EQ(by_id["points"].size(), catalog.size());
  EXPECT_EQ(by_id["time"], by_name["time"]);
  EXPECT_EQ(by_id["cycle"], by_name["cycle"]);
  std::set<std::string> ids;
  for (Json::ArrayIndex i = 0; i < catalog.size(); ++i) {
    const site::SignalInfo& s = catalog[i];
    SCOPED_TRACE(s.id);
    EXPECT_TRUE(ascii(s.id));
    EXPECT_TRUE(ids.insert(s.id).second) << "ids are unique";
    ASSERT_TRUE(by_id["values"].isMember(s.id));
    if (s.kind == site::SignalKind::status) {
      // The same state, told in English.
      ASSERT_NE((*values)[i].text, nullptr);
      // By name, the snapshot carries the unit's own status text; by id, the English text for the
      // same state. The null check before this keeps a missing text from being compared.
      EXPECT_EQ(by_name["values"][s.name].asString(), (*values)[i].text);
      const char* english = site::english_text(s, (*values)[i].text);
      ASSERT_NE(english, nullptr) << (*values)[i].text;
      EXPECT_EQ(by_id["values"][s.id].asString(), english);
      EXPECT_TRUE(ascii(by_id["values"][s.id].asString()));
    } else {
      // Numbers do not depend on the naming, so both forms must give equal JSON values.
      EXPECT_EQ(by_id["values"][s.id], by_name["values"][s.name]);
    }
    // Points form an array, unlike the values, so reading entry i also checks the order.
    const Json::Value& p = by_id["points"][i];
    EXPECT_EQ(p["id"].asString(), s.id) << "points in catalog order";
    EXPECT_EQ(p["label"].asString(), s.label);
    EXPECT_EQ(p["unit"].asString(), s.unit);
    EXPECT_TRUE(ascii(p["label"].asString()) && ascii(p["unit"].asString()));
  }
  for (const std::string& key : by_id["values"].getMemberNames()) EXPECT_TRUE(ascii(key)) << key;
}

TEST(MqttNames, ChangedValuesAreKeyedTheSameWayWithoutThePoints) {
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  const auto before = some_values();
  // A copy of the vector, so that raising values in it leaves the earlier set as it was.
  auto after = std::make_shared<std::vector<site::SignalValue>>(*before);
  std::vector<size_t> moved;
  // Takes the first three analogue signals in rising index order. The comparison with
  // changed_signals() below is of whole vectors, so it requires that order as well.
  for (size_t i = 0; i < catalog.size() && moved.size() < 3; ++i)
    if (catalog[i].kind == site::SignalKind::analogue) {
      (*after)[i].number += 7;
      moved.push_back(i);
    }
  ASSERT_EQ(moved.size(), 3u);
  const std::vector<size_t> changed = mqtt::changed_signals(*before, *after);
  ASSERT_EQ(changed, moved);
  struct Case {
    mqtt::Names names;
    bool ids;
  };
  for (const Case& c : {Case{mqtt::Names::name, false}, Case{mqtt::Names::id, true}}) {
    // With a list of changes given, the payload holds just those signals; the size check below
    // would catch an extra one.
    const Json::Value v = json(mqtt::values_json(at(1), 4, *after, &changed, c.names));
    EXPECT_FALSE(v.isMember("points")) << "labels ride on the snapshot only";
    ASSERT_EQ(v["values"].size(), moved.size());
    for (size_t i : moved) {
      const std::string key = c.ids ? std::string(catalog[i].id) : catalog[i].name;
      // The expected value comes from signal_json() for the same index, so this checks that key
      // and value belong together, not how a number is written.
      EXPECT_EQ(v["values"][key], mqtt::signal_json(i, (*after)[i])) << key;
    }
  }
}

TEST(MqttNames, AnAlarmEventNamedByIdHoldsNoOtherName) {
  struct Case {
    mqtt::Names names;
    bool raised;
  };
  // Alarm indexes point into the signal catalog. at() throws if there are fewer than six alarms,
  // where [] would read past the end.
  const int index = site::alarm_indexes().at(5);
  const site::SignalInfo& s = site::signal_catalog()[static_cast<size_t>(index)];
  for (const Case& c : {Case{mqtt::Names::name, true}, Case{mqtt::Names::id, true},
                        Case{mqtt::Names::id, false}}) {
    site::UnitEvent e;
    e.kind = site::UnitEvent::Kind::alarm;
    e.raised = c.raised;
    e.alarm_name = s.name;
    e.alarm_id = s.id;
    e.alarm_label = s.label;
    e.seq = 11;
    e.time = at(2);
    // The event carries name, id and label together, and the naming choice changes only what
    // "name" holds: "id", "point" and "label" are expected to be the same in the three cases.
    const std::string text = mqtt::alarm_json(e, c.names);
    const Json::Value v = json(text);
    EXPECT_EQ(v["id"].asString(), s.id);
    EXPECT_EQ(v["point"].asString(), s.id);
    EXPECT_EQ(v["label"].asString(), s.label);
    EXPECT_EQ(v["event"].asString(), c.raised ? "raised" : "cleared");
    if (c.names == mqtt::Names::id) {
      EXPECT_EQ(v["name"].asString(), s.id);
      // The whole text is checked, not just the members read above, so a non-ASCII name left in
      // another member would show.
      EXPECT_TRUE(ascii(text)) << text;
    } else {
      EXPECT_EQ(v["name"].asString(), s.name) << "today's subscribers keep the unit's name";
    }
  }
}

TEST(MqttNames, TheSiteKeyAndTheFlagChooseAndAreCheckedLikeTheOthers) {
  struct Case {
    const char* member;  // the site file's "mqtt" member
    const char* flag;    // --mqtt-names, "" when not given
    bool ok;
    // Compared only when ok is true; the refused cases carry a filler here.
    mqtt::Names names;
    const char* error_part;
  };
  // The flag wins over the site file: "id" in the file with the flag "name" gives name. The values
  // are case-sensitive, so "ID" is refused. The "null" case stands for a site without MQTT
  // settings, where the flag alone is an error because no broker is named.
  const std::vector<Case> cases = {
      {R"({"url":"mqtt://127.0.0.1"})", "", true, mqtt::Names::name, ""},
      {R"({"url":"mqtt://127.0.0.1","names":"id"})", "", true, mqtt::Names::id, ""},
      {R"({"url":"mqtt://127.0.0.1","names":"name"})", "", true, mqtt::Names::name, ""},
      {R"({"url":"mqtt://127.0.0.1","names":"id"})", "name", true, mqtt::Names::name, ""},
      {R"({"url":"mqtt://127.0.0.1"})", "id", true, mqtt::Names::id, ""},
      {R"({"url":"mqtt://127.0.0.1","names":"ID"})", "", false, mqtt::Names::name,
       R"(mqtt.names: must be "id" or "name")"},
      {R"({"url":"mqtt://127.0.0.1","names":1})", "", false, mqtt::Names::name,
       R"(mqtt.names: must be "id" or "name")"},
      {R"({"url":"mqtt://127.0.0.1","name":"id"})", "", false, mqtt::Names::name,
       "mqtt.name: unknown member (misspelt?)"},
      {R"({"url":"mqtt://127.0.0.1"})", "ids", false, mqtt::Names::name,
       "--mqtt-names takes id or name"},
      {R"({"names":"id"})", "", false, mqtt::Names::name,
       "mqtt.url: missing: the other MQTT keys need a broker"},
      {"null", "id", false, mqtt::Names::name, "the MQTT options need a broker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.flag);
    mqtt::MqttOptions options;
    std::string error;
    // An empty flag means it was not given, so the options stay untouched. Passing the empty text
    // on would be an error of its own, as the last check of this test shows.
    if (c.flag[0] != '\0') {
      ASSERT_TRUE(mqtt::take_mqtt_flag("--mqtt-names", c.flag, options, error));
      // Holds for the wrong value "ids" too: taking the flag accepts it, and the refusal comes
      // from build_mqtt_config() below.
      ASSERT_TRUE(error.empty()) << error;
    }
    mqtt::MqttConfig config;
    bool enabled = false;
    std::string warning;
    const bool ok = mqtt::build_mqtt_config(options, json(c.member), "room-1", false, nullptr,
                                            config, enabled, warning, error);
    ASSERT_EQ(ok, c.ok) << error;
    if (ok) {
      EXPECT_TRUE(enabled);
      EXPECT_EQ(config.names, c.names);
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
  mqtt::MqttOptions options;
  std::string error;
  // The result is true although the value is missing, so a caller has to look at the error as well
  // as at the result.
  EXPECT_TRUE(mqtt::take_mqtt_flag("--mqtt-names", "", options, error));
  EXPECT_EQ(error, "--mqtt-names needs a value");
}

// The output at a real broker: the snapshot, the changes and an alarm event as a subscriber
// reads them, by id, with nothing outside ASCII in a topic or a payload.
TEST(MqttNames, TheOutputPublishesIdsAtTheBroker) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  // Subscribed before the output starts, so that the messages are seen as they are published. The
  // probe's topic matches the subscription but lies outside velmora/room-1/, which lets the loop
  // below pass over it.
  Subscriber live(dir, broker, "velmora/#");
  ASSERT_TRUE(live.ready("velmora/probe"));
  mqtt::MqttConfig config;
  config.host = "127.0.0.1";
  config.port = broker.port();
  config.names = mqtt::Names::id;
  config.log = [](const std::string&) {};
  mqtt::MqttOutput out(config, site_of("room-1", {"ac1"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  // The cycles are handed over once the connection stands, so that the snapshot and the change
  // after it can each go out.
  ASSERT_TRUE(out.wait_connected(5)) << out.status().error;

  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  const auto first = some_values();
  auto second = std::make_shared<std::vector<site::SignalValue>>(*first);
  // Index of the first analogue signal. The search has no bound and relies on the catalog holding
  // at least one.
  size_t moved = 0;
  while (catalog[moved].kind != site::SignalKind::analogue) ++moved;
  (*second)[moved].number += 1;
  site::UnitEvent c1 = cycle("ac1", 1, 0, "");
  c1.values = first;
  site::UnitEvent c2 = cycle("ac1", 2, 1, "");
  c2.values = second;
  // The order matters: the first cycle gives the snapshot, and the second, compared with it, gives
  // a values message with the one signal that moved.
  out.handle(c1);
  out.handle(c2);
  const site::SignalInfo& a =
      catalog[static_cast<size_t>(site::alarm_indexes().front())];
  site::UnitEvent raised = alarm("ac1", true, a.id, 1, 1.5);
  // The catalog's name and label replace those set by the helper, so the check on "name" below
  // shows the id taking the place of a real signal name.
  raised.alarm_name = a.name;
  raised.alarm_label = a.label;
  out.handle(raised);

  auto topic_count = [](const std::vector<Message>& ms, const std::string& t) {
    size_t n = 0;
    for (const Message& m : ms) n += m.topic == t;
    return n;
  };
  // Waits for one message of each kind without assuming an order between the topics.
  ASSERT_TRUE(live.wait([&](const std::vector<Message>& ms) {
    return topic_count(ms, "velmora/room-1/ac1/snapshot") >= 1 &&
           topic_count(ms, "velmora/room-1/ac1/values") >= 1 &&
           topic_count(ms, "velmora/room-1/ac1/alarm") >= 1;
  }));
  for (const Message& m : live.messages()) {
    // rfind() from position 0 matches only at the start, so this is a prefix test.
    if (m.topic.rfind("velmora/room-1/", 0) != 0) continue;
    SCOPED_TRACE(m.topic);
    EXPECT_TRUE(ascii(m.topic));
    EXPECT_TRUE(ascii(m.payload)) << m.payload.substr(0, 200);
    // Not every payload is JSON: the site's status is a bare word such as "online". Only what
    // begins with a brace is parsed, and the rest gets a null value.
    const Json::Value v = m.payload[0] == '{' ? json(m.payload) : Json::Value();
    if (m.topic == "velmora/room-1/ac1/snapshot") {
      EXPECT_EQ(v["values"].size(), catalog.size());
      EXPECT_EQ(v["points"].size(), catalog.size());
      // Must be the value from the first cycle; the second cycle's value, one higher, belongs in
      // the values message.
      EXPECT_EQ(v["values"][catalog[moved].id], mqtt::signal_json(moved, (*first)[moved]));
    } else if (m.topic == "velmora/room-1/ac1/values") {
      // Comparing the full list of keys shows that the moved signal is there and that no unchanged
      // one came along.
      ASSERT_EQ(v["values"].getMemberNames(), std::vector<std::string>{catalog[moved].id});
      EXPECT_EQ(v["values"][catalog[moved].id], mqtt::signal_json(moved, (*second)[moved]));
    } else if (m.topic == "velmora/room-1/ac1/alarm") {
      EXPECT_EQ(v["name"].asString(), a.id);
      EXPECT_EQ(v["label"].asString(), a.label);
      // The first alarm event of a new output with no journal configured here, so its serial is 1.
      EXPECT_EQ(v["serial"].asUInt64(), 1u);
    }
  }
  out.stop();
}

}  // namespace
