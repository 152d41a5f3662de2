/*
 * Reads one JSON command object into a ControlCommand, checking the id first, then the member
 * names, then the verb with its value. The request itself is built by the shared vocabulary
 * functions, and the id is carried over into what they return.
 */
#include "tools/site/control_json.h"

#include "tools/site/set_point.h"

namespace site {

namespace {

const char* const kCommands = "on, off, return-temp, return-humidity or signal";

}  // namespace

bool read_control_json(const Json::Value& object, ControlCommand& out, std::string& error) {
  out = ControlCommand{};
  if (!object.isObject()) {
    error = "the command must be a JSON object: {\"command\":..,\"value\":..}";
    return false;
  }
  // A missing member reads as null here, so leaving out "id" and sending null are the same;
  // "value" behaves likewise below.
  const Json::Value& id = object["id"];
  if (!id.isNull()) {
    if (!id.isString() || id.asString().size() > kMaxCommandId) {
      error = "\"id\" must be a text of at most 64 characters";
      return false;
    }
    // Stored before the remaining checks, so that a refusal further down still leaves the id for
    // the answer.
    out.id = id.asString();
  }
  // The vocabulary makes the request; the id read above stays with it.
  auto take = [&out](ControlCommand request) {
    // The id has to be moved out first, because the next assignment replaces the whole of `out`.
    request.id = std::move(out.id);
    out = std::move(request);
  };
  for (const std::string& key : object.getMemberNames()) {
    if (key != "command" && key != "value" && key != "id") {
      error = "unknown member \"" + quoted_part(key) + "\" (known: command, value, id)";
      return false;
    }
  }
  const Json::Value& command = object["command"];
  if (!command.isString()) {
    error = std::string("\"command\" must be one of ") + kCommands;
    return false;
  }
  const std::string verb = command.asString();
  const Json::Value& value = object["value"];
  if (verb == "on" || verb == "off") {
    if (!value.isNull()) {
      error = verb + " takes no value";
      return false;
    }
    take(switch_request(verb == "on"));
    return true;
  }
  if (verb == "return-temp" || verb == "return-humidity") {
    uint16_t tenths = 0;
    if (value.isNull()) {
      error = verb + " needs a value, e.g. 24.5";
      return false;
    }
    if (!set_point_from_json(value, tenths)) {
      error = verb + " " + kSetPointForm;
      return false;
    }
    take(set_point_request(
        verb == "return-temp" ? SetPoint::return_temp : SetPoint::return_humidity, tenths));
    return true;
  }
  if (verb == "signal") {
    // Filled apart from `out`, since signal_request() assigns a whole new command and would wipe
    // the id.
    ControlCommand request;
    if (!signal_request(value, request, error)) return false;
    take(std::move(request));
    return true;
  }
  error = "unknown command '" + quoted_part(verb) + "': use " + kCommands;
  return false;
}

}  // namespace site
