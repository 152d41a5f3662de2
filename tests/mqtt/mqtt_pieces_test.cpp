// The MQTT output's pure pieces: the broker address, topic levels, the configuration from the
// command line, the site file and the environment, and the payloads' fixed forms.
#include <gtest/gtest.h>

#include "tests/mqtt/broker.h"
#include "tests/mqtt/events.h"
#include "tools/common/parse.h"
#include "tools/mqtt/mqtt_config.h"
#include "tools/mqtt/payloads.h"

namespace {

using mqtt::MqttConfig;
using mqtt::MqttOptions;

TEST(MqttUrl, AcceptsHostAndPortAndRefusesTheRest) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"mqtt://broker.example", true, "broker.example", 1883, false},
      {"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false},
      {"mqtts://broker:8884/", true, "broker", 8884, true},
      {"mqtts://broker", true, "broker", 8883, true},
      {"mqtt://[::1]:1885", true, "::1", 1885, false},
      {"tcp://broker:1883", false, "", 0, false},
      {"mqtt://user:secret@broker", false, "", 0, false},
      {"mqtt://broker:0", false, "", 0, false},
      {"mqtt://broker:70000", false, "", 0, false},
      {"mqtt://broker:", false, "", 0, false},
      {"mqtt://broker/topic", false, "", 0, false},
      {"mqtt://", false, "", 0, false},
      {"mqtt://[::1", false, "", 0, false},
      {"mqtt://bro ker", false, "", 0, false},
      {"mqtt://" + std::string(300, 'a'), false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    MqttConfig config;
    std::string error;
    ASSERT_EQ(mqtt::parse_broker_url(c.url, config, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find("secret"), std::string::npos) << "a password is never repeated";
      continue;
    }
    EXPECT_EQ(config.host, c.host);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.tls, c.tls);
  }
}

