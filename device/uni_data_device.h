#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/json.h>

#include "device/settings.h"
#include "host/ttime.h"

// The device base: turns the host's Modbus master into a device with one fixed raw record. It
// owns the record, the operating mode and the per-signal alarm keys from the settings (read by
// device/settings.h); it completes each cycle and accepts a cached record.
//
// The record is written on the reply path and by cache loads, and read by document passes that
// may run on another host thread; those three exclude each other on record_mutex_, held only for
// a copy and never across a host call.
template <typename Data, typename Base, int DataType>
class UniDataDevice : public Base {
 public:
  static constexpr int kDataSize = static_cast<int>(sizeof(Data));

  UniDataDevice() {
    std::memset(&data_, 0, sizeof data_);
    b_mode_ = 1;
  }
  ~UniDataDevice() override = default;

  using Base::LoadFromCache;
  bool LoadFromCache(const unsigned char* bytes, int length) override {
    if (bytes == nullptr || length != kDataSize) return false;
    {
      std::lock_guard<std::mutex> lock(record_mutex_);
      std::memcpy(&data_, bytes, sizeof data_);
      this->data_valid_ = true;
    }
    this->RoundDone();
    return true;
  }

  void RoundDone() override {
    Data image;
    {
      std::lock_guard<std::mutex> lock(record_mutex_);
      this->data_valid_ = true;
      this->update_time_ = clock_();
      const ttime stamp = get_ttime(this->update_time_);
      std::memcpy(&data_.time_stamp, &stamp, sizeof stamp);
      ++cycles_completed_;
      image = data_;
    }
    // The host gets a consistent image even if a cache load lands meanwhile.
    this->SendSP(DataType, &image, kDataSize, false);
    this->Reset();
    this->check_seq_ = 1;
    this->batch_result_ = false;
    this->RunCheckThreshold();
    std::cout << "rvSize is " << static_cast<long>(this->rule_values_.size()) << std::endl;
    const bool batch = this->DoBatchCheckThreshold(this->rule_values_);
    this->batch_result_ = batch || this->batch_result_;
    this->SaveDeviceHistory(&image, kDataSize);
    this->rule_values_.clear();
  }

  bool InitSetting(const Json::Value& settings) override {
    set_device_id(this->data_id_);
    velmora::read_mode(settings, device_id(), b_mode_, std::cout);
    if (b_mode_ == 3)
      velmora::read_threshold_setting(
          settings, this->data_id_,
          {signal_names_, alarm_ids_, this->threshold_levels_, this->threshold_values_}, std::cout);
    return Base::InitSetting(settings);
  }

  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  // A copy of the record as it stands, taken under the record lock.
  Data snapshot() const {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return data_;
  }
  uint32_t device_id() const {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return data_.device_id;
  }
  // Cycles completed or cache images accepted since construction.
  uint64_t cycles_completed() const { return cycles_completed_.load(); }

  Data data_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;

  // The wall clock the device stamps cycles and ages data by: local time in whole seconds, as
  // the host keeps it. Tests put a clock of their own here to stand on either side of a second.
  using Clock = boost::posix_time::ptime (*)();
  static boost::posix_time::ptime local_clock() {
    return boost::posix_time::second_clock::local_time();
  }
  void set_clock(Clock clock) { clock_ = clock != nullptr ? clock : &local_clock; }

 protected:
  Clock clock_ = &local_clock;
  // Replaces `size` bytes of the record at `offset` with a reply.
  void write_block(int offset, const void* bytes, int size) {
    std::lock_guard<std::mutex> lock(record_mutex_);
    std::memcpy(reinterpret_cast<uint8_t*>(&data_) + offset, bytes, static_cast<size_t>(size));
  }
  void set_device_id(uint32_t id) {
    std::lock_guard<std::mutex> lock(record_mutex_);
    data_.device_id = id;
  }
  // The cycle time and count a document pass works from, read together under the record lock.
  void cycle_stamp(boost::posix_time::ptime& time, uint64_t& cycles) const {
    std::lock_guard<std::mutex> lock(record_mutex_);
    time = this->update_time_;
    cycles = cycles_completed_.load();
  }

  mutable std::mutex record_mutex_;

 private:
  std::atomic<uint64_t> cycles_completed_{0};
};
