// Control over MQTT: commands on {p}/{site}/{unit}/control/set reach the site's gate only when
// control is allowed, and every command is answered on control/result.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <thread>

#include <json/json.h>

#include "tests/mqtt/broker.h"
#include "tests/mqtt/events.h"
#include "tools/common/parse.h"
#include "tools/mqtt/mqtt_output.h"

namespace {

using namespace mqtt_test;

Json::Value json(const std::string& text) {
  Json::Value v;
  std::string error;
  EXPECT_TRUE(tools::parse_json(text, v, error)) << error << ": " << text;
  return v;
}

// The client id is also what the tests search for in the broker's log. A broker drops the older
// connection when a second client arrives with the same id, so two outputs made from this
// configuration must not be connected at once.
mqtt::MqttConfig quiet_config(const Broker& broker, bool allow) {
  mqtt::MqttConfig c;
  c.host = "127.0.0.1";
  c.port = broker.port();
  c.client_id = "velmora-control-test";
  c.allow_control = allow;
  c.log = [](const std::string&) {};
  return c;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The broker keeps a reference to dir, so dir is declared first and destroyed last. Each test gets
// a new fixture, hence a broker with no retained messages and a gate that has seen nothing.
class MqttControlTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a broker that is not there.
  void SetUp() override { ASSERT_TRUE(broker.start()) << broker.log(); }
  TempDir dir;
  Broker broker{dir};
  FakeGate gate;
};

TEST_F(MqttControlTest, CommandsReachTheGateAndAreAnsweredWithTheStatusWord) {
  site::ControlOutcome confirmed;
  confirmed.accepted = confirmed.answered = confirmed.confirmed = true;
  confirmed.status = 0;
  gate.answer_with(confirmed);
  mqtt::MqttOutput out(quiet_config(broker, true), site_of("room-1", {"ac1", "ac2"}), &gate);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(5));
  // The + matches exactly one topic level, so this one subscriber hears the answers of ac1 and ac2
  // and also the probes sent under the made-up unit "probe".
  Subscriber results(dir, broker, "velmora/room-1/+/control/result");
  ASSERT_TRUE(results.ready("velmora/room-1/probe/control/result"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Being connected is not enough: the broker drops a command that is not retained when no
  // subscription matches it yet, so the test waits up to 5 s for control_ready as well.
  while (!out.status().control_ready && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(out.status().control_ready);

  struct Case {
    std::string unit;
    std::string command;
    int code;                   // 0: nothing reaches the gate
    std::vector<uint8_t> input;
    std::string label;
    std::string error;          // part of the answer's reason when refused
  };
  // The first five cases reach the gate, the other ten are refused. Values come both as a number
  // (24.5) and as a string ("55"), and the signal case names SetValue first while the expected
  // input and label start with signal_id, which pins the order the gate receives.
  const std::vector<Case> cases = {
      {"ac1", R"({"command":"return-temp","value":24.5,"id":"c1"})", 310,
       bytes(R"({"signal_id":"150800310010","SetValue":"24.5"})"), "return-temp 24.5", ""},
      // A whole set-point goes the same way as one with a decimal.
      {"ac2", R"({"command":"return-humidity","value":"55"})", 310,
       bytes(R"({"signal_id":"150800340010","SetValue":"55"})"), "return-humidity 55", ""},
      {"ac1", R"({"command":"on"})", 100, {}, "on", ""},
      {"ac1", R"({"command":"off"})", 102, {}, "off", ""},
      {"ac1", R"({"command":"signal","value":{"SetValue":"21.5","signal_id":"150800340010"}})",
       310, bytes(R"({"signal_id":"150800340010","SetValue":"21.5"})"),
       R"(signal {"signal_id":"150800340010","SetValue":"21.5"})", ""},
      {"ac1", "not json", 0, {}, "", "not JSON"},
      {"ac1", R"({"command":"fly"})", 0, {}, "", "unknown command 'fly'"},
      {"ac1", R"({"command":"return-temp","value":7000})", 0, {}, "", "0..6553.5"},
      {"ac1", R"({"command":"return-temp","value":24.55})", 0, {}, "", "at most one decimal"},
      {"ac1", R"({"command":"on","value":1})", 0, {}, "", "takes no value"},
      {"ac1", R"({"command":"on","unit":"ac2"})", 0, {}, "", "unknown member"},
      {"ac1", R"({"command":"on","command":"off"})", 0, {}, "", "not JSON"},
      {"ac1", R"({"command":"signal","value":{"signal_id":"15x"}})", 0, {}, "", "signal takes"},
      // SetValue is read as strictly as a return-temp value: nothing after the number.
      {"ac1", R"({"command":"signal","value":{"signal_id":"150800310010","SetValue":"24.5abc"}})",
       0, {}, "", "\"SetValue\" takes a value 0..6553.5"},
      {"ac1", "{\"command\":\"on\",\"id\":\"" + std::string(2000, 'x') + "\"}", 0, {}, "",
       "larger than 1024 bytes"},
  };
  // Counts the accepted cases so far and is compared with everything the gate has seen. It reaches
  // 5 after the signal case and must stay there, so a refused command that slipped through would
  // show at once.
  size_t gate_calls = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.command.substr(0, 80));
    const std::string result_topic = "velmora/room-1/" + c.unit + "/control/result";
    // Messages are kept in order of arrival, so the count before publishing is the index of the
    // next answer: with 3 messages present, the answer is messages()[3].
    const size_t before = results.messages().size();
    ASSERT_TRUE(publish(broker, "velmora/room-1/" + c.unit + "/control/set", c.command));
    ASSERT_TRUE(results.wait([&](const std::vector<Message>& ms) { return ms.size() > before; }));
    const Message answer = results.messages()[before];
    EXPECT_EQ(answer.topic, result_topic);
    const Json::Value v = json(answer.payload);
    if (c.code != 0) {
      ASSERT_EQ(gate.seen().size(), ++gate_calls);
      const site::ControlCommand got = gate.seen().back();
      EXPECT_EQ(got.unit, c.unit);
      EXPECT_EQ(got.code, c.code);
      EXPECT_EQ(got.input, c.input);
      EXPECT_EQ(got.label, c.label);
      EXPECT_EQ(v["command"], c.label);
      EXPECT_EQ(v["status"], 0);
      EXPECT_EQ(v["confirmed"], true);
      // Among the accepted cases only the first sends an id.
      if (i == 0) {
        EXPECT_EQ(v["id"], "c1");
      }
    } else {
      EXPECT_EQ(gate.seen().size(), gate_calls) << "a malformed command reaches nothing";
      EXPECT_NE(v["error"].asString().find(c.error), std::string::npos) << v["error"];
      // A member that is absent reads as null on a const Json::Value, so this holds whether status
      // is left out or sent as null.
      EXPECT_TRUE(v["status"].isNull());
    }
  }

  // A command the site refuses, one the unit does not confirm, and a retained one.
  gate.refuse(true);
  // The gate still records the command it refuses here, which is why the retained check further
  // down takes a new count instead of going on with gate_calls.
  size_t before = results.messages().size();
  ASSERT_TRUE(publish(broker, "velmora/room-1/ac1/control/set", R"({"command":"on"})"));
  ASSERT_TRUE(results.wait([&](const std::vector<Message>& ms) { return ms.size() > before; }));
  EXPECT_EQ(json(results.messages()[before].payload)["error"], "the site is stopping");
  gate.refuse(false);
  // Starts from the confirmed outcome, so accepted and answered stay true: the unit replied, but
  // with another value than the one written.
  site::ControlOutcome echoed = confirmed;
  echoed.confirmed = false;
  echoed.status = 3;
  echoed.reason = "the unit echoed 250 for 245";
  gate.answer_with(echoed);
  before = results.messages().size();
  ASSERT_TRUE(publish(broker, "velmora/room-1/ac1/control/set",
                      R"({"command":"return-temp","value":24.5})"));
  ASSERT_TRUE(results.wait([&](const std::vector<Message>& ms) { return ms.size() > before; }));
  const Json::Value differs = json(results.messages()[before].payload);
  EXPECT_EQ(differs["status"], 3);
  EXPECT_EQ(differs["confirmed"], false);
  EXPECT_EQ(differs["reason"], "the unit echoed 250 for 245");
  // A retained command would run again at every connection: the broker replays it flagged
  // retained to a new subscription, and it is refused.
  out.stop();
  // Published while no gateway is connected, so the next one can only get it as the broker's
  // replay to a new subscription, not as a live delivery.
  ASSERT_TRUE(publish(broker, "velmora/room-1/ac1/control/set", R"({"command":"off"})", true));
  const size_t calls = gate.seen().size();
  before = results.messages().size();
  mqtt::MqttOutput again(quiet_config(broker, true), site_of("room-1", {"ac1", "ac2"}), &gate);
  ASSERT_TRUE(again.start(error)) << error;
  ASSERT_TRUE(results.wait([&](const std::vector<Message>& ms) { return ms.size() > before; }));
  EXPECT_NE(json(results.messages()[before].payload)["error"].asString().find("retained"),
            std::string::npos);
  EXPECT_EQ(gate.seen().size(), calls);
  publish(broker, "velmora/room-1/ac1/control/set", "", true);  // clears the retained command
  // The broker logs a subscription as client id, QoS and topic. Finding the line here shows that
  // the search text fits the log, which the next test relies on when it expects no such line.
  EXPECT_NE(broker.log().find("velmora-control-test 1 velmora/room-1/ac1/control/set"),
            std::string::npos);
}

TEST_F(MqttControlTest, WithoutAllowControlNothingIsSubscribed) {
  mqtt::MqttOutput out(quiet_config(broker, false), site_of("room-1", {"ac1"}), &gate);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(5));
  Subscriber results(dir, broker, "velmora/room-1/ac1/control/result");
  ASSERT_TRUE(results.ready("velmora/room-1/ac1/control/result"));
  // ready() sends its probes on the result topic itself, so they are among the messages; only
  // growth beyond this count would be an answer.
  const size_t probes = results.messages().size();
  ASSERT_TRUE(publish(broker, "velmora/room-1/ac1/control/set", R"({"command":"off"})"));
  // There is no event to wait for when nothing should happen, so the command gets a fixed time in
  // which a wrong answer could arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(gate.seen().empty());
  EXPECT_EQ(results.messages().size(), probes) << "nothing answers";
  EXPECT_FALSE(out.status().control_ready);
  // The broker's own log of subscriptions names no subscription of the gateway.
  const std::string log = broker.log();
  // The client id must be in the log first; otherwise the two absence checks below would also pass
  // on an empty log.
  EXPECT_NE(log.find("velmora-control-test"), std::string::npos) << log;
  EXPECT_EQ(log.find("velmora-control-test 1 "), std::string::npos) << log;
  EXPECT_EQ(log.find("control/set"), std::string::npos) << log;
}

