#include "tools/site/unit_sink.h"

#include <ostream>

namespace site {

void UnitSink::trace(const std::string& line) {
  if (trace_ != nullptr) *trace_ << "host: " << unit_ << ": " << line << std::endl;
}

void UnitSink::Request(const SPModbus::Request& r) {
  if (trace_ == nullptr) return;
  trace("request " + std::to_string(static_cast<int>(r.function)) + " " +
        std::to_string(r.address) + " " + std::to_string(r.count));
}

bool UnitSink::InitSetting(const Json::Value&) {
  trace("InitSetting");
  return true;
}

void UnitSink::begin_cycle(long cycle) {
  cycle_ = cycle;
  handed_over_ = false;
  record_.reset();
}

bool UnitSink::SendSP(int type, const void* data, int length, bool) {
  trace("SendSP " + std::to_string(type) + " " + std::to_string(length));
  handed_over_ = true;
  if (data != nullptr && length > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    record_ = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length);
  }
  return true;
}

bool UnitSink::SaveDeviceHistory(const void* data, int length) {
  trace("SaveDeviceHistory " + std::to_string(length));
  if (history_ == nullptr || !history_error_.empty()) return true;
  std::string error;
  if (!history_->append(data, length, error)) {
    history_error_ = error;
    return false;
  }
  return true;
}

bool UnitSink::DoBatchCheckThreshold(const std::list<rule_value>& rules) {
  trace("DoBatchCheckThreshold " + std::to_string(rules.size()));
  for (const rule_value& r : rules) {
    UnitEvent e;
    e.kind = UnitEvent::Kind::alarm;
    e.unit = unit_;
    e.cycle = cycle_;
    e.time = WallClock::now();
    e.raised = r.state;
    e.alarm_name = r.name1;
    e.alarm_id = r.id1;
    e.seq = r.seq;
    ++alarm_events_;
    publish_(std::move(e));
  }
  return true;
}

}  // namespace site
