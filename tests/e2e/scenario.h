#pragma once
#include <json/json.h>

// The scenario the end-to-end tests share: values set in every block, each different from the
// running unit's, so a block that went missing or was taken from another request's reply shows
// in the document.
namespace e2e {

inline constexpr char kEveryBlockScenario[] = R"({
  "bits": {"7003": 1, "7067": 1, "8141": 0, "8522": 1, "8610": 1},
  "registers": {"7005": 231, "7066": 1, "7099": 87, "8102": 801, "8503": 333, "8620": 2900,
                "8801": 1, "8802": 34464, "3501": 245, "3510": 0}
})";

// A document without its time, which every build and cache load renews.
inline Json::Value without_time(Json::Value d) {
  d.removeMember("更新时间");
  return d;
}

}  // namespace e2e
