// Control commands through DeviceIoControl: the writes they issue, the order of host calls, the
// confirmation from the unit's reply, the status word, the document codes and refused input.
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr int kBaseAnswer = 7;  // what the host's own handling answers in these tests

Bytes words(std::initializer_list<uint16_t> ws) {
  Bytes out(2 * ws.size());
  size_t i = 0;
  for (uint16_t w : ws) std::memcpy(out.data() + 2 * i++, &w, 2);
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Lines the device prints to stdout go into the host call log as "stdout: <line>", so that a test
// sees them in order with the host calls around them.
class StdoutIntoCalls : public std::streambuf {
 public:
  explicit StdoutIntoCalls(Lines& calls) : calls_(calls), saved_(std::cout.rdbuf(this)) {}
  ~StdoutIntoCalls() override { std::cout.rdbuf(saved_); }

 protected:
  int overflow(int c) override {
    if (c == '\n') {
      calls_.push_back("stdout: " + line_);
      line_.clear();
    } else if (c != traits_type::eof()) {
      line_ += static_cast<char>(c);
    }
    return traits_type::not_eof(c);
  }

 private:
  Lines& calls_;
  std::streambuf* saved_;
  std::string line_;
};

struct ControlFixture : DeviceFixture {
  StdoutIntoCalls out{sink.calls};

  ControlFixture() { sink.ioctl_answer = kBaseAnswer; }

  int call(int code, const Bytes& in, void* out_buf, int out_len, int& ret_len) {
    return device.DeviceIoControl(code, in.empty() ? nullptr : in.data(),
                                  static_cast<int>(in.size()), out_buf, out_len, ret_len);
  }
  int call(int code, const Bytes& in = {}) {
    int ret_len = 0;
    return call(code, in, nullptr, 0, ret_len);
  }
  int status() {
    int32_t s = 0;
    int ret_len = 0;
    device.DeviceIoControl(0, nullptr, 0, &s, 4, ret_len);
    return s;
  }
};

std::string ioctl_line(int code) {
  return "stdout: Velmora::DeviceIoControl " + std::to_string(code);
}

const std::string kSetTemp245 = R"({"signal_id":"150800310010","SetValue":"24.5"})";

// ---- write commands: request, status before and after the reply, host call order ----

struct WriteCase {
  const char* name;
  int code;
  int mode;
  Bytes in;
  const char* request;  // the write as the host records it
  int state;            // poll_state_ while the write is pending
  int pending;          // status before the reply
  int confirmed;        // status after an echo as written
  uint16_t wrong_echo;  // an echo that does not confirm the write
  bool base;            // whether the host's own handling is called
};

const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"unit on", 100, 1, {}, "modbus_write_register 3510 1", 100, -1, 0, 0, true},
      {"unit off", 102, 1, {}, "modbus_write_register 3510 0", 102, -1, 0, 1, true},
      {"return temperature", 106, 1, words({240}), "modbus_write_register 3501 2400", 106, -1, 0,
       240, true},
      {"return humidity", 110, 1, words({55}), "modbus_write_register 3505 550", 110, -1, 0, 55,
       true},
      {"one register", 206, 1, words({3510, 1}), "modbus_write_register 3510 1", 206, -1, 1, 0,
       false},
      {"one register, extra input ignored", 206, 1, words({8101, 42, 9, 9}),
       "modbus_write_register 8101 42", 206, -1, 1, 43, false},
      // 7 bytes: the odd byte is ignored, two registers are written and the quantity 2 expected.
      {"two registers", 210, 1,
       [] {
         Bytes b = words({3501, 245, 550});
         b.push_back(0x7F);
         return b;
       }(),
       "modbus_write_registers 3501 2 245 550", 210, -1, 1, 3, false},
      {"set-point by signal, text", 310, 1, text(kSetTemp245), "modbus_write_register 3501 245",
       106, -1, 0, 240, true},
      {"set-point by signal, number", 310, 2,
       text(R"({"signal_id":"150800340010","SetValue":55.5})"), "modbus_write_register 3505 555",
       110, -1, 0, 550, true},
      {"switch on by id text, mode 1", 320, 1, text("140800280010"),
       "modbus_write_register 3510 1", 100, 1, 0, 0, true},
      {"switch off by JSON, mode 2", 320, 2, text(R"({"signal_id":"140800300010"})"),
       "modbus_write_register 3510 0", 102, 1, 0, 1, true},
      {"switch on by JSON, mode 0", 320, 0, text(R"({"signal_id":"140800280010"})"),
       "modbus_write_register 3510 1", 100, 1, 0, 5, true},
  };
  return cases;
}