// mosquitto_pub with MQTT 5 properties: each pair a property name and its value.
bool publish_v5(const Broker& broker, const std::string& topic, const std::string& payload,
                const std::vector<std::pair<std::string, std::string>>& properties, bool retain) {
  // With QoS 1 mosquitto_pub waits for the broker's acknowledgement, so true means that the broker
  // took the message, not that the gateway has handled it.
  std::vector<std::string> argv = {"mosquitto_pub"};
  for (const std::string& a : broker.client_args()) argv.push_back(a);
  argv.insert(argv.end(), {"-V", "5", "-q", "1", "-t", topic, "-m", payload});
  for (const auto& p : properties) argv.insert(argv.end(), {"-D", "publish", p.first, p.second});
  if (retain) argv.push_back("-r");
  return run(argv).exit_code == 0;
}

// A negative argument gives a time in the past: utc_in(-60) is a minute ago. The text has whole
// seconds only, 20 characters plus the terminating NUL, so callers keep well away from the
// present.
std::string utc_in(int seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// What MQTT 5 adds, and what MQTT 3.1.1 gives up: a retained command published while the
// gateway is connected is told apart only with MQTT 5 (the 3.1.1 broker clears the flag on live
// delivery); an "expires" time in the past is refused with either; answers go to the command's
// response topic with its correlation data.
TEST_F(MqttControlTest, RetainedAndExpiredCommandsAreRefusedAndAnswersFollowTheResponseTopic) {
  site::ControlOutcome confirmed;
  confirmed.accepted = confirmed.answered = confirmed.confirmed = true;
  confirmed.status = 0;
  gate.answer_with(confirmed);
  // 4 is the protocol level by which MQTT 3.1.1 names itself. Both passes share the gate and the
  // broker, so the gate's calls are compared with counts taken within the pass.
  for (const int protocol : {5, 4}) {
    SCOPED_TRACE(protocol == 5 ? "MQTT 5" : "MQTT 3.1.1");
    mqtt::MqttConfig c = quiet_config(broker, true);
    c.protocol = protocol;
    c.client_id += std::to_string(protocol);
    mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), &gate);
    std::string error;
    ASSERT_TRUE(out.start(error)) << error;
    ASSERT_TRUE(out.wait_connected(5));
    Subscriber results(dir, broker, "velmora/room-1/ac1/control/result");
    ASSERT_TRUE(results.ready("velmora/room-1/ac1/control/result"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!out.status().control_ready && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(out.status().control_ready);
    // Publishes a command and returns the first new message that is not a late probe, or a null
    // value if none came. It uses EXPECT because gtest's fatal assertions cannot be used in a
    // function that returns a value.
    auto answer_to = [&](const std::string& payload, bool retain) {
      const size_t before = results.messages().size();
      EXPECT_TRUE(publish_v5(broker, "velmora/room-1/ac1/control/set", payload, {}, retain));
      EXPECT_TRUE(results.wait([&](const std::vector<Message>& ms) {
        for (size_t i = before; i < ms.size(); ++i)
          if (ms[i].payload != "probe") return true;
        return false;
      }));
      for (size_t i = before; i < results.messages().size(); ++i)
        if (results.messages()[i].payload != "probe") return json(results.messages()[i].payload);
      return Json::Value();
    };
    const size_t calls = gate.seen().size();
    const Json::Value live_retained = answer_to(R"({"command":"off","id":"r"})", true);
    // Waiting for this refusal also keeps it from being taken for the answer to the next command.
    answer_to("", true);  // the broker forgets it (and the gateway refuses the empty command)
    if (protocol == 5) {
      EXPECT_NE(live_retained["error"].asString().find("retained"), std::string::npos)
          << live_retained;
      EXPECT_EQ(live_retained["id"], "r") << "a refused command is answered under its id";
      EXPECT_EQ(gate.seen().size(), calls) << "nothing written";
    } else {
      EXPECT_EQ(live_retained["confirmed"], true) << "3.1.1 cannot tell: " << live_retained;
      // Exactly one more call: the retained command ran, and the empty one that cleared it did not
      // reach the gate.
      EXPECT_EQ(gate.seen().size(), calls + 1);
    }
    // Taken again because the gate has seen one command more in the 3.1.1 pass than in the MQTT 5
    // pass.
    const size_t before_expiry = gate.seen().size();
    const Json::Value expired =
        answer_to(R"({"command":"on","expires":")" + utc_in(-60) + R"("})", false);
    EXPECT_NE(expired["error"].asString().find("expired"), std::string::npos) << expired;
    EXPECT_EQ(gate.seen().size(), before_expiry);
    const Json::Value timely =
        answer_to(R"({"command":"on","id":"t","expires":")" + utc_in(600) + R"("})", false);
    EXPECT_EQ(timely["confirmed"], true) << timely;
    EXPECT_EQ(timely["id"], "t");
    ASSERT_EQ(gate.seen().size(), before_expiry + 1);
    EXPECT_EQ(gate.seen().back().code, 100);
    // Response topic and correlation data are MQTT 5 properties, so the 3.1.1 pass ends here.
    if (protocol != 5) continue;

    // Request and response: the answer on the topic the command names, its correlation data
    // with it, as an MQTT 5 client of the tests' own sees them.
    const std::string reply_topic = "ops/replies/r17";
    // Written by the waiter thread and read only after join(), so it needs no lock.
    std::string seen;
    std::thread waiter([&] {
      std::vector<std::string> argv = {"mosquitto_sub"};
      for (const std::string& a : broker.client_args()) argv.push_back(a);
      // The subscriber ends after one message (-C 1) or after 10 s (-W 10), before run's own limit
      // of 15 s would kill it. The format prints correlation data, a bar and the payload, as in
      // job-4711|{...}.
      argv.insert(argv.end(), {"-V", "5", "-i", "reply-reader", "-t", reply_topic, "-C", "1",
                               "-W", "10", "-F", "%D|%p"});
      seen = run(argv, 15).output;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The answer is not retained, so the command must wait until the log shows the reader's
    // subscription. The 0 is its QoS, as no -q is given.
    while (broker.log().find("reply-reader 0 " + reply_topic) == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(publish_v5(broker, "velmora/room-1/ac1/control/set", R"({"command":"off","id":"q"})",
                           {{"response-topic", reply_topic}, {"correlation-data", "job-4711"}},
                           false));
    waiter.join();
    // Checked before cutting: without a bar, find gives npos and npos + 1 wraps to 0, so the whole
    // output would be parsed as JSON. The first bar is the separator, since job-4711 contains
    // none.
    ASSERT_NE(seen.find('|'), std::string::npos) << seen;
    EXPECT_EQ(seen.substr(0, seen.find('|')), "job-4711");
    const Json::Value reply = json(seen.substr(seen.find('|') + 1));
    EXPECT_EQ(reply["id"], "q");
    EXPECT_EQ(reply["command"], "off");
    EXPECT_EQ(reply["confirmed"], true);
  }
}

}  // namespace
