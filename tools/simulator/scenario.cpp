/*
 * Fills a unit's image from a record file and a JSON scenario, and builds the model that can drive
 * it afterwards. Scenario text is first checked whole into a Scenario; its bits and registers then
 * go into the image under the image's mutex, while its events reach only the model. load_image()
 * and model_of() each read the scenario file for themselves, the one for the starting values, the
 * other for the events and the values handed to set_pinned(). Failures come back as false or
 * nullptr with a reason in error.
 */
#include "tools/simulator/scenario.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <json/json.h>

#include "tools/common/files.h"
#include "tools/common/parse.h"
#include "tools/history/history_file.h"

namespace sim {

namespace {

// Digits only, so a sign or a space is refused. At most five of them keeps std::stoi within range:
// the largest result is 99999, and whether the unit has that address is for the caller to check.
bool address_of(const std::string& key, int& address) {
  if (key.empty() || key.size() > 5) return false;
  for (char c : key)
    if (c < '0' || c > '9') return false;
  address = std::stoi(key);
  return true;
}

// Faults in time: [{"at_s": 600, "fault": "fan_failure"}, {"at_s": 1200, "repair": "fan_failure"}].
bool read_events(const Json::Value& list, std::vector<FaultEvent>& events, std::string& error) {
  if (!list.isArray() || list.size() > 1000) {
    error = "member \"events\" must be a list of at most 1000 {\"at_s\": S, \"fault\" or \"repair\": NAME}";
    return false;
  }
  for (const Json::Value& e : list) {
    const std::string where = "event " + std::to_string(events.size() + 1);
    // The two isMember() results are equal when both names are present or both are missing, so
    // this asks for exactly one. The size of 2 then leaves no room for a further, misspelt member.
    if (!e.isObject() || e.size() != 2 || !e.isMember("at_s") ||
        e.isMember("fault") == e.isMember("repair")) {
      error = where + " must be {\"at_s\": S, \"fault\": NAME} or {\"at_s\": S, \"repair\": NAME}";
      return false;
    }
    const Json::Value& at = e["at_s"];
    if (!at.isNumeric() || !std::isfinite(at.asDouble()) || at.asDouble() < 0 ||
        at.asDouble() > 1e9) {
      error = where + ": \"at_s\" must be model seconds, 0 or more";
      return false;
    }
    FaultEvent event;
    event.at_s = at.asDouble();
    event.repair = e.isMember("repair");
    const Json::Value& name = e[event.repair ? "repair" : "fault"];
    // fault_named() fills event.fault as it checks the name. The error lists the known names by
    // walking the enum from 0 to kFaultCount - 1, so the fault values must stay contiguous.
    if (!name.isString() || !fault_named(name.asString(), event.fault)) {
      std::string known;
      for (int i = 0; i < kFaultCount; ++i)
        known += std::string(i ? ", " : "") + fault_name(static_cast<UnitFault>(i));
      error = where + " names no fault the model knows (" + known + ")";
      return false;
    }
    events.push_back(event);
  }
  return true;
}

}  // namespace

// Works on a local Scenario and moves it to out at the very end, so a failure leaves out as it
// was. The messages have no subject of their own ("is not valid JSON", "names bit ..."), because
// the file functions put "scenario file PATH" in front. For {"registers": {"3501": 245}} the
// result holds the one pair (3501, 245), provided the unit serves that register.
bool read_scenario_text(const std::string& text, Scenario& out, std::string& error) {
  Json::Value root;
  std::string parse_error;
  if (!tools::parse_json(text, root, parse_error, /*reject_duplicate_keys=*/true)) {
    error = "is not valid JSON (" + parse_error + ")";
    return false;
  }
  if (!root.isObject()) {
    error = R"(must be a JSON object like {"bits": {"7001": 1}, "registers": {"3501": 245}})";
    return false;
  }
  Scenario scenario;
  for (const std::string& member : root.getMemberNames()) {
    if (member == "events") {
      if (!read_events(root[member], scenario.events, error)) return false;
      continue;
    }
    const bool is_bits = member == "bits";
    if (!is_bits && member != "registers") {
      error = "has an unknown member \"" + member +
              "\" (only \"bits\", \"registers\" and \"events\")";
      return false;
    }
    const Json::Value& table = root[member];
    if (!table.isObject()) {
      error = "member \"" + member + "\" must be an object of address: value";
      return false;
    }
    const velmora::BlockKind kind =
        is_bits ? velmora::BlockKind::bits : velmora::BlockKind::registers;
    // These limits are also what keeps the casts below from cutting a value: 65535 still fits
    // uint16_t, and 65536 is refused before it could become 0.
    const long long limit = is_bits ? 1 : 65535;
    for (const std::string& key : table.getMemberNames()) {
      int address = 0;
      if (!address_of(key, address) || !UnitImage::serves(kind, address, 1)) {
        error = "names " + std::string(is_bits ? "bit " : "register ") + key +
                ", which the unit does not serve";
        return false;
      }
      const Json::Value& v = table[key];
      long long value = 0;
      if (!tools::json_whole_number(v, 0, limit, value)) {
        error = std::string(is_bits ? "bit " : "register ") + key + " must be an integer 0.." +
                std::to_string(limit);
        return false;
      }
      if (is_bits)
        scenario.bits.emplace_back(address, static_cast<uint8_t>(value));
      else
        scenario.registers.emplace_back(address, static_cast<uint16_t>(value));
    }
  }
  out = std::move(scenario);
  return true;
}

// The text is read in full before the lock is taken, so a bad scenario changes nothing in the
// image and parsing holds nobody up. One lock covers both loops, so whoever takes the mutex sees
// all the new values or none. The caller must not hold it already. Events are dropped here;
// model_of() picks them up.
bool apply_scenario_text(const std::string& text, UnitImage& image, std::string& error) {
  Scenario scenario;
  if (!read_scenario_text(text, scenario, error)) return false;
  std::lock_guard<std::mutex> lock(image.mutex);
  for (const auto& b : scenario.bits) image.set_bit(b.first, b.second);
  for (const auto& r : scenario.registers) image.set_reg(r.first, r.second);
  return true;
}

bool apply_scenario_file(const std::string& path, UnitImage& image, std::string& error) {
  std::string text;
  if (!tools::read_small_file(path, "scenario file", tools::kMaxJsonFileBytes, text, error))
    return false;
  if (!apply_scenario_text(text, image, error)) {
    error = "scenario file " + path + " " + error;
    return false;
  }
  return true;
}

bool apply_record_file(const std::string& path, UnitImage& image, std::string& error,
                       std::string& note) {
  // Only the last whole record is read, so a history file of any length is served at once.
  history::Reader reader;
  if (!reader.open(path, error, "record file")) return false;
  if (reader.records() == 0) {
    error = path + " holds " + std::to_string(reader.torn_bytes()) +
            " bytes, less than one 839-byte record";
    return false;
  }
  history::Record record;
  // Records are indexed from 0 but counted from 1 in the note: with five records, index 4 is read
  // and the note says "serving record 5".
  if (!reader.read_record(reader.records() - 1, record, error)) return false;
  note = "serving record " + std::to_string(reader.records()) + " of " + path;
  if (reader.torn_bytes() != 0)
    note += " (" + std::to_string(reader.torn_bytes()) + " torn bytes after it ignored)";
  std::lock_guard<std::mutex> lock(image.mutex);
  image.load_record(record.data());
  return true;
}

// A plain true keeps params as they came, while false is refused like any other non-object. An
// object changes only the settings it names, so the caller's values act as defaults. The changes
// gather in a copy that is assigned at the end, so one bad setting leaves params untouched.
bool read_model_params(const Json::Value& json, ModelParams& params, std::string& error) {
  if (json.isBool() && json.asBool()) return true;
  if (!json.isObject()) {
    error = "must be true or an object of the model's settings, like {\"load_kw\": 18}";
    return false;
  }
  struct Setting {
    const char* key;
    double ModelParams::*field;
    double low, high;
  };
  // Each row ties a JSON key to its field and its range, both ends included. A new setting of type
  // double needs only a row here: the lookup, the range check and the list of known names all
  // follow the table.
  static const Setting kSettings[] = {
      {"load_kw", &ModelParams::load_kw, 0, 1000},
      {"load_swing", &ModelParams::load_swing, 0, 1},
      {"peak_hour", &ModelParams::peak_hour, 0, 24},
      {"start_hour", &ModelParams::start_hour, 0, 24},
      {"room_kj_per_k", &ModelParams::room_kj_per_k, 10, 1e7},
      {"envelope_kw_per_k", &ModelParams::envelope_kw_per_k, 0, 1000},
      {"outside_c", &ModelParams::outside_c, -40, 60},
      {"stage_kw", &ModelParams::stage_kw, 0, 1000},
      {"cop", &ModelParams::cop, 0.5, 10},
      {"band_k", &ModelParams::band_k, 0.1, 10},
      {"min_run_s", &ModelParams::min_run_s, 0, 3600},
      {"min_off_s", &ModelParams::min_off_s, 0, 3600},
      {"start_return_c", &ModelParams::start_return_c, -20, 60},
      {"start_humidity", &ModelParams::start_humidity, 5, 95},
      {"alarm_delay_s", &ModelParams::alarm_delay_s, 0, 3600},
      {"filter_clog_s", &ModelParams::filter_clog_s, 1, 1e7},
  };
  ModelParams read = params;
  for (const std::string& key : json.getMemberNames()) {
    const Json::Value& v = json[key];
    // The seed stays out of the table because it must be a whole number and its field is no
    // double.
    if (key == "seed") {
      long long seed = 0;
      if (!tools::json_whole_number(v, 0, 4294967295LL, seed)) {
        error = "\"seed\" must be an integer 0..4294967295";
        return false;
      }
      read.seed = static_cast<uint32_t>(seed);
      continue;
    }
    const Setting* setting = nullptr;
    for (const Setting& s : kSettings)
      if (key == s.key) setting = &s;
    if (setting == nullptr) {
      std::string known = "seed";
      for (const Setting& s : kSettings) known += std::string(", ") + s.key;
      error = "has an unknown member \"" + key + "\" (" + known + ")";
      return false;
    }
    // Finiteness is tested on its own because NaN would pass both range comparisons.
    if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < setting->low ||
        v.asDouble() > setting->high) {
      // A stream prints the limits briefly, 0.5 as "0.5", where std::to_string would give
      // "0.500000".
      std::ostringstream range;
      range << setting->low << ".." << setting->high;
      error = "\"" + key + "\" must be a number " + range.str();
      return false;
    }
    read.*(setting->field) = v.asDouble();
  }
  params = read;
  return true;
}

