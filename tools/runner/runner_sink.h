#pragma once
#include <ostream>
#include <string>

#include "host/runtime/sink.h"
#include "tools/history/history_file.h"

namespace runner {

// The runner's host: prints the trace of every host call (stdout), reports alarm events
// (stderr), appends each handed-over record to the history file, and tells the runner whether
// the current cycle reached the hand-over.
class RunnerSink : public HostSink {
 public:
  RunnerSink(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void set_trace(bool on) { trace_ = on; }
  void set_history(history::Writer* writer) { history_ = writer; }

  void Request(const SPModbus::Request& request) override;
  void OpenPort() override;
  void Reset() override;
  bool InitSetting(const Json::Value& settings) override;
  bool SendSP(int type, const void* data, int length, bool delay) override;
  bool SaveDeviceHistory(const void* data, int length) override;
  void CheckThresholdBool(const rule_value& check, bool queued) override;
  bool DoBatchCheckThreshold(const std::list<rule_value>& rules) override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& ret_len) override;

  // Per cycle: whether the record was handed over, and whether history failed.
  void begin_cycle() { handed_over_ = false; }
  bool handed_over() const { return handed_over_; }
  const std::string& history_error() const { return history_error_; }
  long alarm_events() const { return alarm_events_; }

 private:
  void trace(const std::string& line);

  std::ostream& out_;
  std::ostream& err_;
  bool trace_ = false;
  history::Writer* history_ = nullptr;
  bool handed_over_ = false;
  std::string history_error_;
  long alarm_events_ = 0;
};

}  // namespace runner
