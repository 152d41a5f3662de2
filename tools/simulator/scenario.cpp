#include "tools/simulator/scenario.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <json/json.h>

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
      if (!v.isIntegral() || v.asLargestInt() < 0 || v.asLargestInt() > limit) {
        error = std::string(is_bits ? "bit " : "register ") + key + " must be an integer 0.." +
                std::to_string(limit);
        return false;
      }
      if (is_bits)
        bits.emplace_back(address, static_cast<uint8_t>(v.asInt()));
      else
        registers.emplace_back(address, static_cast<uint16_t>(v.asInt()));
    }
  }
  std::lock_guard<std::mutex> lock(image.mutex);
  for (const auto& b : bits) image.set_bit(b.first, b.second);
  for (const auto& r : registers) image.set_reg(r.first, r.second);
  return true;
}

bool apply_scenario_file(const std::string& path, UnitImage& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "scenario file " + path + " cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!apply_scenario_text(text.str(), image, error)) {
    error = "scenario file " + path + " " + error;
    return false;
  }
  return true;
}

bool apply_record_file(const std::string& path, UnitImage& image, std::string& error,
                       std::string& note) {
  history::Contents contents;
  if (!history::read_file(path, contents, error)) return false;
  if (contents.records.empty()) {
    error = path + " holds " + std::to_string(contents.torn_bytes) +
            " bytes, less than one 839-byte record";
    return false;
  }
  note = "serving record " + std::to_string(contents.records.size()) + " of " + path;
  if (contents.torn_bytes != 0)
    note += " (" + std::to_string(contents.torn_bytes) + " torn bytes after it ignored)";
  std::lock_guard<std::mutex> lock(image.mutex);
  image.load_record(contents.records.back().data());
  return true;
}

}  // namespace sim