bool read_scenario_file(const std::string& path, Scenario& out, std::string& error) {
  std::string text;
  if (!tools::read_small_file(path, "scenario file", tools::kMaxJsonFileBytes, text, error))
    return false;
  if (!read_scenario_text(text, out, error)) {
    error = "scenario file " + path + " " + error;
    return false;
  }
  return true;
}

// nullptr means one of two things: the sources ask for no model, and error is untouched, or the
// scenario could not be read, and error says why. Callers therefore look at sources.model first.
// Without a scenario file the model gets empty lists of events, bits and registers.
std::unique_ptr<UnitModel> model_of(const ImageSources& sources, std::string& error) {
  if (!sources.model) return nullptr;
  Scenario scenario;
  if (!sources.scenario_file.empty() && !read_scenario_file(sources.scenario_file, scenario, error))
    return nullptr;
  auto model = std::make_unique<UnitModel>(sources.model_params, scenario.events);
  model->set_pinned(scenario.bits, scenario.registers);
  return model;
}

// The order matters: the record comes first and the scenario is written over it, so a scenario can
// alter single values of a recorded state. If the scenario then fails, the image keeps the record
// already loaded. With neither file the image stays as it was, and note is set only by a record.
bool load_image(const ImageSources& sources, UnitImage& image, std::string& error,
                std::string& note) {
  if (!sources.record_file.empty() &&
      !apply_record_file(sources.record_file, image, error, note))
    return false;
  if (!sources.scenario_file.empty() && !apply_scenario_file(sources.scenario_file, image, error))
    return false;
  return true;
}

}  // namespace sim
