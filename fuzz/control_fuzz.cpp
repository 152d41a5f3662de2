// libFuzzer harness for the command vocabulary's readers: the command line's words, the page's
// JSON and MQTT's JSON. None may crash; the page and MQTT read the same JSON the same way; and a
// set-point any face accepts is written by the plug-in as exactly the tenths the face read, and
// confirmed with the status word the vocabulary expects.
#include <cstdint>
#include <string>
#include <vector>

#include "device/control_codes.h"
#include "fuzz/harness.h"
#include "tools/common/parse.h"
#include "tools/mqtt/control_message.h"
#include "tools/site/control_vocabulary.h"
#include "tools/web/request.h"

namespace {

// The plug-in carries a code 310 command the vocabulary made: a set-point by a set-point's
// signal id lands in its register as the tenths the text says.
void carried_as_read(const std::vector<uint8_t>& input) {
  Json::Value command;
  std::string error;
  const std::string text(input.begin(), input.end());
  FUZZ_CHECK(tools::parse_json(text, command, error, true));
  // Written in its one form: reading it again gives the same bytes.
  site::ControlCommand again;
  FUZZ_CHECK(site::signal_request(command, again, error));
  FUZZ_CHECK(again.input == input);
  const std::string id = command["signal_id"].asString();
  const bool temp = id == velmora::signal_id::return_temp;
  if (command["SetValue"].isNull() || (!temp && id != velmora::signal_id::return_humidity))
    return;
  uint16_t tenths = 0;
  FUZZ_CHECK(site::set_point_from_json(command["SetValue"], tenths));

  fuzz::Rig rig;
  int ret_len = 0;
  const int code = velmora::code_number(velmora::Code::set_by_signal);
  rig.device.DeviceIoControl(code, input.data(), static_cast<int>(input.size()), nullptr, 0,
                             ret_len);
  FUZZ_CHECK(rig.device.has_request());
  rig.driver.run();
  const int reg = temp ? velmora::control_register::return_temp
                       : velmora::control_register::return_humidity;
  FUZZ_CHECK(rig.unit.registers[reg] == tenths);
  FUZZ_CHECK(rig.device.ctrl_status_ == site::confirmed_status_of(code));
}

void check_words(const std::vector<std::string>& words) {
  site::ControlCommand r;
  std::string error;
  if (!site::parse_control(words, r, error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  FUZZ_CHECK(r.writes == site::is_write_code(r.code));
  if (r.code == velmora::code_number(velmora::Code::set_by_signal) && words[0] != "code")
    carried_as_read(r.input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The JSON faces: the same schema, the same command or the same reason.
  site::ControlCommand page;
  std::string page_error;
  const bool page_ok = web::parse_control_body(text, page, page_error);
  site::ControlCommand message;
  std::string mqtt_error;
  const bool mqtt_ok = mqtt::parse_control_message(text, "unit", message, mqtt_error);
  // MQTT alone reads an "expires" member (a command may wait in a bridge; the page's does not).
  if (text.size() <= mqtt::kMaxControlMessage && text.find("expires") == std::string::npos)
    FUZZ_CHECK(page_ok == mqtt_ok);
  if (page_ok && mqtt_ok) {
    FUZZ_CHECK(page.code == message.code && page.input == message.input &&
               page.label == message.label);
  }
  if (page_ok) {
    FUZZ_CHECK(page.code == 100 || page.code == 102 || page.code == 310);
    FUZZ_CHECK((page.code == 310) == !page.input.empty());
    if (page.code == 310) carried_as_read(page.input);
  } else {
    FUZZ_CHECK(!page_error.empty() && page_error.find('\n') == std::string::npos);
  }

  // The words: the text split at spaces, and the whole text as a signal command's JSON.
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= text.size() && words.size() < 130) {
    const size_t space = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  check_words(words);
  check_words({"signal", text});
  check_words({"return-temp", text});
  return 0;
}
