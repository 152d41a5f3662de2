#include "device/settings.h"

#include <cstdlib>
#include <cstring>

namespace velmora {

namespace {

// A member that is present and not null, or nullptr.
const Json::Value* member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* v = object.find(key, key + std::strlen(key));
  return v == nullptr || v->isNull() ? nullptr : v;
}

// The value as text, as the JSON library converts it. Arrays and objects have no text: the value
// is skipped with a line instead of letting the library's exception reach the host.
bool as_text(const Json::Value& v, const std::string& what, std::string& text, std::ostream& out) {
  if (v.isArray() || v.isObject()) {
    out << "InitSetting skipped " << what << ": not a number or text" << std::endl;
    return false;
  }
  text = v.asString();
  return true;
}

// The host's entry for a key, or what a lookup that added it would have found there.
template <typename T>
T known(const std::map<std::string, T>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? T{} : it->second;
}

}  // namespace

void read_mode(const Json::Value& settings, uint32_t device_id, int& mode, std::ostream& out) {
  const Json::Value* app = member(settings, "appSetting");
  if (app == nullptr || !app->isObject()) return;
  const Json::Value* value = member(*app, "b_mode");
  if (value == nullptr) return;
  std::string text;
  if (!as_text(*value, "b_mode", text, out)) return;
  mode = std::atoi(text.c_str());
  out << "InitSetting " << device_id << " b_mode_:" << mode << std::endl;
}

void read_threshold_setting(const Json::Value& settings, uint32_t data_id, ThresholdTable table,
                            std::ostream& out) {
  out << "here 1" << std::endl;
  const Json::Value* entries = member(settings, "thresholdSetting");
  if (entries == nullptr) return;
  out << "here 2" << std::endl;
  if (!entries->isObject()) {
    if (entries->isArray())
      out << "InitSetting skipped thresholdSetting: not an object" << std::endl;
    return;
  }
  static const char* const kIdFields[3] = {"NMAlarmID", "ID", "SignalNumber"};
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    const std::string key = it.name();
    out << "here " << key << std::endl;
    const Json::Value& entry = *it;
    if (!entry.isObject()) continue;
    std::string text;
    if (const Json::Value* name = member(entry, "SignalName"))
      if (as_text(*name, key + " SignalName", text, out)) table.signal_names[key] = text;
    std::string ids;
    for (const char* field : kIdFields) {
      const Json::Value* v = member(entry, field);
      if (v == nullptr)
        out << data_id << " " << field << " is missing" << std::endl;
      else if (as_text(*v, key + " " + field, text, out))
        ids += text;
      ids += ";";
    }
    out << "mobile:" << key << ":" << ids << " level:" << known(table.levels, key)
        << " value:" << known(table.values, key) << std::endl;
    table.alarm_ids[key] = ids;
  }
}

}  // namespace velmora