TEST(MqttTopics, LevelsAndPrefixes) {
  std::string error;
  for (const std::string& ok : std::vector<std::string>{"room-1", "Ünit 3", "a", std::string(64, 'x')})
    EXPECT_TRUE(mqtt::valid_topic_level(ok, error)) << ok << ": " << error;
  for (const std::string& bad : std::vector<std::string>{std::string(), std::string(65, 'x'), std::string("a/b"),
                                std::string("a+"), std::string("#"), std::string("$SYS"),
                                std::string("a\0b", 3), std::string("tab\there"),
                                std::string("\xff\xfe")}) {
    EXPECT_FALSE(mqtt::valid_topic_level(bad, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  for (const std::string& ok : std::vector<std::string>{"velmora", "acme/buildings/velmora"})
    EXPECT_TRUE(mqtt::valid_prefix(ok, error)) << ok << ": " << error;
  for (const std::string& bad : std::vector<std::string>{"", "/velmora", "velmora/", "a//b", "a/+/b", "$share/x",
                                std::string(129, 'p')})
    EXPECT_FALSE(mqtt::valid_prefix(bad, error)) << bad;
}

TEST(MqttConfigBuild, CommandLineSiteFileAndEnvironment) {
  mqtt_test::TempDir dir;
  const std::string password_file = dir.write("password", "s3cret\nignored second line\n");
  const std::string ca = dir.write("ca.crt", "-----BEGIN CERTIFICATE-----\n");
  Json::Value member;
  std::string error;
  ASSERT_TRUE(tools::parse_json(R"({"url":"mqtt://site-broker:1883","user":"gw","prefix":"acme/v",
                                    "password_file":")" + password_file + "\"}",
                                member, error));
  MqttConfig c;
  bool enabled = false;
  std::string warning;

  // Nothing asked: no output.
  ASSERT_TRUE(mqtt::build_mqtt_config({}, Json::Value(), "room-1", false, nullptr, c, enabled,
                                      warning, error));
  EXPECT_FALSE(enabled);

  // The site file alone; its password file wins over the environment.
  ASSERT_TRUE(mqtt::build_mqtt_config({}, member, "room-1", true, "from-env", c, enabled, warning,
                                      error)) << error;
  EXPECT_TRUE(enabled);
  EXPECT_EQ(c.host, "site-broker");
  EXPECT_EQ(c.user, "gw");
  EXPECT_EQ(c.password, "s3cret");
  EXPECT_EQ(c.prefix, "acme/v");
  EXPECT_EQ(c.client_id, "velmora-room-1");
  EXPECT_TRUE(c.allow_control);
  EXPECT_NE(warning.find("unencrypted"), std::string::npos);
  EXPECT_EQ(warning.find("s3cret"), std::string::npos);

  // The command line wins; the password from the environment; TLS with a CA file.
  MqttOptions cli;
  cli.url = "mqtts://127.0.0.1:8884";
  cli.ca = ca;
  cli.prefix = "velmora";
  Json::Value member_env = member;
  member_env.removeMember("password_file");
  ASSERT_TRUE(mqtt::build_mqtt_config(cli, member_env, "room-1", false, "from-env", c, enabled,
                                      warning, error)) << error;
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.port, 8884);
  EXPECT_EQ(c.ca_file, ca);
  EXPECT_EQ(c.password, "from-env");
  EXPECT_EQ(c.prefix, "velmora");
  EXPECT_TRUE(warning.empty());
  EXPECT_EQ(c.document_interval_s, 0);

  // The documents thinned from the site file.
  Json::Value thinned = member_env;
  thinned["document_interval_s"] = 10;
  ASSERT_TRUE(mqtt::build_mqtt_config(cli, thinned, "room-1", false, nullptr, c, enabled,
                                      warning, error)) << error;
  EXPECT_EQ(c.document_interval_s, 10);

  struct Bad {
    std::string what;
    MqttOptions cli;
    std::string member;
    std::string site;
    const char* env;
    std::string error;
  };
  auto with = [](std::string url, std::string ca_file = "", std::string user = "",
                 std::string pw = "", std::string prefix = "") {
    MqttOptions o;
    o.url = url;
    o.ca = ca_file;
    o.user = user;
    o.password_file = pw;
    o.prefix = prefix;
    return o;
  };
  const std::vector<Bad> bad = {
      {"a flag without a broker", with("", "", "gw"), "", "room-1", nullptr, "need a broker"},
      {"a CA for plain MQTT", with("mqtt://b", ca), "", "room-1", nullptr, "mqtts://"},
      {"an unreadable CA", with("mqtts://b", dir.file("none.crt")), "", "room-1", nullptr,
       "cannot read"},
      {"a password without a user", with("mqtt://b"), "", "room-1", "pw", "needs a user name"},
      {"an unreadable password file", with("mqtt://b", "", "gw", dir.file("none")), "", "room-1",
       nullptr, "cannot read the MQTT password file"},
      {"an empty password file", with("mqtt://b", "", "gw", dir.write("empty", "\n")), "",
       "room-1", nullptr, "holds no password"},
      {"a bad prefix", with("mqtt://b", "", "", "", "a/#"), "", "room-1", nullptr, "prefix"},
      {"a site name with a slash", with("mqtt://b"), "", "room/1", nullptr, "site's name"},
      // A fault in the site file's member names its key by its path, as the file's other
      // faults do.
      {"a password in the site file", {}, R"({"url":"mqtt://b","password":"s3cret"})", "room-1",
       nullptr, "mqtt.password: the site file holds no password: name a \"password_file\" or "
                "set VELMORA_MQTT_PASSWORD"},
      {"a misspelt key", {}, R"({"url":"mqtt://b","qos":2})", "room-1", nullptr,
       "mqtt.qos: unknown member (misspelt?)"},
      {"a misspelt document key", {}, R"({"url":"mqtt://b","docment":true})", "room-1",
       nullptr, "mqtt.docment: unknown member (misspelt?)"},
      {"a url that is no text", {}, R"({"url":1883})", "room-1", nullptr,
       "mqtt.url: must be a non-empty text"},
      {"an empty user", {}, R"({"url":"mqtt://b","user":""})", "room-1", nullptr,
       "mqtt.user: must be a non-empty text"},
      {"a CA that is no text", {}, R"({"url":"mqtts://b","ca":true})", "room-1", nullptr,
       "mqtt.ca: must be a non-empty text"},
      {"a password file that is no text", {}, R"({"url":"mqtt://b","password_file":["p"]})",
       "room-1", nullptr, "mqtt.password_file: must be a non-empty text"},
      {"a prefix that is no text", {}, R"({"url":"mqtt://b","prefix":{}})", "room-1", nullptr,
       "mqtt.prefix: must be a non-empty text"},
      {"a document that is no flag", {}, R"({"url":"mqtt://b","document":"yes"})", "room-1",
       nullptr, "mqtt.document: must be true or false"},
      {"a document interval that is text", {}, R"({"url":"mqtt://b","document_interval_s":"10"})",
       "room-1", nullptr, "mqtt.document_interval_s: must be a number"},
      {"a negative document interval", {}, R"({"url":"mqtt://b","document_interval_s":-1})",
       "room-1", nullptr, "mqtt.document_interval_s: -1 is not 0..86400"},
      {"a document interval past a day", {}, R"({"url":"mqtt://b","document_interval_s":86401})",
       "room-1", nullptr, "mqtt.document_interval_s: 86401 is not 0..86400"},
      {"a snapshot interval of 0", {}, R"({"url":"mqtt://b","snapshot_interval_s":0})", "room-1",
       nullptr, "mqtt.snapshot_interval_s: 0 is not 1..86400"},
      {"a snapshot interval that is a flag", {}, R"({"url":"mqtt://b","snapshot_interval_s":true})",
       "room-1", nullptr, "mqtt.snapshot_interval_s: must be a number"},
      {"keys without a broker", {}, R"({"user":"gw"})", "room-1", nullptr,
       "mqtt.url: missing: the other MQTT keys need a broker"},
      // The values checked once the flags have replaced the site's: still named by their key
      // when the site gave them.
      {"a site url of another scheme", {}, R"({"url":"tcp://b"})", "room-1", nullptr,
       "mqtt.url: the MQTT broker address 'tcp://b' must start with mqtt:// or mqtts://"},
      {"a site CA for plain MQTT", {}, R"({"url":"mqtt://b","ca":")" + ca + "\"}", "room-1",
       nullptr, "mqtt.ca: needs an mqtts:// broker address"},
      {"a site CA that cannot be read", {},
       R"({"url":"mqtts://b","ca":")" + dir.file("none.crt") + "\"}", "room-1", nullptr,
       "mqtt.ca: cannot read"},
      {"a site prefix with a wildcard", {}, R"({"url":"mqtt://b","prefix":"a/#"})", "room-1",
       nullptr, "mqtt.prefix: the MQTT prefix: '#' may not hold"},
      {"a site user too long", {}, R"({"url":"mqtt://b","user":")" + std::string(257, 'u') + "\"}",
       "room-1", nullptr, "mqtt.user: the MQTT user name must be at most 256 bytes"},
      {"a site password file that cannot be read", {},
       R"({"url":"mqtt://b","user":"gw","password_file":")" + dir.file("none") + "\"}",
       "room-1", nullptr, "mqtt.password_file: cannot read the MQTT password file"},
      {"a member that is no object", {}, R"("mqtt://b")", "room-1", nullptr,
       "mqtt: must be an object"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    Json::Value m;
    if (!b.member.empty()) {
      ASSERT_TRUE(tools::parse_json(b.member, m, error));
    }
    error.clear();
    EXPECT_FALSE(mqtt::build_mqtt_config(b.cli, m, b.site, false, b.env, c, enabled, warning,
                                         error));
    EXPECT_NE(error.find(b.error), std::string::npos) << error;
    // A fault of a flag is the flag's, whatever the site file holds.
    EXPECT_EQ(mqtt::names_site_key(error),
              b.error.rfind("mqtt.", 0) == 0 || b.error.rfind("mqtt:", 0) == 0)
        << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << "a password is never repeated";
  }

  // A flag replaces the site's value, a faulty one included.
  Json::Value faulty;
  ASSERT_TRUE(tools::parse_json(R"({"url":"tcp://b","prefix":"a/#","user":"gw"})", faulty, error));
  ASSERT_TRUE(mqtt::build_mqtt_config(with("mqtt://b", "", "", "", "p"), faulty, "room-1", false,
                                      nullptr, c, enabled, warning, error))
      << error;
  EXPECT_EQ(c.host, "b");
  EXPECT_EQ(c.prefix, "p");
  EXPECT_EQ(c.user, "gw");
}

TEST(MqttConfigBuild, FlagsAreTakenAndThePasswordFlagIsRefused) {
  MqttOptions o;
  std::string error;
  EXPECT_TRUE(mqtt::take_mqtt_flag("--mqtt", "mqtt://b", o, error));
  EXPECT_TRUE(mqtt::take_mqtt_flag("--mqtt-user", "gw", o, error));
  EXPECT_TRUE(mqtt::take_mqtt_flag("--mqtt-prefix", "p", o, error));
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(o.url, "mqtt://b");
  EXPECT_EQ(o.user, "gw");
  EXPECT_FALSE(mqtt::take_mqtt_flag("--cycles", "3", o, error));
  EXPECT_TRUE(mqtt::take_mqtt_flag("--mqtt-ca", "", o, error));
  EXPECT_NE(error.find("needs a value"), std::string::npos);
  error.clear();
  EXPECT_TRUE(mqtt::take_mqtt_flag("--mqtt-password", "s3cret", o, error));
  EXPECT_NE(error.find("process list"), std::string::npos);
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

TEST(MqttPayloads, TimesAndStateHaveTheirFixedForms) {
  EXPECT_EQ(mqtt::iso_time(mqtt_test::at(0.25)), "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(mqtt::iso_time(site::WallClock::time_point(std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999Z");
  mqtt::UnitState s;
  EXPECT_EQ(mqtt::state_json(s),
            R"({"active_alarms":0,"alarm_events_dropped":0,"cycles_broken":0,)"
            R"("cycles_completed":0,"history":"storing","last_cycle":null,"online":false})");
  s.history_failed = true;
  s.history_reason = "cannot append: No space left on device";
  const std::string failed = mqtt::state_json(s);
  EXPECT_NE(failed.find(R"("history":"failed","history_error":"cannot append: No space left)"),
            std::string::npos)
      << failed;
}

TEST(MqttPayloads, AnAlarmEventNamesItsPointAndLabelBesideTodaysMembers) {
  site::UnitEvent e;
  e.kind = site::UnitEvent::Kind::alarm;
  e.raised = true;
  e.alarm_name = "烟雾告警";
  e.alarm_id = "indoor.smoke";
  e.alarm_label = "Smoke";
  e.seq = 7;
  e.time = mqtt_test::at(0);
  EXPECT_EQ(mqtt::alarm_json(e),
            R"({"event":"raised","id":"indoor.smoke","label":"Smoke","name":"烟雾告警",)"
            R"("point":"indoor.smoke","seq":7,"time":"2024-05-01T12:00:00.000Z"})");
}

}  // namespace