TEST(ControlWrites, EachCodeWritesAndIsConfirmedOrNotByTheEcho) {
  for (const WriteCase& c : write_cases()) {
    for (bool confirm : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (confirm ? ", confirmed" : ", not confirmed"));
      ControlFixture f;
      f.device.b_mode_ = c.mode;
      f.device.ctrl_status_ = 3;  // left over from an earlier command

      EXPECT_EQ(f.call(c.code, c.in), c.base ? kBaseAnswer : 0);
      Lines expected = {ioctl_line(c.code), "OpenPort", c.request};
      if (c.base) expected.push_back("DeviceIoControl " + std::to_string(c.code));
      EXPECT_EQ(f.sink.calls, expected);
      EXPECT_EQ(f.device.poll_state_, c.state);
      EXPECT_EQ(f.device.ctrl_status_, c.pending);

      f.sink.clear();
      if (!confirm) f.unit.echo_next(c.wrong_echo);
      const DriveResult r = f.driver.run();
      EXPECT_EQ(r.requests, 1);
      EXPECT_EQ(r.errors, 0);
      ASSERT_EQ(f.unit.performed.size(), 1u);
      EXPECT_EQ(describe(f.unit.performed[0]), c.request);
      EXPECT_EQ(f.sink.calls, Lines{"Reset"});
      EXPECT_EQ(f.device.ctrl_status_, confirm ? c.confirmed : 3);
      EXPECT_EQ(f.device.poll_state_, c.state);  // until the next cycle or command
      EXPECT_EQ(f.status(), confirm ? c.confirmed : 3);
    }
  }
}

// The reply rule itself, with reply words a well-behaved master would never hand over.
TEST(ControlWrites, ReplyComparesTheFirstWordsWithWhatWasWritten) {
  struct Case {
    int state, value;
    uint16_t first, second;
    int status;
  };
  const Case cases[] = {
      {100, 1, 1, 0, 0},         {100, 1, 0, 1, 3},       {102, 0, 0, 9, 0},
      {106, 2400, 2400, 0, 0},   {106, 2400, 2401, 2400, 3}, {110, 65530, 65530, 0, 0},
      {206, 65535, 65535, 0, 1}, {206, 7, 8, 7, 3},       {210, 2, 16, 2, 1},
      {210, 2, 16, 3, 3},        {210, 2, 6, 2, 3},       {210, 16, 16, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.first) + "," +
                 std::to_string(c.second));
    DeviceFixture f;
    f.device.poll_state_ = c.state;
    f.device.ctrl_value_ = c.value;
    f.device.ctrl_status_ = -1;
    f.device.tab_rp_registers_[0] = c.first;
    f.device.tab_rp_registers_[1] = c.second;
    EXPECT_EQ(f.device.process_payload(SPModbus::TAB_REGISTERS, 1), 0);
    EXPECT_EQ(f.device.ctrl_status_, c.status);
    EXPECT_EQ(f.device.poll_state_, c.state);
    EXPECT_EQ(f.sink.calls, Lines{"Reset"});
  }
}

