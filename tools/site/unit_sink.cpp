#include "tools/site/unit_sink.h"

#include "host/runtime/trace_format.h"

#include <chrono>
#include <ostream>

namespace site {

void UnitSink::trace(const std::string& line) {
  if (trace_ == nullptr) return;
  // One write per line: the plug-in's own lines and other units' traces never split it.
  *trace_ << ("host: " + (name_unit_ ? unit_ + ": " : std::string()) + line + "\n") << std::flush;
}

// A trace line is built only when a trace is asked for: every request passes here.
void UnitSink::Request(const SPModbus::Request& r) {
  if (trace_ != nullptr) trace(trace_format::request(r));
}
void UnitSink::OpenPort() {
  if (trace_ != nullptr) trace(trace_format::open_port());
}
void UnitSink::Reset() {
  if (trace_ != nullptr) trace(trace_format::reset());
}

bool UnitSink::InitSetting(const Json::Value&) {
  if (trace_ != nullptr) trace(trace_format::init_setting());
  return true;
}

void UnitSink::begin_cycle(long cycle) {
  cycle_ = cycle;
  handed_over_ = false;
  not_stored_ = false;
  record_.reset();
}

bool UnitSink::SendSP(int type, const void* data, int length, bool) {
  if (trace_ != nullptr) trace(trace_format::send_sp(type, length));
  handed_over_ = true;
  if (data != nullptr && length > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    record_ = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length);
  }
  return true;
}

bool UnitSink::SaveDeviceHistory(const void* data, int length) {
  if (trace_ != nullptr) trace(trace_format::save_history(length));
  if (history_ == nullptr) return true;
  const auto steady = std::chrono::steady_clock::now();
  if (!history_error_.empty() && steady < retry_at_) {
    not_stored_ = true;
    return false;
  }
  std::string error;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      WallClock::now().time_since_epoch());
  if (!history_->append(data, length, now.count(), error)) {
    not_stored_ = true;
    retry_at_ = steady + kHistoryRetry;
    // Told once: a retry failing again (perhaps for another reason) changes nothing.
    if (history_error_.empty()) change_ = HistoryChange::failed;
    history_error_ = error.empty() ? std::string("the history took no record") : error;
    return false;
  }
  if (!history_error_.empty()) {
    history_error_.clear();
    // A failure and its end within one cycle's wait cancel out: neither was told yet.
    change_ = change_ == HistoryChange::failed ? HistoryChange::none : HistoryChange::resumed;
  }
  return true;
}

void UnitSink::CheckThresholdBool(const rule_value& check, bool) {
  if (trace_ != nullptr) trace(trace_format::check_threshold(check));
}

int UnitSink::DeviceIoControl(int code, const void*, int, void*, int, int&) {
  if (trace_ != nullptr) trace(trace_format::device_io_control(code));
  return 0;
}

bool UnitSink::DoBatchCheckThreshold(const std::list<rule_value>& rules) {
  // The plug-in's own rule events are the host interface's: traced as a host gets them. The
  // site's alarms are the engine's, worked out from each record (AlarmTracker).
  if (trace_ != nullptr) trace(trace_format::batch_check(rules.size()));
  return true;
}

}  // namespace site
