#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

// Writes a record into the signal document. The first pass creates every member; it keeps the
// members' addresses so later passes assign in place instead of looking 460 keys up again (the
// document's members are never removed, so the addresses stay valid until forget()).
namespace signals {

class DocumentWriter {
 public:
  void render(const uint8_t* record, Json::Value& document);
  // The document may have been changed behind the writer's back: find the members again.
  void forget() { slots_.clear(); }

 private:
  void locate(Json::Value& document);
  std::vector<Json::Value*> slots_;
};

// "更新时间" from the record's time stamp: year-month-day hour:minute:second, no leading zeros.
std::string time_text(const uint8_t* record);

}  // namespace signals
