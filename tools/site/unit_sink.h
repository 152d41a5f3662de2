#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime/sink.h"
#include "tools/history/unit_history.h"
#include "tools/site/unit_event.h"

namespace site {

// The host as one unit of a site sees it: the record handed over (SendSP) is kept for the
// cycle's event, SaveDeviceHistory appends to the unit's own history file on the line's thread
// (a record is on disk before its cycle counts as completed, as with one unit), and the threshold
// machinery's rules become alarm events.
class UnitSink : public HostSink {
 public:
  using Publish = std::function<void(UnitEvent)>;
  UnitSink(std::string unit, Publish publish) : unit_(std::move(unit)), publish_(std::move(publish)) {}

  void set_history(history::UnitHistory* history) { history_ = history; }
  // Every call the device makes into the host, one line each ("host: CALL"; with several units
  // "host: UNIT: CALL"), when set.
  void set_trace(std::ostream* out, bool name_unit) {
    trace_ = out;
    name_unit_ = name_unit;
  }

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

  void begin_cycle(long cycle);
  bool handed_over() const { return handed_over_; }
  std::shared_ptr<const std::vector<uint8_t>> record() const { return record_; }
  // Set once the history file failed; the unit stops then.
  const std::string& history_error() const { return history_error_; }
  long alarm_events() const { return alarm_events_; }

 private:
  void trace(const std::string& line);

  std::string unit_;
  Publish publish_;
  history::UnitHistory* history_ = nullptr;
  std::ostream* trace_ = nullptr;
  bool name_unit_ = false;
  long cycle_ = 0;
  bool handed_over_ = false;
  std::shared_ptr<const std::vector<uint8_t>> record_;
  std::string history_error_;
  long alarm_events_ = 0;
};

}  // namespace site