TEST(ControlWrites, SetPointAndRegisterCountBoundaries) {
  Bytes most(2 + 2 * 123);
  for (size_t i = 0; i < most.size(); ++i) most[i] = static_cast<uint8_t>(i);
  std::string most_request = "modbus_write_registers 256 123";
  for (int i = 1; i <= 123; ++i)
    most_request += ' ' + std::to_string(most[2 * i] | most[2 * i + 1] << 8);

  struct Case {
    int code;
    Bytes in;
    std::string request;
  };
  const Case cases[] = {
      {106, words({6553}), "modbus_write_register 3501 65530"},
      {110, words({0}), "modbus_write_register 3505 0"},
      {206, words({0, 65535}), "modbus_write_register 0 65535"},
      {206, words({65535, 0}), "modbus_write_register 65535 0"},
      {210, words({7001, 5}), "modbus_write_registers 7001 1 5"},
      {210, most, most_request},
      {310, text(R"({"signal_id":"150800310010","SetValue":"6553.5"})"),
       "modbus_write_register 3501 65535"},
      {310, text(R"({"signal_id":"150800310010","SetValue":6553.5})"),
       "modbus_write_register 3501 65535"},
      {310, text(R"({"signal_id":"150800310010","SetValue":0})"), "modbus_write_register 3501 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ControlFixture f;
    EXPECT_NE(f.call(c.code, c.in), -1);
    ASSERT_EQ(f.sink.requests.size(), 1u);
    EXPECT_EQ(describe(f.sink.requests[0]), c.request);
    f.driver.run();
    EXPECT_EQ(f.device.ctrl_status_, c.code == 206 || c.code == 210 ? 1 : 0);
  }
}

// ---- code 310: the set value in tenths ----

TEST(ControlBySignal, SetValueIsWrittenInTenthsRoundedToTheNearestTenth) {
  struct Case {
    const char* set_value;  // JSON text of the member
    int tenths;
  };
  const Case cases[] = {
      {R"("24.5")", 245},  {"24.5", 245},       {R"("24")", 240},   {"24", 240},
      {R"("24.45")", 245}, {R"("24.449")", 244}, {R"("24.95")", 250}, {"24.95", 250},
      {R"("  +18.0")", 180}, {R"("24abc")", 240}, {R"("24.")", 240},  {R"(".5")", 5},
      {"1e2", 1000},       {"-0.04", 0},         {R"("0")", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_value);
    ControlFixture f;
    const std::string command =
        std::string(R"({"signal_id":"150800310010","SetValue":)") + c.set_value + "}";
    EXPECT_EQ(f.call(310, text(command)), kBaseAnswer);
    ASSERT_EQ(f.sink.requests.size(), 1u);
    EXPECT_EQ(describe(f.sink.requests[0]),
              "modbus_write_register 3501 " + std::to_string(c.tenths));
    EXPECT_EQ(f.device.ctrl_value_, c.tenths);
    EXPECT_EQ(f.device.poll_state_, 106);
  }
}

// A text set value is read as a plain decimal number. When the number goes on beyond that (an
// exponent, a radix prefix, a decimal comma, a second point, digits after other text) the text
// means another value than the decimal read from its start: nothing is written and the call
// returns -1. Blanks and text without digits after the number are ignored as before.
TEST(ControlBySignal, TextSetValueIsAPlainDecimalOrRefused) {
  struct Case {
    const char* text;  // the SetValue string as the command's JSON writes it
    int tenths;        // -1: refused
  };
  const Case cases[] = {
      // accepted
      {"24.5", 245}, {" 24.5 ", 245}, {R"(\t24.5\n)", 245}, {"-0", 0}, {"24", 240},
      {"24.", 240}, {"24. ", 240}, {R"(24.5 \u00b0C)", 245}, {"24.5%", 245}, {"+.5", 5},
      // an exponent
      {"1e300", -1}, {"2.45e1", -1}, {"1E2", -1}, {"24e", -1}, {"24.e1", -1}, {"24.5e-1", -1},
      // a radix prefix
      {"0x10", -1}, {"0X1A", -1}, {"24x", -1},
      // a decimal comma, a second point, full-width separators
      {"24,5", -1}, {"24,", -1}, {"24.5.1", -1}, {"24..5", -1}, {"24.5.", -1},
      {R"(24\uff0e5)", -1}, {R"(24\uff0c5)", -1}, {R"(24\uff0e)", -1},
      // digits after other text: a second number, digit separators, binary and octal prefixes
      {"24 5", -1}, {"24.5 1", -1}, {"24a5", -1}, {"24_5", -1}, {"24'5", -1}, {"0b101", -1},
      {"0o17", -1}, {R"(24 \u00b0C 2)", -1}, {R"(24\uff15)", -1}, {R"(24\u00005)", -1},
      // no number at the start
      {R"(\uff12\uff14)", -1}, {"e5", -1}, {".", -1}, {"x10", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ControlFixture f;
    f.device.ctrl_value_ = 1234;
    const std::string command =
        std::string(R"({"signal_id":"150800310010","SetValue":")") + c.text + "\"}";
    int ret_len = 99;
    const int rc = f.call(310, text(command), nullptr, 0, ret_len);
    if (c.tenths < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(ret_len, 0);
      EXPECT_TRUE(f.sink.requests.empty());
      EXPECT_FALSE(f.device.has_request());
      EXPECT_EQ(f.device.ctrl_value_, 1234);
      EXPECT_EQ(f.sink.ioctl_calls, 0);
    } else {
      EXPECT_EQ(rc, kBaseAnswer);
      ASSERT_EQ(f.sink.requests.size(), 1u);
      EXPECT_EQ(describe(f.sink.requests[0]),
                "modbus_write_register 3501 " + std::to_string(c.tenths));
      EXPECT_EQ(f.device.ctrl_value_, c.tenths);
    }
  }
}

// Accepted commands that name nothing to write: the cycle is still ended, the status reads -1,
// and the host's own handling answers.
TEST(ControlBySignal, UnknownIdsAndMissingMembersWriteNothing) {
  struct Case {
    int code, mode;
    Bytes in;
  };
  Bytes on_with_zero = text("140800280010");
  on_with_zero.push_back(0);
  const Case cases[] = {
      {310, 1, text(R"({"signal_id":"150800320010","SetValue":"24"})")},
      {310, 1, text(R"({"signal_id":"140800280010","SetValue":"24"})")},
      {310, 1, text(R"({"SetValue":"24"})")},
      {310, 1, text(R"({"signal_id":null,"SetValue":"24"})")},
      {310, 1, text(R"({"signal_id":"150800310010"})")},
      {310, 1, text(R"({"signal_id":"150800310010","SetValue":null})")},
      {310, 2, text(R"({})")},
      {320, 1, on_with_zero},
      {320, 1, text("150800310010")},
      {320, 1, text(R"({"signal_id":"140800280010"})")},  // mode 1 takes the text as the id
      {320, 1, {}},
      {320, 2, text(R"({"signal_id":"140800290010"})")},
      {320, 2, text(R"({"id":"140800280010"})")},
      {320, 3, text(R"({"signal_id":null})")},
      {320, 0, text(R"({"signal_id":"150800310010"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " mode " + std::to_string(c.mode) + " " +
                 std::string(c.in.begin(), c.in.end()));
    ControlFixture f;
    f.device.b_mode_ = c.mode;
    f.device.poll_state_ = 23;
    f.device.ctrl_status_ = 0;
    EXPECT_EQ(f.call(c.code, c.in), kBaseAnswer);
    EXPECT_EQ(f.sink.calls, (Lines{ioctl_line(c.code), "OpenPort",
                                   "DeviceIoControl " + std::to_string(c.code)}));
    EXPECT_EQ(f.device.poll_state_, c.code);
    EXPECT_EQ(f.device.ctrl_status_, -1);
    EXPECT_FALSE(f.device.has_request());
  }
}

TEST(ControlBySignal, SignalIdIsTheTextOfTheMember) {
  // A number id has the same text as the quoted one.
  ControlFixture f;
  f.device.b_mode_ = 2;
  EXPECT_EQ(f.call(310, text(R"({"signal_id":150800310010,"SetValue":21})")), kBaseAnswer);
  ASSERT_EQ(f.sink.requests.size(), 1u);
  EXPECT_EQ(describe(f.sink.requests[0]), "modbus_write_register 3501 210");
  EXPECT_EQ(f.call(320, text(R"({"signal_id":140800300010})")), kBaseAnswer);
  ASSERT_EQ(f.sink.requests.size(), 2u);
  EXPECT_EQ(describe(f.sink.requests[1]), "modbus_write_register 3510 0");
}

// ---- refused input: nothing written, -1, nothing produced, the host's handling not asked ----

struct Refused {
  const char* name;
  int code;
  int mode;
  Bytes in;
  bool starts;                    // the command was started (cycle ended, port opened) first
  bool null_in = false;
  std::optional<int> in_len = {};  // instead of the input's size
  int out_len = 0;
  bool null_out = true;
};

std::vector<Refused> refused_cases() {
  const std::string temp = R"({"signal_id":"150800310010","SetValue":)";
  const std::string nest(5000, '[');
  std::vector<Refused> cases = {
      // buffers that are not there, lengths that cannot be
      {"null in, code 106", 106, 1, {}, false, true, 2},
      {"null in, code 206", 206, 1, {}, false, true, 4},
      {"null in, code 210", 210, 1, {}, false, true, 6},
      {"null in, code 310", 310, 1, {}, false, true, 10},
      {"null in, code 320", 320, 1, {}, false, true, 12},
      {"null in, code 100", 100, 1, {}, false, true, 1},
      {"negative in_len, code 100", 100, 1, words({1}), false, false, -1},
      {"negative in_len, code 210", 210, 1, words({1, 2}), false, false, -4},
      {"negative in_len, code 320", 320, 1, text("140800280010"), false, false, -12},
      {"negative out_len, code 0", 0, 1, {}, false, false, {}, -4, false},
      {"null out, code 0", 0, 1, {}, false, false, {}, 4, true},
      {"null out, code 801", 801, 1, {}, false, false, {}, 4096, true},
      {"null out, code 803", 803, 1, {}, false, false, {}, 8, true},
      // set-point words of the wrong length or out of range
      {"106 without input", 106, 1, {}, false},
      {"106 with 1 byte", 106, 1, Bytes{24}, false},
      {"106 with 3 bytes", 106, 1, Bytes{24, 0, 0}, false},
      {"106 with 4 bytes", 106, 1, words({240, 0}), false},
      {"110 with 4 bytes", 110, 1, words({55, 0}), false},
      {"106 tenfold 65540", 106, 1, words({6554}), false},
      {"110 tenfold 655350", 110, 1, words({65535}), false},
      // register writes too short or too long
      {"206 without input", 206, 1, {}, false},
      {"206 with 3 bytes", 206, 1, Bytes{0xB6, 0x0D, 1}, false},
      {"210 without input", 210, 1, {}, false},
      {"210 with an address only", 210, 1, words({3501}), false},
      {"210 with 3 bytes", 210, 1, Bytes{0xAD, 0x0D, 1}, false},
      {"210 with 124 registers", 210, 1, Bytes(2 + 2 * 124, 1), false},
      {"210 with 124 registers and an odd byte", 210, 1, Bytes(2 + 2 * 124 + 1, 1), false},
      // code 310: not JSON, not an object, members of the wrong kind, no number
      {"310 empty", 310, 1, {}, true},
      {"310 invalid JSON", 310, 1, text(R"({"signal_id":)"), true},
      {"310 plain text", 310, 1, text("150800310010 24.5"), true},
      {"310 array", 310, 1, text(R"(["150800310010", 24])"), true},
      {"310 text", 310, 1, text(R"("150800310010")"), true},
      {"310 number", 310, 1, text("24"), true},
      {"310 null", 310, 1, text("null"), true},
      {"310 nested too deep", 310, 1, text(nest), true},
      {"310 member nested too deep", 310, 1, text(temp + nest), true},
      {"310 signal_id array", 310, 1, text(R"({"signal_id":["150800310010"],"SetValue":24})"),
       true},
      {"310 signal_id object", 310, 1, text(R"({"signal_id":{"a":1},"SetValue":24})"), true},
      {"310 SetValue array", 310, 1, text(temp + "[24]}"), true},
      {"310 SetValue object", 310, 1, text(temp + R"({"v":24}})"), true},
      {"310 SetValue true", 310, 1, text(temp + "true}"), true},
      {"310 SetValue no number", 310, 1, text(temp + R"("warm"})"), true},
      {"310 SetValue empty text", 310, 1, text(temp + R"(""})"), true},
      {"310 SetValue sign only", 310, 1, text(temp + R"("-"})"), true},
      {"310 SetValue negative text", 310, 2, text(temp + R"("-1"})"), true},
      {"310 SetValue negative number", 310, 2, text(temp + "-0.1}"), true},
      {"310 SetValue rounds below zero", 310, 2, text(temp + R"("-0.05"})"), true},
      {"310 SetValue tenfold 65536, text", 310, 1, text(temp + R"("6553.6"})"), true},
      {"310 SetValue tenfold 65536, number", 310, 1, text(temp + "6553.6}"), true},
      {"310 SetValue rounds to 65536", 310, 1, text(temp + R"("6553.55"})"), true},
      {"310 SetValue huge text", 310, 1, text(temp + R"("99999999999999999999"})"), true},
      {"310 SetValue huge number", 310, 1, text(temp + "1e300}"), true},
      {"310 humidity SetValue array", 310, 1,
       text(R"({"signal_id":"150800340010","SetValue":[]})"), true},
      // code 320 in a JSON mode
      {"320 mode 2 empty", 320, 2, {}, true},
      {"320 mode 2 invalid JSON", 320, 2, text(R"({"signal_id":"140800280010")"), true},
      {"320 mode 2 bare id", 320, 2, text("140800280010"), true},  // a JSON number, not an object
      {"320 mode 3 array", 320, 3, text(R"(["140800280010"])"), true},
      {"320 mode 0 text", 320, 0, text(R"("140800280010")"), true},
      {"320 mode 2 signal_id array", 320, 2, text(R"({"signal_id":["140800280010"]})"), true},
      {"320 mode 2 signal_id object", 320, 2, text(R"({"signal_id":{}})"), true},
      {"320 mode 2 nested too deep", 320, 2, text(R"({"signal_id":)" + nest), true},
  };
  return cases;
}

TEST(ControlRefused, NothingIsWrittenAndTheCallReturnsMinusOne) {
  for (const Refused& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    ControlFixture f;
    f.device.b_mode_ = c.mode;
    f.device.poll_state_ = 23;    // idle after a completed cycle
    f.device.ctrl_status_ = 0;    // an earlier command confirmed
    f.device.ctrl_value_ = 1234;
    Bytes out(16, 0xEE);
    int ret_len = 99;
    const int rc = f.device.DeviceIoControl(
        c.code, c.null_in ? nullptr : c.in.data(),
        c.in_len ? *c.in_len : static_cast<int>(c.in.size()), c.null_out ? nullptr : out.data(),
        c.out_len, ret_len);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ret_len, 0);
    EXPECT_TRUE(f.sink.requests.empty());
    EXPECT_FALSE(f.device.has_request());
    EXPECT_EQ(f.sink.ioctl_calls, 0);
    EXPECT_EQ(out, Bytes(16, 0xEE));
    if (c.starts) {
      EXPECT_EQ(f.sink.calls, (Lines{ioctl_line(c.code), "OpenPort"}));
      EXPECT_EQ(f.device.poll_state_, c.code);
      EXPECT_EQ(f.device.ctrl_status_, -1);
    } else {
      EXPECT_EQ(f.sink.calls, Lines{ioctl_line(c.code)});
      EXPECT_EQ(f.device.poll_state_, 23);
      EXPECT_EQ(f.device.ctrl_status_, 0);
      EXPECT_EQ(f.device.ctrl_value_, 1234);
    }
    // Nothing reaches the unit either.
    f.driver.run();
    EXPECT_TRUE(f.unit.performed.empty());
  }
}

// ---- taking over a polling cycle, and writes that get no reply ----

TEST(ControlTakeOver, ACommandEndsACycleWaitingInState15) {
  struct Case {
    int code;
    Bytes in;
    int state;              // poll_state_ after the command
    const char* performed;  // what the unit then sees: the write, or the read already asked for
  };
  const Case cases[] = {
      {100, {}, 100, "modbus_write_register 3510 1"},
      {206, words({3510, 0}), 206, "modbus_write_register 3510 0"},
      // Writes nothing: the read of state 15 is answered, and ignored.
      {310, text(R"({"signal_id":"150800320010","SetValue":"1"})"), 310,
       "modbus_read_registers 7064 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ControlFixture f;
    for (int a = 7001; a <= 7120; ++a) f.unit.registers[a] = static_cast<uint16_t>(a);
    f.cycle();
    for (int a = 7001; a <= 7120; ++a) f.unit.registers[a] = static_cast<uint16_t>(a + 1);
    for (int a = 7001; a <= 7096; ++a) f.unit.bits[a] = 1;

    f.device.RefreshStatus();
    DriveResult dr;
    int payload = 0;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.driver.step(dr, payload));
    ASSERT_EQ(f.device.poll_state_, 15);
    const auto record = f.record_bytes();
    const uint64_t cycles = f.device.cycles_completed();
    f.unit.performed.clear();
    f.sink.clear();

    f.call(c.code, c.in);
    EXPECT_EQ(f.device.poll_state_, c.state);
    f.driver.run();
    ASSERT_EQ(f.unit.performed.size(), 1u);
    EXPECT_EQ(describe(f.unit.performed[0]), c.performed);
    EXPECT_EQ(f.sink.count("modbus_read"), 0u);
    EXPECT_EQ(f.sink.count("SendSP"), 0u);
    EXPECT_EQ(f.sink.count("SaveDeviceHistory"), 0u);
    EXPECT_EQ(f.device.cycles_completed(), cycles);
    EXPECT_EQ(f.record_bytes(), record);

    f.sink.clear();
    f.device.RefreshStatus();
    EXPECT_EQ(f.device.poll_state_, 11);
    ASSERT_EQ(f.sink.requests.size(), 1u);
    EXPECT_EQ(describe(f.sink.requests[0]), "modbus_read_bits 7001 64");
    f.driver.run();
    EXPECT_EQ(f.device.cycles_completed(), cycles + 1);
    EXPECT_EQ(f.word(200), 7002);  // register 7001 of this cycle
  }
}

TEST(ControlTakeOver, AWriteWithoutReplyLeavesTheStatusPending) {
  struct Case {
    int code, mode;
    Bytes in;
    int status;
  };
  const Case cases[] = {
      {100, 1, {}, -1},
      {106, 1, words({21}), -1},
      {206, 1, words({3510, 1}), -1},
      {210, 1, words({3501, 1, 2}), -1},
      {310, 2, text(kSetTemp245), -1},
      {320, 1, text("140800300010"), 1},
      {320, 2, text(R"({"signal_id":"140800280010"})"), 1},
  };
  for (LinkStatus failure : {LinkStatus::timeout, LinkStatus::crc_error, LinkStatus::exception}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.code) + " " + to_string(failure));
      ControlFixture f;
      f.device.b_mode_ = c.mode;
      f.unit.fail_next(failure);
      f.call(c.code, c.in);
      f.sink.clear();
      const DriveResult r = f.driver.run();
      EXPECT_EQ(r.errors, 1);
      EXPECT_EQ(f.sink.calls, Lines{"stdout: SPModbus get error"});  // no Reset
      EXPECT_EQ(f.device.ctrl_status_, c.status);
      EXPECT_EQ(f.status(), c.status);
    }
  }
}

