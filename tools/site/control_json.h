#pragma once
#include <string>

#include <json/json.h>

#include "tools/site/control_request.h"

// The reader of the command vocabulary in JSON, one schema for the live page and MQTT:
//   {"command":"on"|"off"|"return-temp"|"return-humidity"|"signal","value":..,"id":..}
// "value" is the set-point for return-temp and return-humidity (a number or a decimal text,
// 0..6553.5, at most one decimal) and the {"signal_id":..,"SetValue":..} object for signal;
// "id" (optional, a text of at most 64 characters) names the command so that its answer can
// carry it. Each face parses the text itself (its own size limit and wording) and hands the
// object here.
namespace site {

constexpr size_t kMaxCommandId = 64;

// The command without its unit, its "id" in `out.id`. False with a one-line reason when the object
// is not a command; `out.id` is filled whenever it could be read, so the answer still carries it.
bool read_control_json(const Json::Value& object, ControlCommand& out, std::string& error);

}  // namespace site
