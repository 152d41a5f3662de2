// The one command vocabulary: the command line's words, the page's JSON and MQTT's JSON make the
// same write of the same set-point, and every face reads a set-point by the same strict rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/control_codes.h"
#include "tools/mqtt/control_message.h"
#include "tools/site/control_vocabulary.h"
#include "tools/web/request.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What reaches DeviceIoControl and what confirms it.
struct Write {
  bool ok = false;
  int code = 0;
  std::string input;
  // Stays -1 when the command is refused, because the helpers below fill it only after a
  // successful parse.
  int confirmed_status = -1;
  std::string error;
};

// Takes the confirming status from the parsed command itself, whereas the two JSON helpers look it
// up by code; comparing them also checks that both sources agree.
Write from_words(const std::vector<std::string>& words) {
  site::ControlCommand r;
  Write w;
  w.ok = site::parse_control(words, r, w.error);
  // Replaces the whole struct, so an accepted write carries an empty error.
  if (w.ok) w = {true, r.code, std::string(r.input.begin(), r.input.end()), r.confirmed_status, ""};
  return w;
}

// A refused body leaves the code, input and status at their defaults, with just the parser's
// reason in `error`.
Write from_page(const std::string& body) {
  site::ControlCommand c;
  Write w;
  w.ok = web::parse_control_body(body, c, w.error);
  if (w.ok)
    w = {true, c.code, std::string(c.input.begin(), c.input.end()),
         site::confirmed_status_of(c.code), ""};
  return w;
}

Write from_mqtt(const std::string& payload) {
  site::ControlCommand m;
  Write w;
  w.ok = mqtt::parse_control_message(payload, "ac1", m, w.error);
  if (w.ok)
    w = {true, m.code, std::string(m.input.begin(), m.input.end()),
         site::confirmed_status_of(m.code), ""};
  return w;
}