TEST(ControlTakeOver, APollingCycleKeepsTheStatusWord) {
  ControlFixture f;
  f.call(206, words({3510, 1}));
  f.driver.run();
  ASSERT_EQ(f.device.ctrl_status_, 1);
  f.cycle();
  EXPECT_EQ(f.device.cycles_completed(), 1u);
  EXPECT_EQ(f.status(), 1);
}

// ---- the document codes ----

TEST(ControlDocument, TextFitsExactlyOrNothingIsCopied) {
  for (bool after_cycle : {false, true}) {
    SCOPED_TRACE(after_cycle ? "after a cycle" : "before any cycle");
    ControlFixture f;
    if (after_cycle) f.cycle();
    f.sink.clear();

    // A caller may ask for the length with no buffer at all.
    int needed = -1;
    EXPECT_EQ(f.call(801, {}, nullptr, 0, needed), -1);
    // Before any data the document is null and its text says so.
    const std::string expected =
        after_cycle ? Json::FastWriter().write(f.device.document_cache().document()) : "null\n";
    if (after_cycle) {
      EXPECT_EQ(expected.front(), '{');
    }
    EXPECT_EQ(needed, static_cast<int>(expected.size()));

    std::vector<char> exact(expected.size() + 1, '#');
    int ret_len = 0;
    EXPECT_EQ(f.call(801, {}, exact.data(), needed, ret_len), 0);
    EXPECT_EQ(ret_len, needed);
    EXPECT_EQ(std::string(exact.begin(), exact.end() - 1), expected);
    EXPECT_EQ(exact.back(), '#');  // no terminating zero byte

    std::vector<char> short_buf(expected.size(), '#');
    ret_len = 0;
    EXPECT_EQ(f.call(801, {}, short_buf.data(), needed - 1, ret_len), -1);
    EXPECT_EQ(ret_len, needed);
    EXPECT_EQ(short_buf, std::vector<char>(expected.size(), '#'));

    // Neither the unit nor the host's own handling is involved.
    EXPECT_EQ(f.sink.calls, Lines(3, ioctl_line(801)));
    EXPECT_FALSE(f.device.has_request());
  }
}

