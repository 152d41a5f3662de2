#pragma once
#include <string>
#include <vector>

#include "tools/site/control_request.h"

// The command line's reader of the command vocabulary: a command in words.
namespace site {

// From the command's words: on | off | return-temp V | return-humidity V | write ADDR VALUE |
// write-many ADDR V... | signal JSON | switch TEXT | code N [HEX]. False with a one-line message.
bool parse_control(const std::vector<std::string>& words, ControlCommand& request,
                   std::string& error);

// "on | off | ...": the forms of the commands, one line.
std::string control_forms();
// One line per command: its form, its control code and what it does.
std::string control_help();

}  // namespace site
