#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include <json/json.h>

// The device's part of the settings object the host hands to InitSetting: the operating mode
// (appSetting.b_mode) and, in mode 3, the alarm keys of the threshold table (thresholdSetting).
// A value of a kind that has no text is skipped with a line, never thrown into the host. Every
// diagnostic line goes to `out` (the device passes standard output).
namespace velmora {

// appSetting.b_mode, when present with a text: the mode it names (atoi of the text), with the
// line "InitSetting ID b_mode_:MODE". Unchanged when absent or skipped.
void read_mode(const Json::Value& settings, uint32_t device_id, int& mode, std::ostream& out);

// What the threshold table gives each key, and what the host already knows of it.
struct ThresholdTable {
  std::map<std::string, std::string>& signal_names;  // key -> SignalName
  std::map<std::string, std::string>& alarm_ids;     // key -> "NMAlarmID;ID;SignalNumber;"
  const std::map<std::string, int>& levels;           // the host's, only read
  const std::map<std::string, float>& values;         // the host's, only read
};

// thresholdSetting: each object entry's signal name and alarm ids, with the lines "here 1",
// "here 2", "here KEY", "DATA_ID FIELD is missing" and "mobile:KEY:IDS level:L value:V" (the
// host's level and value for the key, as a default value when the host has none).
void read_threshold_setting(const Json::Value& settings, uint32_t data_id, ThresholdTable table,
                            std::ostream& out);

}  // namespace velmora
