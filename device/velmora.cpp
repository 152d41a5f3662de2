/*
 * Sets the unit's line defaults and device id, and answers every single-variable query with an
 * exception whose text tells missing, stale and unsupported data apart.
 */
#include "device/velmora.h"

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

Velmora::Velmora() {
  ctrl_status_ = -1;
  ctrl_value_ = -1;
  device_type_ = "velmora";
  baud_rate_ = 9600;
  port_option_ = 1;
}

Velmora::~Velmora() = default;

double Velmora::Get_Value(unsigned int, const std::string&) const {
  boost::posix_time::ptime updated;
  bool valid;
  {
    // RoundDone writes both fields under this lock, possibly on another thread.
    std::lock_guard<std::mutex> lock(record_mutex_);
    valid = data_valid_;
    updated = update_time_;
  }
  if (!valid) throw std::out_of_range("数据未就绪");
  const boost::posix_time::ptime now = clock_();
  const int64_t age = (now - updated).total_seconds();
  // Ages are whole seconds: 60 still counts as fresh, 61 is stale.
  if (age >= 61) throw std::out_of_range("数据已超时");
  // Fresh data, but the device answers no single-variable queries.
  throw std::out_of_range("不支持变量");
}

bool Velmora::InitSetting(const Json::Value& settings) {
  set_device_id(DataId());
  return UniDataDevice::InitSetting(settings);
}