TEST(ControlDocument, AddressIsTheDocumentItself) {
  ControlFixture f;
  f.cycle();
  f.sink.clear();
  const int size = static_cast<int>(sizeof(void*));

  std::vector<uint8_t> small(static_cast<size_t>(size), 0xEE);
  int ret_len = 0;
  EXPECT_EQ(f.call(803, {}, small.data(), size - 1, ret_len), -1);
  EXPECT_EQ(ret_len, size);
  EXPECT_EQ(small, std::vector<uint8_t>(static_cast<size_t>(size), 0xEE));

  std::vector<uint8_t> room(static_cast<size_t>(size) + 4, 0xEE);
  ret_len = 0;
  EXPECT_EQ(f.call(803, {}, room.data(), static_cast<int>(room.size()), ret_len), 0);
  EXPECT_EQ(ret_len, size);
  const Json::Value* address = nullptr;
  std::memcpy(&address, room.data(), sizeof address);
  EXPECT_EQ(address, &f.device.document_cache().document());
  EXPECT_TRUE(address->isObject());  // rebuilt from the cycle before it was handed out
  EXPECT_EQ(room.back(), 0xEE);
  EXPECT_EQ(f.sink.calls, (Lines{ioctl_line(803), ioctl_line(803)}));
}

// ---- the status report, and what the host's own handling receives ----

