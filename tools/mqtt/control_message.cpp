#include "tools/mqtt/control_message.h"

#include <json/json.h>

#include "tools/common/json_text.h"
#include "tools/mqtt/command_expiry.h"
#include "tools/site/control_json.h"

namespace mqtt {

bool parse_control_message(const std::string& payload, const std::string& unit,
                           ControlMessage& message, std::string& error,
                           std::chrono::system_clock::time_point now) {
  message = ControlMessage{};
  message.command.unit = unit;
  if (payload.size() > kMaxControlMessage) {
    error = "the command is larger than 1024 bytes";
    return false;
  }
  Json::Value root;
  std::string parse_error;
  if (!tools::parse_json_bounded(payload, tools::JsonBounds{kMaxControlMessage, kMaxControlDepth},
                                 root, parse_error)) {
    error = "the command is not JSON: " + parse_error;
    return false;
  }
  // The id first, so that even an expired or malformed command is answered under its name.
  if (root.isObject() && root["id"].isString() &&
      root["id"].asString().size() <= site::kMaxCommandId)
    message.id = root["id"].asString();
  if (root.isObject() && root.isMember("expires")) {
    if (!expiry_allows(root["expires"], now, error)) return false;
    root.removeMember("expires");
  }
  site::JsonCommand command;
  const bool ok = site::read_control_json(root, command, error);
  if (!ok) return false;
  message.id = command.id;
  message.command.label = command.request.label;
  message.command.code = command.request.code;
  message.command.input = command.request.input;
  return true;
}

}  // namespace mqtt
