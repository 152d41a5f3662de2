#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/runtime/sink.h"
#include "host/runtime/trace_format.h"

// Records every call a device makes into the host, in order, for tests. `calls` holds one line
// per call in the runner's trace format (host/runtime/trace_format.h, without "host: "); the
// payloads are kept beside it.
class RecordingSink : public HostSink {
 public:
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

  std::vector<std::string> calls;
  std::vector<SPModbus::Request> requests;
  std::vector<std::vector<uint8_t>> sent;     // SendSP payloads
  std::vector<bool> sent_delayed;             // SendSP's delay flag, one per payload
  std::vector<std::vector<uint8_t>> history;  // SaveDeviceHistory payloads
  std::vector<rule_value> checks;
  std::vector<size_t> batch_sizes;
  std::vector<Json::Value> settings;

  bool batch_answer = true;     // what DoBatchCheckThreshold answers
  int ioctl_answer = 0;         // what the base DeviceIoControl answers
  int ioctl_calls = 0;

  void clear();
  size_t count(const std::string& prefix) const;
};
