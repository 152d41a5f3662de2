/*
 * Reads a command in stages, cheapest first: size, JSON within bounds, id, expiry, then the shared
 * reader for the rest. A failure at any stage returns at once, with `command` holding the unit and
 * whatever id had been read by then.
 */
#include "tools/mqtt/control_message.h"

#include <json/json.h>

#include "tools/common/json_text.h"
#include "tools/mqtt/command_expiry.h"
#include "tools/site/control_json.h"

namespace mqtt {

bool parse_control_message(const std::string& payload, const std::string& unit,
                           site::ControlCommand& command, std::string& error,
                           std::chrono::system_clock::time_point now) {
  // Clears what a reused object may still hold, such as an older id or expiry.
  command = site::ControlCommand{};
  command.unit = unit;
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
    command.id = root["id"].asString();
  std::optional<std::chrono::system_clock::time_point> expires;
  if (root.isObject() && root.isMember("expires")) {
    std::chrono::system_clock::time_point at;
    if (!expiry_allows(root["expires"], now, at, error)) return false;
    expires = at;
    root.removeMember("expires");
  }
  // Kept aside because the shared reader gets the whole command to fill; the unit is set again for
  // the same reason.
  const std::string id = command.id;
  if (!site::read_control_json(root, command, error)) {
    if (command.id.empty()) command.id = id;
    command.unit = unit;
    return false;
  }
  command.unit = unit;
  // Set only after the shared reader is through, so that nothing it writes can replace the expiry.
  command.expires = expires;
  return true;
}

}  // namespace mqtt
