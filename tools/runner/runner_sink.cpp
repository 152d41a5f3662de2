#include "tools/runner/runner_sink.h"

#include "host/runtime/recording_sink.h"

namespace runner {

void RunnerSink::trace(const std::string& line) {
  // The plug-in's own lines go to the same stream, flushed, so the order is the call order.
  if (trace_) out_ << "host: " << line << std::endl;
}

void RunnerSink::Request(const SPModbus::Request& request) { trace(describe(request)); }
void RunnerSink::OpenPort() { trace("OpenPort"); }
void RunnerSink::Reset() { trace("Reset"); }

bool RunnerSink::InitSetting(const Json::Value&) {
  trace("InitSetting");
  return true;
}

bool RunnerSink::SendSP(int type, const void*, int length, bool) {
  trace("SendSP " + std::to_string(type) + " " + std::to_string(length));
  handed_over_ = true;
  return true;
}

bool RunnerSink::SaveDeviceHistory(const void* data, int length) {
  trace("SaveDeviceHistory " + std::to_string(length));
  if (history_ == nullptr) return true;
  std::string error;
  if (!history_->append(data, length, error)) {
    history_error_ = error;
    return false;
  }
  return true;
}

void RunnerSink::CheckThresholdBool(const rule_value& c, bool) {
  if (!trace_) return;
  trace("CheckThresholdBool " + std::to_string(c.kind) + " " + c.id1 + " " + c.id2 + " " +
        c.name1 + " " + c.name2 + (c.state ? " true " : " false ") + std::to_string(c.seq));
}

bool RunnerSink::DoBatchCheckThreshold(const std::list<rule_value>& rules) {
  trace("DoBatchCheckThreshold " + std::to_string(rules.size()));
  for (const rule_value& r : rules) {
    err_ << "alarm " << (r.state ? "raised: " : "cleared: ") << r.name1 << " (" << r.id1
         << ", seq " << r.seq << ")\n";
    ++alarm_events_;
  }
  err_.flush();
  return true;
}

int RunnerSink::DeviceIoControl(int code, const void*, int, void*, int, int&) {
  trace("DeviceIoControl " + std::to_string(code));
  return 0;
}

}  // namespace runner
