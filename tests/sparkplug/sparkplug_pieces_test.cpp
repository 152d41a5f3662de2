// The Sparkplug B form's pure pieces: what a host's command bytes are read as, the primary
// host's state, the site file's and the command line's choice of form, and the data by
// exception.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/mqtt/mqtt_config.h"
#include "tools/site/signal_catalog.h"
#include "tools/sparkplug/sparkplug_b.pb.h"
#include "tools/sparkplug/sparkplug_commands.h"
#include "tools/sparkplug/sparkplug_payloads.h"

namespace {

using Payload = velmora::sparkplug::Payload;

// The result is a position in site::signal_catalog(), the same number that point_alias() takes;
// the data test checks that it is not negative before indexing with it.
int index_of(const char* id) { return site::find_signal(id); }

// A DCMD with one metric: named, or by alias when `name` is null.
std::string one_write(const char* name, uint64_t alias, void (*set)(Payload::Metric&)) {
  Payload p;
  Payload::Metric* m = p.add_metrics();
  if (name != nullptr) m->set_name(name);
  else m->set_alias(alias);
  set(*m);
  // The string is a byte buffer that may hold zeros, so the tests pass data() together with size()
  // and never rely on a terminator.
  std::string out;
  p.SerializeToString(&out);
  return out;
}

// Every case is one metric read for slot 2. A refused write does not make read_device_command
// fail: it returns true with one entry whose `ok` is false and whose `error` says why.
TEST(SparkplugCommands, WritesAreReadThroughTheOneVocabulary) {
  // Built for slot 2, the slot the loop passes to read_device_command. Adding kSlotAliases moves
  // the alias to the same point one slot further, which has to be refused as no point of this
  // unit.
  const uint64_t temp_alias = sparkplug::point_alias(2, static_cast<size_t>(index_of("unit.return_air_temp_setpoint")));
  struct Case {
    const char* what;
    std::string payload;
    const char* label;   // the command's label, or nullptr when refused
    const char* error;   // a part of the refusal
  };
  // The number cases pin the rule of one decimal. 24.1 as a float is really about 24.10000038, so
  // a reader that widened it to double and counted decimals would refuse it; it has to be read as
  // 24.1. 45.5 is exact in binary and needs no such care. 24.55 is refused, not rounded, and -1
  // gets the same refusal text.
  const std::vector<Case> cases = {
      {"a double set-point by name",
       one_write("unit.return_air_temp_setpoint", 0, [](Payload::Metric& m) { m.set_double_value(27); }),
       "return-temp 27", nullptr},
      {"a float with one decimal",
       one_write("unit.return_air_humidity_setpoint", 0, [](Payload::Metric& m) { m.set_float_value(45.5f); }),
       "return-humidity 45.5", nullptr},
      {"a float that is 24.1 only as text",
       one_write("unit.return_air_temp_setpoint", 0, [](Payload::Metric& m) { m.set_float_value(24.1f); }),
       "return-temp 24.1", nullptr},
      {"by alias in the unit's slot", one_write(nullptr, temp_alias, [](Payload::Metric& m) { m.set_double_value(22.5); }),
       "return-temp 22.5", nullptr},
      {"a decimal text", one_write("unit.return_air_temp_setpoint", 0, [](Payload::Metric& m) { m.set_string_value("23.5"); }),
       "return-temp 23.5", nullptr},
      {"power off", one_write("unit.power_command", 0, [](Payload::Metric& m) { m.set_boolean_value(false); }),
       "off", nullptr},
      {"power on as its text", one_write("unit.power_command", 0, [](Payload::Metric& m) { m.set_string_value("开机"); }),
       "on", nullptr},
      {"two decimals", one_write("unit.return_air_temp_setpoint", 0, [](Payload::Metric& m) { m.set_double_value(24.55); }),
       nullptr, "at most one decimal"},
      {"negative", one_write("unit.return_air_temp_setpoint", 0, [](Payload::Metric& m) { m.set_double_value(-1); }),
       nullptr, "at most one decimal"},
      {"a read-only point", one_write("indoor.return_air_temp_avg", 0, [](Payload::Metric& m) { m.set_double_value(20); }),
       nullptr, "cannot be written"},
      {"a document name, not an id", one_write("机组回风温度", 0, [](Payload::Metric& m) { m.set_double_value(20); }),
       nullptr, "no point"},
      {"another unit's alias", one_write(nullptr, temp_alias + sparkplug::kSlotAliases, [](Payload::Metric& m) { m.set_double_value(20); }),
       nullptr, "no point"},
      {"power as a number 2", one_write("unit.power_command", 0, [](Payload::Metric& m) { m.set_int_value(2); }),
       nullptr, "true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<sparkplug::DeviceWrite> writes;
    std::string error;
    // ASSERT, not EXPECT, here and on the size, because writes[0] is read right after and would be
    // out of range on an empty vector.
    ASSERT_TRUE(sparkplug::read_device_command(c.payload.data(), c.payload.size(), 2, writes, error)) << error;
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].ok, c.label != nullptr) << writes[0].error;
    if (c.label != nullptr) {
      EXPECT_EQ(writes[0].command.label, c.label);
      // An accepted command, "off" included, must also be marked as one that writes.
      EXPECT_TRUE(writes[0].command.writes);
    } else {
      EXPECT_NE(writes[0].error.find(c.error), std::string::npos) << writes[0].error;
    }
  }
}

