#include "tools/simulator/scenario.h"

#include <memory>
#include <utility>
#include <vector>

#include <json/json.h>

#include "tools/common/files.h"
#include "tools/common/parse.h"
#include "tools/history/history_file.h"

namespace sim {

namespace {

bool address_of(const std::string& key, int& address) {
  if (key.empty() || key.size() > 5) return false;
  for (char c : key)
    if (c < '0' || c > '9') return false;
  address = std::stoi(key);
  return true;
}

}  // namespace

bool apply_scenario_text(const std::string& text, UnitImage& image, std::string& error) {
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
  std::vector<std::pair<int, uint8_t>> bits;
  std::vector<std::pair<int, uint16_t>> registers;
  for (const std::string& member : root.getMemberNames()) {
    const bool is_bits = member == "bits";
    if (!is_bits && member != "registers") {
      error = "has an unknown member \"" + member + "\" (only \"bits\" and \"registers\")";
      return false;
    }
    const Json::Value& table = root[member];
    if (!table.isObject()) {
      error = "member \"" + member + "\" must be an object of address: value";
      return false;
    }
    const velmora::BlockKind kind =
        is_bits ? velmora::BlockKind::bits : velmora::BlockKind::registers;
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
        bits.emplace_back(address, static_cast<uint8_t>(value));
      else
        registers.emplace_back(address, static_cast<uint16_t>(value));
    }
  }
  std::lock_guard<std::mutex> lock(image.mutex);
  for (const auto& b : bits) image.set_bit(b.first, b.second);
  for (const auto& r : registers) image.set_reg(r.first, r.second);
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
  if (!reader.read_record(reader.records() - 1, record, error)) return false;
  note = "serving record " + std::to_string(reader.records()) + " of " + path;
  if (reader.torn_bytes() != 0)
    note += " (" + std::to_string(reader.torn_bytes()) + " torn bytes after it ignored)";
  std::lock_guard<std::mutex> lock(image.mutex);
  image.load_record(record.data());
  return true;
}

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