// Adds quotes without escaping, so it suits only texts that hold no quote, backslash or control
// character.
std::string json_text(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Sends one set-point down six routes, as a named command and as a signal object through words,
// page and MQTT, and expects the same code, input and status from each, or a refusal from each.
TEST(ControlVocabulary, TheSameSetPointIsTheSameWriteFromEveryFace) {
  struct Case {
    std::string verb;   // return-temp or return-humidity
    std::string value;  // as a person types it
    std::string json;   // as a JSON client sends it (a number where it can be one)
    // The set-point in its shortest form: "24.0" becomes "24" and "024.5" becomes "24.5".
    std::string set_value;  // empty: refused everywhere
  };
  // The upper bound comes from tenths held in 16 bits: 6553.5 is 65535 and fits, 6553.6 would be
  // 65536. "2e1" is sent as a JSON text because unquoted it would be the number 20, and "24.5abc"
  // because unquoted it would not be JSON at all.
  const std::vector<Case> cases = {
      {"return-temp", "24", "24", "24"},
      {"return-temp", "24.5", "24.5", "24.5"},
      {"return-temp", "24.0", "24.0", "24"},
      {"return-temp", "0", "0", "0"},
      {"return-temp", "0.1", "0.1", "0.1"},
      {"return-temp", "024.5", json_text("024.5"), "24.5"},
      {"return-humidity", "55", json_text("55"), "55"},
      {"return-humidity", "6553.5", "6553.5", "6553.5"},
      {"return-temp", "6553.6", "6553.6", ""},
      {"return-temp", "6554", "6554", ""},
      {"return-temp", "24.55", "24.55", ""},
      {"return-temp", "-1", "-1", ""},
      {"return-temp", "24.5abc", json_text("24.5abc"), ""},
      {"return-temp", "2e1", json_text("2e1"), ""},
      {"return-temp", "", json_text(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.value);
    const bool temp = c.verb == "return-temp";
    const std::string id = temp ? velmora::signal_id::return_temp : velmora::signal_id::return_humidity;
    // The value goes in as it stands, so a number stays a number and a quoted text stays a text,
    // as in {"command":"return-temp","value":24.5}.
    const std::string command = R"({"command":")" + c.verb + R"(","value":)" + c.json + "}";
    const std::string signal_object =
        R"({"signal_id":")" + id + R"(","SetValue":)" + c.json + "}";
    // The words route takes the signal object as one argument, while the JSON routes nest it as
    // the value of a "signal" command.
    const std::vector<std::pair<std::string, Write>> faces = {
        {"words", from_words({c.verb, c.value})},
        {"page", from_page(command)},
        {"mqtt", from_mqtt(command)},
        {"words signal", from_words({"signal", signal_object})},
        {"page signal", from_page(R"({"command":"signal","value":)" + signal_object + "}")},
        {"mqtt signal", from_mqtt(R"({"command":"signal","value":)" + signal_object + "}")},
    };
    for (const auto& [face, w] : faces) {
      SCOPED_TRACE(face);
      // A refusal must come with a reason; the input is printed if the write was wrongly accepted.
      if (c.set_value.empty()) {
        EXPECT_FALSE(w.ok) << w.input;
        EXPECT_FALSE(w.error.empty());
        continue;
      }
      ASSERT_TRUE(w.ok) << w.error;
      // Code 310 carries the tenths exactly; the plug-in confirms its echo with status 0.
      EXPECT_EQ(w.code, velmora::code_number(velmora::Code::set_by_signal));
      // Compared as exact text: SetValue comes out as a string even when the client sent a number,
      // so 24.0 ends as "SetValue":"24".
      EXPECT_EQ(w.input, R"({"signal_id":")" + id + R"(","SetValue":")" + c.set_value + "\"}");
      EXPECT_EQ(w.confirmed_status, velmora::status::confirmed);
    }
  }
}

// On and off carry everything in their code, so the input must be empty from each face.
TEST(ControlVocabulary, OnAndOffAreTheSameFromEveryFace) {
  for (const bool on : {true, false}) {
    const std::string verb = on ? "on" : "off";
    const std::string json = R"({"command":")" + verb + R"("})";
    for (const Write& w : {from_words({verb}), from_page(json), from_mqtt(json)}) {
      ASSERT_TRUE(w.ok) << w.error;
      EXPECT_EQ(w.code, velmora::code_number(on ? velmora::Code::unit_on : velmora::Code::unit_off));
      EXPECT_EQ(w.input, "");
      EXPECT_EQ(w.confirmed_status, velmora::status::confirmed);
    }
  }
}

// Checks the two readers the faces rely on directly, one for text and one for JSON values,
// including the forms a lenient number parser would accept, such as " 24", "2e1", "0x10" or "nan".
TEST(ControlVocabulary, SetPointsAreReadStrictly) {
  struct Case {
    const char* text;
    int tenths;  // -1: refused
  };
  // Leading zeros are accepted, but a second decimal is refused even when it is zero, as in
  // "24.50", and so is a point without digits on both sides. The last literal is split in two
  // because a hex escape would otherwise swallow the 5 as another digit.
  const std::vector<Case> cases = {
      {"0", 0},          {"24", 240},        {"24.5", 245},       {"0024", 240},
      {"6553.5", 65535}, {"6553", 65530},    {"9.9", 99},
      {"6553.6", -1},    {"6554", -1},       {"10000", -1},       {"24.55", -1},
      {"24.50", -1},     {"24.", -1},        {".5", -1},          {"", -1},
      {" 24", -1},       {"24 ", -1},        {"+24", -1},         {"-1", -1},
      {"24.5abc", -1},   {"24abc", -1},      {"2e1", -1},         {"0x10", -1},
      {"24,5", -1},      {"24.5.1", -1},     {"nan", -1},         {"inf", -1},
      {"24\xEF\xBC\x8E" "5", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t tenths = 0;
    EXPECT_EQ(site::set_point_from_text(c.text, tenths), c.tenths >= 0);
    if (c.tenths >= 0) {
      EXPECT_EQ(tenths, c.tenths);
      // Writes the tenths out and reads them back into the same variable: 240 gives "24", which
      // must read as 240 again.
      EXPECT_EQ(site::set_point_from_text(site::set_point_text(tenths), tenths), true);
      EXPECT_EQ(tenths, c.tenths) << "its shortest text reads back the same";
    }
  }
  // A text with a NUL inside is not the number before it.
  uint16_t tenths = 0;
  // The explicit length keeps the NUL in the string; without it the text would end at "24", which
  // is valid.
  EXPECT_FALSE(site::set_point_from_text(std::string("24\0", 3), tenths));

  struct JsonCase {
    Json::Value value;
    int tenths;
  };
  // 0.1 has no exact binary form yet must give 1, while 24.55 must still be refused rather than
  // rounded. 1 << 40 and 1e300 check that large numbers are refused and not cut down to 16 bits. A
  // bool is refused although it could convert to 1, and a JSON text follows the text rules.
  const std::vector<JsonCase> numbers = {
      {24, 240},          {24.5, 245},        {0.1, 1},           {6553.5, 65535},
      {Json::Value(0u), 0}, {Json::Value(Json::UInt64(1) << 40), -1},
      {6553.6, -1},       {24.55, -1},        {-0.1, -1},         {-1, -1},
      {1e300, -1},        {true, -1},         {Json::Value(), -1}, {Json::Value(Json::arrayValue), -1},
      {"24.5", 245},      {"24.5abc", -1},
  };
  for (const JsonCase& c : numbers) {
    SCOPED_TRACE(c.value.toStyledString());
    uint16_t t = 0;
    EXPECT_EQ(site::set_point_from_json(c.value, t), c.tenths >= 0);
    if (c.tenths >= 0) {
      EXPECT_EQ(t, c.tenths);
    }
  }
}

// Pins which codes count as writes and which status tells that a write was confirmed.
TEST(ControlVocabulary, WhichCodesWriteAndWhichStatusConfirmsThem) {
  struct Case {
    velmora::Code code;
    bool writes;
    int confirmed;
  };
  using velmora::Code;
  namespace status = velmora::status;
  // The two register writes are confirmed by `written`, the other writes by `confirmed`. For the
  // codes that do not write, the last column is only a filler, since the loop looks at it for
  // writes alone.
  const std::vector<Case> cases = {
      {Code::unit_on, true, status::confirmed},        {Code::unit_off, true, status::confirmed},
      {Code::return_temp, true, status::confirmed},    {Code::return_humidity, true, status::confirmed},
      {Code::set_by_signal, true, status::confirmed},  {Code::switch_by_signal, true, status::confirmed},
      {Code::write_register, true, status::written},   {Code::write_registers, true, status::written},
      {Code::status, false, status::confirmed},        {Code::document_text, false, status::confirmed},
      {Code::document_address, false, status::confirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(velmora::code_number(c.code));
    EXPECT_EQ(site::is_write_code(velmora::code_number(c.code)), c.writes);
    if (c.writes) {
      EXPECT_EQ(site::confirmed_status_of(velmora::code_number(c.code)), c.confirmed);
    }
  }
}

// Runs the same body through both JSON parsers, so a rule changed for one face and not for the
// other shows up here.
TEST(ControlVocabulary, TheJsonFacesShareTheirSchema) {
  // Members the page and MQTT both take, and the reasons they both give.
  struct Case {
    std::string json;
    // The command as the parser words it back, with values normalised: a SetValue of 42 appears as
    // "42".
    std::string label;  // empty: refused
    std::string error;  // part of the reason
  };
  // A signal object may leave SetValue out, but its signal_id must be digits. The member name
  // holding a line break is reported as "?", so what a client sends cannot split the reason over
  // two lines.
  const std::vector<Case> cases = {
      {R"({"command":"on","id":"r1"})", "on", ""},
      {R"({"command":"signal","value":{"signal_id":"150800340010","SetValue":42}})",
       R"(signal {"signal_id":"150800340010","SetValue":"42"})", ""},
      {R"({"command":"signal","value":{"signal_id":"999"}})", R"(signal {"signal_id":"999"})", ""},
      {R"({"command":"return-temp","value":24.5})", "return-temp 24.5", ""},
      {R"({"command":"return-temp"})", "", "needs a value"},
      {R"({"command":"return-temp","value":true})", "", "at most one decimal"},
      {R"({"command":"on","value":1})", "", "takes no value"},
      {R"({"command":"fly"})", "", "unknown command 'fly'"},
      {R"({"command":["on"]})", "", "\"command\" must be one of"},
      {"{\"command\":\"on\",\"\\n\":1}", "", "unknown member \"?\""},
      {R"({"command":"on","id":7})", "", "\"id\" must be a text"},
      {R"({"command":"signal","value":{"signal_id":"15x"}})", "", "signal takes"},
      {R"({"command":"signal","value":{"signal_id":"1","SetValue":"24.55"}})", "", "SetValue"},
      {R"({"command":"signal","value":{"signal_id":"1","x":1}})", "", "unknown member \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    site::ControlCommand page;
    std::string page_error;
    const bool page_ok = web::parse_control_body(c.json, page, page_error);
    site::ControlCommand message;
    std::string mqtt_error;
    const bool mqtt_ok = mqtt::parse_control_message(c.json, "ac1", message, mqtt_error);
    EXPECT_EQ(page_ok, !c.label.empty()) << page_error;
    EXPECT_EQ(mqtt_ok, !c.label.empty()) << mqtt_error;
    if (!c.label.empty()) {
      EXPECT_EQ(page.label, c.label);
      EXPECT_EQ(message.label, c.label);
      // Equal labels are not enough: the bytes meant for the device must match as well.
      EXPECT_EQ(page.input, message.input);
    } else {
      // The two reasons must be equal word for word; the table then needs only a telling part of
      // the text.
      EXPECT_EQ(page_error, mqtt_error);
      EXPECT_NE(page_error.find(c.error), std::string::npos) << page_error;
      // A reason has to stay on a single line, whatever the client put into the body.
      EXPECT_EQ(page_error.find('\n'), std::string::npos);
    }
  }
}
