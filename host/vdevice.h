#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/json.h>

#include "host_api.h"
#include "rule_value.h"

class HostSink;

// The root of the host's device chain. Virtual operations are declared in the host's slot order.
class HOST_API VDeviceInterface {
 public:
  VDeviceInterface();

  virtual double Get_Value(unsigned int index, const std::string& name) const {
    (void)index;
    (void)name;
    throw std::out_of_range("数据未就绪");
  }
  virtual bool LoadFromCache(const std::string& text) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()));
  }
  virtual bool LoadFromCache(const unsigned char* bytes, int length);
  virtual uint32_t DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                              int& ret_len);
  virtual void RoundDone();
  virtual bool UseControllerDb() { return use_controller_db_; }
  virtual ~VDeviceInterface();
  virtual void Reset();
  virtual bool InitV();
  virtual bool Init();
  virtual bool InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& type) const;

  // Host state, public so that the host's own machinery (and its tests) can reach it.
  uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
  bool data_valid_ = false;
  bool batch_result_ = false;
  unsigned short check_seq_ = 1;
  boost::posix_time::ptime update_time_;  // not-a-date-time until the first completed cycle
  std::list<rule_value> rule_values_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;

  // Where this device's hand-overs, history, checks and port operations go (stand-in host).
  HostSink* sink() const;
  void set_sink(HostSink* sink) { sink_ = sink; }

 private:
  HostSink* sink_ = nullptr;
};

class HOST_API OrvVDevice : public VDeviceInterface {
 public:
  OrvVDevice();
  ~OrvVDevice() override;

  virtual std::shared_ptr<OrvVDevice> GetChildVDevice(int index) {
    (void)index;
    return {};
  }
  virtual std::vector<std::shared_ptr<OrvVDevice>> GetAllChildVDevices() { return {}; }

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& ret_len) override;

  // The host's threshold machinery: remembers each name's last state and queues a rule when it
  // changes; the batch is submitted at the end of a cycle.
  bool CheckThresholdBool(int kind, const std::string& id1, const std::string& id2,
                          const std::string& name1, const std::string& name2, bool state,
                          unsigned short seq);
  bool DoBatchCheckThreshold(std::list<rule_value>& rules);
  bool SaveDeviceHistory(const void* data, int length);

 private:
  std::map<std::string, bool> last_states_;  // each alarm name's last reported state
};
