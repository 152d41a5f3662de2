/*
 * Traces each host call the device makes before doing anything else with it, so a record whose
 * append fails still shows in the trace. SendSP leaves a flag and SaveDeviceHistory an error text
 * for the accessors. begin_cycle() clears the flag alone; the text stays until another failure
 * replaces it.
 */
#include "tools/runner/runner_sink.h"

#include "host/runtime/trace_format.h"

namespace runner {

void RunnerSink::trace(const std::string& line) {
  // The plug-in's own lines go to the same stream, flushed, so the order is the call order.
  if (trace_) out_ << "host: " << line << std::endl;
}

void RunnerSink::Request(const SPModbus::Request& request) { trace(trace_format::request(request)); }
void RunnerSink::OpenPort() { trace(trace_format::open_port()); }
void RunnerSink::Reset() { trace(trace_format::reset()); }

bool RunnerSink::InitSetting(const Json::Value&) {
  trace(trace_format::init_setting());
  return true;
}

bool RunnerSink::SendSP(int type, const void*, int length, bool) {
  trace(trace_format::send_sp(type, length));
  handed_over_ = true;
  return true;
}

bool RunnerSink::SaveDeviceHistory(const void* data, int length) {
  trace(trace_format::save_history(length));
  // With no history writer set there is nothing to fail, so the device is told the record was
  // saved.
  if (history_ == nullptr) return true;
  std::string error;
  if (!history_->append(data, length, error)) {
    history_error_ = error;
    return false;
  }
  return true;
}

void RunnerSink::CheckThresholdBool(const rule_value& c, bool) {
  // trace() tests this too, but only after its argument has been built.
  if (!trace_) return;
  trace(trace_format::check_threshold(c));
}

bool RunnerSink::DoBatchCheckThreshold(const std::list<rule_value>& rules) {
  trace(trace_format::batch_check(rules.size()));
  for (const rule_value& r : rules) {
    err_ << "alarm " << (r.state ? "raised: " : "cleared: ") << r.name1 << " (" << r.id1
         << ", seq " << r.seq << ")\n";
    // Counts rules, not batches, raised and cleared alike.
    ++alarm_events_;
  }
  err_.flush();
  return true;
}

int RunnerSink::DeviceIoControl(int code, const void*, int, void*, int, int&) {
  trace(trace_format::device_io_control(code));
  return 0;
}

}  // namespace runner
