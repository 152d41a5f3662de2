#include "tools/mqtt/control_message.h"

#include <json/json.h>

#include "tools/common/parse.h"
#include "tools/site/control_json.h"

namespace mqtt {

bool parse_control_message(const std::string& payload, const std::string& unit,
                           ControlMessage& message, std::string& error) {
  message = ControlMessage{};
  message.command.unit = unit;
  if (payload.size() > kMaxControlMessage) {
    error = "the command is larger than 1024 bytes";
    return false;
  }
  Json::Value root;
  std::string parse_error;
  if (!tools::parse_json(payload, root, parse_error, true)) {
    error = "the command is not JSON: " + parse_error;
    return false;
  }
  site::JsonCommand command;
  const bool ok = site::read_control_json(root, command, error);
  message.id = command.id;
  if (!ok) return false;
  message.command.label = command.request.label;
  message.command.code = command.request.code;
  message.command.input = command.request.input;
  return true;
}

}  // namespace mqtt
