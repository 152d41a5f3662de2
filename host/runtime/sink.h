#pragma once
#include <list>
#include <string>

#include <json/json.h>

#include "host/rule_value.h"
#include "host/spmodbus.h"

// Where the stand-in host sends what a device hands it. One sink per device; the runner's sink
// prints, stores history and tracks alarms, the tests' sink records every call.
class HOST_API HostSink {
 public:
  virtual ~HostSink();

  virtual void Request(const SPModbus::Request& request) { (void)request; }
  virtual void OpenPort() {}
  virtual void Reset() {}
  virtual void RefreshStatus() {}
  virtual bool InitSetting(const Json::Value& settings) {
    (void)settings;
    return true;
  }
  virtual bool SendSP(int type, const void* data, int length, bool delay) {
    (void)type, (void)data, (void)length, (void)delay;
    return true;
  }
  virtual bool SaveDeviceHistory(const void* data, int length) {
    (void)data, (void)length;
    return true;
  }
  // Every check as the device made it; `raised` tells whether the host queued a rule for it.
  virtual void CheckThresholdBool(const rule_value& check, bool queued) { (void)check, (void)queued; }
  // The queued rules of one cycle; the result is what the host answers the device.
  virtual bool DoBatchCheckThreshold(const std::list<rule_value>& rules) {
    (void)rules;
    return true;
  }
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                              int& ret_len) {
    (void)code, (void)in, (void)in_len, (void)out, (void)out_len, (void)ret_len;
    return 0;
  }

  // The sink a device uses until the host gives it one: accepts everything, keeps nothing.
  static HostSink& null_sink();
};
