#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace site {

// One control command as DeviceIoControl takes it.
struct ControlRequest {
  int code = 0;
  std::vector<uint8_t> input;  // 16-bit words in host byte order, or text
  bool writes = false;         // the code issues a register write that the unit must confirm
  int confirmed_status = 0;    // the status word once the unit has confirmed it
  bool reads_document = false; // the code returns the document (801, 803): run a cycle first
};

// The control codes that issue a write, and the status word that confirms each.
bool is_write_code(int code);
int confirmed_status_of(int code);

// From the command's words: on | off | return-temp V | return-humidity V | write ADDR VALUE |
// write-many ADDR V... | signal JSON | switch TEXT | code N [HEX]. False with a one-line message.
bool parse_control(const std::vector<std::string>& words, ControlRequest& request,
                   std::string& error);

// "on | off | ...": the forms of the commands, one line.
std::string control_forms();
// One line per command: its form, its control code and what it does.
std::string control_help();

}  // namespace site
