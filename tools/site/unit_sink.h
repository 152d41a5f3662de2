#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime/sink.h"
#include "tools/history/unit_history.h"
#include "tools/site/unit_event.h"

namespace site {

// The host as one unit of a site sees it: the record handed over (SendSP) is kept for the
// cycle's event, SaveDeviceHistory appends to the unit's own history file on the line's thread,
// and the threshold machinery's rule calls are traced (the site's alarms are worked out by the
// engine). A history that cannot take a record (a full disk) never stops the unit: the record is
// counted as not stored, the failure is told once, and storing is tried again at most every
// kHistoryRetry until it works.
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

  // How often a failed history is tried again: cheap enough to go unnoticed on a full disk, soon
  // enough that storing resumes within a few cycles of space coming back.
  static constexpr std::chrono::seconds kHistoryRetry{2};
  enum class HistoryChange { none, failed, resumed };

  void begin_cycle(long cycle);
  bool handed_over() const { return handed_over_; }
  std::shared_ptr<const std::vector<uint8_t>> record() const { return record_; }
  // The failure standing while the history takes no records; "" while it does.
  const std::string& history_error() const { return history_error_; }
  // Whether this cycle handed a record the history did not take.
  bool record_not_stored() const { return not_stored_; }
  // The history's change of state since the last call (failed or resumed), told once.
  HistoryChange take_history_change() {
    const HistoryChange change = change_;
    change_ = HistoryChange::none;
    return change;
  }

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
  bool not_stored_ = false;
  HistoryChange change_ = HistoryChange::none;
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace site