// Keeps the arguments the host's own handling was called with.
struct ArgsSink : RecordingSink {
  struct Args {
    int code;
    const void* in;
    int in_len;
    void* out;
    int out_len;
    int* ret_len;
    int ret_len_value;  // as the device had set it before the call
    Bytes out_then;     // the output buffer at the time of the call
  };
  std::vector<Args> args;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& ret_len) override {
    Bytes then;
    if (out != nullptr && out_len > 0) {
      const auto* p = static_cast<const uint8_t*>(out);
      then.assign(p, p + out_len);
    }
    args.push_back({code, in, in_len, out, out_len, &ret_len, ret_len, then});
    return RecordingSink::DeviceIoControl(code, in, in_len, out, out_len, ret_len);
  }
};

TEST(ControlStatus, AnyOtherCodeReportsTheStatusWord) {
  struct Case {
    int code;
    int out_len;
    int status;  // set by a command first: -1 fresh, 1 or 3 after a 206 reply
  };
  const Case cases[] = {
      {0, 4, -1},  {0, 4, 1},   {999, 4, 3}, {999, 8, 1}, {101, 4, 3},
      {-5, 4, 1},  {800, 4, 3}, {0, 3, 1},   {999, 0, 3}, {0, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " into " + std::to_string(c.out_len) + " bytes, status " +
                 std::to_string(c.status));
    DeviceFixture f;
    ArgsSink host;
    StdoutIntoCalls printed{host.calls};
    host.ioctl_answer = kBaseAnswer;
    f.device.set_sink(&host);
    if (c.status != -1) {
      int ignored = 0;
      f.device.DeviceIoControl(206, words({3510, 1}).data(), 4, nullptr, 0, ignored);
      if (c.status == 3) f.unit.echo_next(0);
      f.driver.run();
      ASSERT_EQ(f.device.ctrl_status_, c.status);
    }
    host.clear();
    host.args.clear();

    Bytes out(8, 0xEE);
    const Bytes in = words({1, 2});
    int ret_len = 99;
    EXPECT_EQ(f.device.DeviceIoControl(c.code, in.data(), 4, out.data(), c.out_len, ret_len),
              kBaseAnswer);
    Bytes expected(8, 0xEE);
    if (c.out_len >= 4) {
      const int32_t s = c.status;
      std::memcpy(expected.data(), &s, 4);
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ret_len, c.out_len >= 4 ? 4 : 0);
    EXPECT_EQ(host.calls, (Lines{ioctl_line(c.code), "DeviceIoControl " + std::to_string(c.code)}));
    ASSERT_EQ(host.args.size(), 1u);
    const ArgsSink::Args& a = host.args[0];
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.in, in.data());
    EXPECT_EQ(a.in_len, 4);
    EXPECT_EQ(a.out, out.data());
    EXPECT_EQ(a.out_len, c.out_len);
    EXPECT_EQ(a.ret_len, &ret_len);
    // The status is in place before the host's own handling runs.
    EXPECT_EQ(a.ret_len_value, c.out_len >= 4 ? 4 : 0);
    EXPECT_EQ(a.out_then, Bytes(expected.begin(), expected.begin() + c.out_len));
    EXPECT_TRUE(host.requests.empty());
  }
}