// Here the whole payload is refused: read_device_command returns false and fills `error`, unlike a
// single bad write, which is reported in its own entry. The same bytes then go to
// read_node_command, to show which refusals the two share.
TEST(SparkplugCommands, BytesThatAreNoCommandAreRefusedWithAReason) {
  std::string many;
  {
    Payload p;
    // Nine metrics are more than a device command may hold. The names are valid and no value is
    // set, yet the refusal has to be about their number.
    for (int i = 0; i < 9; ++i) p.add_metrics()->set_name("unit.power_command");
    p.SerializeToString(&many);
  }
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
    bool node_refuses;  // an NCMD of these bytes is refused too
  };
  // The first case is one byte over the limit, and its error must name the bound, not the bad
  // content. The next two end before the field they open is complete. The last is well formed, so
  // as a node command it is accepted; it just asks for nothing.
  const std::vector<Case> cases = {
      {"over the bound", std::string(sparkplug::kMaxCommandBytes + 1, '\0'), "over the bound", true},
      {"a truncated field", std::string("\x12\x40\x0a", 3), "not a Sparkplug B payload", true},
      {"a short fixed32", std::string("\x0d\x01\x02", 3), "not a Sparkplug B payload", true},
      {"too many writes at once", many, "writes at once", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<sparkplug::DeviceWrite> writes;
    std::string error;
    EXPECT_FALSE(sparkplug::read_device_command(c.bytes.data(), c.bytes.size(), 1, writes, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Starts as true so that the check below proves the reader clears it, also when it refuses the
    // bytes. A flag left standing would ask for births on a broken command.
    bool rebirth = true;
    EXPECT_EQ(sparkplug::read_node_command(c.bytes.data(), c.bytes.size(), rebirth, error),
              !c.node_refuses);
    EXPECT_FALSE(rebirth);
  }
}

// A node command that names something else is still read without error; it only leaves `rebirth`
// false. So an unknown control and a known alias other than kAliasRebirth are both harmless here.
TEST(SparkplugCommands, OnlyATrueRebirthAsksForBirths) {
  struct Case {
    const char* name;
    uint64_t alias;
    bool value;
    bool rebirth;
  };
  // The rebirth metric counts by name or by alias alone, and only with the value true: the same
  // name with false asks for nothing.
  for (const Case& c : {Case{"Node Control/Rebirth", 0, true, true}, Case{"Node Control/Rebirth", 0, false, false},
                        Case{nullptr, sparkplug::kAliasRebirth, true, true},
                        Case{"Node Control/Reboot", 0, true, false},
                        Case{nullptr, sparkplug::kAliasCycles, true, false}}) {
    SCOPED_TRACE(std::string(c.name ? c.name : "alias ") + std::to_string(c.alias) + (c.value ? " true" : " false"));
    Payload p;
    Payload::Metric* m = p.add_metrics();
    if (c.name) m->set_name(c.name);
    else m->set_alias(c.alias);
    m->set_boolean_value(c.value);
    std::string bytes;
    p.SerializeToString(&bytes);
    // Starts as the opposite of what is expected, so a reader that never sets it fails in every
    // case.
    bool rebirth = !c.rebirth;
    std::string error;
    ASSERT_TRUE(sparkplug::read_node_command(bytes.data(), bytes.size(), rebirth, error)) << error;
    EXPECT_EQ(rebirth, c.rebirth);
  }
}

// `online` must be a real boolean, so the text "yes" is refused, while a missing timestamp is
// accepted and reads as 0.
TEST(SparkplugCommands, ThePrimaryHostsState) {
  struct Case {
    std::string text;
    bool ok;
    bool online;
    long long timestamp;
  };
  // 1700000000000 does not fit in 32 bits, so the first case also shows that the timestamp is kept
  // in a wider type. The last text is one byte over kMaxStateBytes.
  const std::vector<Case> cases = {
      {R"({"online":true,"timestamp":1700000000000})", true, true, 1700000000000},
      {R"({"online":false,"timestamp":5})", true, false, 5},
      {R"({"online":true})", true, true, 0},
      {R"({"online":"yes"})", false, false, 0},
      {"ONLINE", false, false, 0},
      {std::string(sparkplug::kMaxStateBytes + 1, ' '), false, false, 0},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the oversized case does not flood the failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    sparkplug::HostState s;
    std::string error;
    EXPECT_EQ(sparkplug::read_host_state(c.text.data(), c.text.size(), s, error), c.ok) << error;
    // A refused text promises nothing about the contents of `s`, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(s.online, c.online);
    EXPECT_EQ(s.timestamp, c.timestamp);
  }
}

// Each case feeds the site file's mqtt member and the --sparkplug flag to build_mqtt_config and
// looks at the outcome. With neither asking for Sparkplug the form is "json".
TEST(SparkplugForm, TheSiteFileAndTheFlagChooseIt) {
  struct Case {
    const char* member;
    const char* flag;
    bool ok;
    const char* form;   // or, refused, a part of the one line said
    const char* group;
    const char* node;
  };
  // The flag alone turns the form to "sparkplug" and gives the group, and it wins over the file:
  // group "g1" with flag "g2" ends as "g2". The file's edge_node is kept, and it is accepted
  // without a `form` key because the flag has already chosen the form. Without the flag, a `group`
  // in a file that does not ask for Sparkplug is an error.
  const std::vector<Case> cases = {
      {R"({"url":"mqtt://127.0.0.1"})", "", true, "json", "", ""},
      {R"({"url":"mqtt://127.0.0.1"})", "plant", true, "sparkplug", "plant", ""},
      {R"({"url":"mqtt://127.0.0.1","form":"sparkplug","group":"g1","edge_node":"gw-7"})", "", true,
       "sparkplug", "g1", "gw-7"},
      {R"({"url":"mqtt://127.0.0.1","form":"sparkplug","group":"g1"})", "g2", true, "sparkplug", "g2", ""},
      {R"({"url":"mqtt://127.0.0.1","edge_node":"gw-7"})", "g2", true, "sparkplug", "g2", "gw-7"},
      // Each fault of the site's keys named by its path, as the site file's other faults are.
      {R"({"url":"mqtt://127.0.0.1","form":"sparkplug"})", "", false,
       "mqtt.group: missing: the Sparkplug B form needs its group", "", ""},
      {R"({"url":"mqtt://127.0.0.1","form":"xml"})", "", false,
       R"(mqtt.form: must be "json" or "sparkplug")", "", ""},
      {R"({"url":"mqtt://127.0.0.1","group":"g1"})", "", false,
       "mqtt.group: only the Sparkplug B form takes it", "", ""},
      {R"({"url":"mqtt://127.0.0.1","form":"json","primary_host":"scada"})", "", false,
       "mqtt.primary_host: only the Sparkplug B form takes it", "", ""},
      {R"({"url":"mqtt://127.0.0.1","form":"sparkplug","group":"a/b"})", "", false,
       "mqtt.group: 'a/b' may not hold '/'", "", ""},
      {R"({"url":"mqtt://127.0.0.1","form":"sparkplug","group":7})", "", false,
       "mqtt.group: must be a non-empty text", "", ""},
      {R"({"url":"mqtt://127.0.0.1","form":"sparkplug","group":"g","edge_node":"$gw"})", "", false,
       "mqtt.edge_node: '$gw' may not start with '$'", "", ""},
      {R"({"url":"mqtt://127.0.0.1","form":"sparkplug","group":"g","primary_host":"#"})", "", false,
       "mqtt.primary_host: '#' may not hold", "", ""},
      {R"({"url":"mqtt://127.0.0.1","form":"sparkplug","group":"g","document":true})", "", false,
       "mqtt.document: the document is a topic of the JSON form", "", ""},
      {R"({"url":"mqtt://127.0.0.1","from":"sparkplug"})", "", false,
       "mqtt.from: unknown member (misspelt?)", "", ""},
      {R"({"url":"mqtt://127.0.0.1"})", "a+b", false, "--sparkplug GROUP: the group 'a+b'", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " --sparkplug " + c.flag);
    Json::Value member;
    Json::Reader().parse(c.member, member);
    mqtt::MqttOptions options;
    // An empty text stands for a flag that was not given.
    options.sparkplug = c.flag;
    // Fresh for each case, so no setting of an earlier case can carry over.
    mqtt::MqttConfig config;
    bool enabled = false;
    std::string warning, error;
    const bool ok = mqtt::build_mqtt_config(options, member, "room-1", false, nullptr, config,
                                            enabled, warning, error);
    EXPECT_EQ(ok, c.ok) << error;
    if (!ok) {
      // rfind from position 0 matches only at the start, so the error has to begin with the key's
      // path, or with the flag's name when the flag is at fault. Text after the expected part is
      // free to change.
      EXPECT_EQ(error.rfind(c.form, 0), 0u) << error;
      continue;
    }
    EXPECT_EQ(config.form, c.form);
    EXPECT_EQ(config.sparkplug_group, c.group);
    EXPECT_EQ(config.edge_node, c.node);
  }
}

// Data by exception: only the points whose value reads differently, by alias, none when nothing
// changed; a birth has every point.
TEST(SparkplugPayloads, DataCarriesWhatChangedOnly) {
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  // Both vectors are indexed by catalog position and start out equal, so the one point set below
  // is the only possible difference.
  std::vector<site::SignalValue> before(catalog.size()), now(catalog.size());
  const int temp = index_of("indoor.return_air_temp_avg");
  // Stops here on an unknown id, as the casts below would turn a negative index into a huge one.
  ASSERT_GE(temp, 0);
  before[static_cast<size_t>(temp)].number = 24.41;
  now[static_cast<size_t>(temp)].number = 24.44;  // the same at the point's precision
  const auto time = site::WallClock::now();
  // 24.41 and 24.44 both read 24.4 at one decimal. With nothing to tell, the result is an empty
  // string, not a payload without metrics.
  EXPECT_TRUE(sparkplug::device_data(1, before, now, nullptr, time, 7).empty());
  // 24.5 reads differently from the 24.4 of `before`, so exactly this point is reported.
  now[static_cast<size_t>(temp)].number = 24.5;
  const std::string data = sparkplug::device_data(1, before, now, nullptr, time, 7);
  Payload p;
  ASSERT_TRUE(p.ParseFromString(data));
  // The sequence number is the caller's: the 7 passed in comes back unchanged.
  EXPECT_EQ(p.seq(), 7u);
  ASSERT_EQ(p.metrics_size(), 1);
  // Without a name or a datatype the alias is all that identifies the point, so a host can read
  // this message only after the birth that tied the alias to a name. It must therefore equal
  // point_alias() for the same slot and position.
  EXPECT_FALSE(p.metrics(0).has_name());
  EXPECT_FALSE(p.metrics(0).has_datatype());
  EXPECT_EQ(p.metrics(0).alias(), sparkplug::point_alias(1, static_cast<size_t>(temp)));
  EXPECT_DOUBLE_EQ(p.metrics(0).double_value(), 24.5);
  // The same `time` went into device_data, so the comparison can be exact.
  EXPECT_EQ(p.metrics(0).timestamp(), sparkplug::millis(time));

  Payload birth;
  ASSERT_TRUE(birth.ParseFromString(sparkplug::device_birth(1, now, "", time, 0)));
  // A birth does not compare with earlier values: the points never set in `now` count too. Two
  // metrics come on top of the points, so a change to what a birth adds has to change this number.
  EXPECT_EQ(static_cast<size_t>(birth.metrics_size()), catalog.size() + 2);
}

}  // namespace