TEST(ControlStatus, WriteCommandsPassTheirOwnArgumentsToTheHost) {
  struct Case {
    int code, mode;
    Bytes in;
  };
  const Case cases[] = {
      {100, 1, {}},
      {102, 1, words({9})},
      {106, 1, words({200})},
      {110, 1, words({45})},
      {310, 1, text(kSetTemp245)},
      {310, 1, text(R"({"signal_id":"nothing"})")},
      {320, 1, text("140800280010")},
      {320, 2, text(R"({"signal_id":"140800300010"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    DeviceFixture f;
    ArgsSink host;
    StdoutIntoCalls printed{host.calls};
    host.ioctl_answer = -3;
    f.device.set_sink(&host);
    f.device.b_mode_ = c.mode;
    Bytes out(6, 0);
    int ret_len = 0;
    const void* in = c.in.empty() ? nullptr : c.in.data();
    EXPECT_EQ(f.device.DeviceIoControl(c.code, in, static_cast<int>(c.in.size()), out.data(), 6,
                                       ret_len),
              -3);
    ASSERT_EQ(host.args.size(), 1u);
    const ArgsSink::Args& a = host.args[0];
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.in, in);
    EXPECT_EQ(a.in_len, static_cast<int>(c.in.size()));
    EXPECT_EQ(a.out, out.data());
    EXPECT_EQ(a.out_len, 6);
    EXPECT_EQ(a.ret_len, &ret_len);
  }
}

}  // namespace
