// The host framework classes as the stand-in host implements them: each operation the plug-in
// reaches is forwarded to the device's sink, the rest are inert.
#include <iostream>
#include <mutex>

#include "host/provider.h"
#include "host/runtime/sink.h"
#include "host/spmodbus.h"
#include "host/ttime.h"

HostSink::~HostSink() = default;

// One sink shared by the devices that have none of their own. The static local is built on first
// use, and C++ makes that safe across threads.
HostSink& HostSink::null_sink() {
  static HostSink sink;
  return sink;
}

OrvController::~OrvController() = default;

ttime get_ttime(const boost::posix_time::ptime& t) {
  ttime out{};
  // Special values such as not_a_date_time have no calendar fields to read, so they come back as
  // all zeros. Otherwise fractions of a second are dropped: 10:20:30.9 gives second 30.
  if (t.is_special()) return out;
  const auto date = t.date();
  const auto tod = t.time_of_day();
  out.year = static_cast<uint16_t>(date.year());
  out.month = static_cast<uint8_t>(date.month().as_number());
  out.day = static_cast<uint8_t>(date.day());
  out.hour = static_cast<uint8_t>(tod.hours());
  out.minute = static_cast<uint8_t>(tod.minutes());
  out.second = static_cast<uint8_t>(tod.seconds());
  return out;
}

// ---- VDeviceInterface ----
VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;
// Falling back to the null sink lets the forwarding methods below call through the pointer without
// testing it.
HostSink* VDeviceInterface::sink() const { return sink_ ? sink_ : &HostSink::null_sink(); }
bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }
int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& ret_len) {
  // Zeroing the length along with the -1 result keeps a caller from using a stale count.
  ret_len = 0;
  return -1;
}
void VDeviceInterface::RoundDone() {}
void VDeviceInterface::Reset() {}
bool VDeviceInterface::InitV() { return true; }
bool VDeviceInterface::Init() { return true; }
bool VDeviceInterface::InitSetting(const Json::Value&) { return true; }
bool VDeviceInterface::IsSupportDevice(const std::string& type) const { return type == device_type_; }

// ---- OrvVDevice ----
OrvVDevice::OrvVDevice() = default;
OrvVDevice::~OrvVDevice() = default;

int OrvVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                int& ret_len) {
  return sink()->DeviceIoControl(code, in, in_len, out, out_len, ret_len);
}

// Detects alarm edges by comparing each report with the last state stored under name1. The ids and
// kind are not part of that key, so reports sharing a name1 share one history.
bool OrvVDevice::CheckThresholdBool(int kind, const std::string& id1, const std::string& id2,
                                    const std::string& name1, const std::string& name2,
                                    bool state, unsigned short seq) {
  rule_value check{kind, id1, id2, name1, name2, state, seq};
  // An alarm is an event when its state changes; the first report of a raised alarm counts too.
  auto it = last_states_.find(name1);
  // For one name1, the reports false, true, true, false give changed as false, true, false, true.
  // The comparison has to come before the store below, which overwrites the old state.
  const bool changed = it == last_states_.end() ? state : it->second != state;
  last_states_[name1] = state;
  if (changed) rule_values_.push_back(check);
  // The sink hears of unchanged checks too, with the flag telling them apart, while rule_values_
  // collects just the changes.
  sink()->CheckThresholdBool(check, changed);
  return true;
}

// The list goes on by non-const reference, so a sink may alter the caller's list. Nothing is
// cleared here.
bool OrvVDevice::DoBatchCheckThreshold(std::list<rule_value>& rules) {
  return sink()->DoBatchCheckThreshold(rules);
}

bool OrvVDevice::SaveDeviceHistory(const void* data, int length) {
  return sink()->SaveDeviceHistory(data, length);
}

// ---- OrvSPDevice ----
OrvSPDevice::OrvSPDevice() = default;
OrvSPDevice::~OrvSPDevice() = default;
void OrvSPDevice::Reset() { sink()->Reset(); }
bool OrvSPDevice::SendSP(int type, const void* data, int length, bool delay) {
  return sink()->SendSP(type, data, length, delay);
}
bool OrvSPDevice::SendDelayData() { return false; }
bool OrvSPDevice::SendDoData(int, int) { return false; }
int OrvSPDevice::ReadDi(int) { return 0; }
double OrvSPDevice::ReadAi(int) { return 0.0; }
double OrvSPDevice::Get_SP_Value(int) { return 0.0; }
// Reports success whatever the sink does, because the sink's call yields no result that is used
// here.
bool OrvSPDevice::RefreshStatus() {
  sink()->RefreshStatus();
  return true;
}
int OrvSPDevice::process() { return 0; }
bool OrvSPDevice::IsProcessing() const { return false; }
bool OrvSPDevice::IsStalled() const { return false; }
bool OrvSPDevice::SendData(const unsigned char*, int) { return false; }
bool OrvSPDevice::SendParityData(const unsigned char*, int, EnumParity) { return false; }
bool OrvSPDevice::OpenPort() {
  sink()->OpenPort();
  return true;
}
bool OrvSPDevice::ClosePort() { return true; }

// ---- SPModbus ----
SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

bool SPModbus::InitSetting(const Json::Value& settings) {
  // The settings are stored before the sink is asked, so they remain in place even when the sink
  // returns false.
  modbus_settings_ = settings;
  return sink()->InitSetting(settings);
}

namespace {
bool valid_address(int address) { return address >= 0 && address <= 0xFFFF; }

// The request slot is filled by the device (from the caller's thread for a control command, from
// the line's thread in a cycle) and emptied by the line's driver: one lock for the slots of all
// devices, held for the copy only. It lives here, not in the class, whose layout is the host's.
std::mutex& request_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Fills the single request slot; a request still waiting there is replaced, not queued behind.
void SPModbus::set_request(const Request& request) {
  {
    std::lock_guard<std::mutex> lock(request_mutex());
    request_ = request;
  }
  // Called after the lock is released: the mutex is not recursive, so a sink that called
  // has_request or take_request under it would deadlock. The sink gets the caller's copy, since
  // the slot may already have been emptied.
  sink()->Request(request);
}

// As with the other modbus_ calls, 0 means the request was placed in the slot, not that the unit
// answered. A refused argument returns -1 and leaves any waiting request untouched.
int SPModbus::modbus_read_bits(int start, int count) {
  if (!valid_address(start) || count < 1 || count > kMaxBits) return -1;
  Request r;
  r.function = Function::read_bits;
  r.address = start;
  r.count = count;
  set_request(r);
  return 0;
}

int SPModbus::modbus_read_registers(int start, int count) {
  if (!valid_address(start) || count < 1 || count > kMaxRegisters) return -1;
  Request r;
  r.function = Function::read_registers;
  r.address = start;
  r.count = count;
  set_request(r);
  return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
  if (!valid_address(address)) return -1;
  Request r;
  r.function = Function::write_register;
  r.address = address;
  r.count = 1;
  // Only the low 16 bits are kept: -1 goes out as 0xFFFF and 65536 as 0.
  r.words[0] = static_cast<uint16_t>(value);
  set_request(r);
  return 0;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* words) {
  // Function 16 carries at most 123 registers in one frame.
  if (!valid_address(address) || count < 1 || count > 123 || words == nullptr) return -1;
  Request r;
  r.function = Function::write_registers;
  r.address = address;
  r.count = count;
  // The words are copied into the request, so the caller's array need not outlive this call.
  for (int i = 0; i < count; ++i) r.words[i] = words[i];
  set_request(r);
  return 0;
}

// The answer is a snapshot: another thread may fill or empty the slot once the lock is released.
bool SPModbus::has_request() const {
  std::lock_guard<std::mutex> lock(request_mutex());
  return request_.function != Function::none;
}

// Copies and empties under one lock, so two callers cannot both receive the same request. With an
// empty slot the result has Function::none, and its other fields may be left from an earlier
// request, because only the function is reset.
SPModbus::Request SPModbus::take_request() {
  std::lock_guard<std::mutex> lock(request_mutex());
  Request r = request_;
  request_.function = Function::none;
  return r;
}

// ---- providers ----
Provider::Provider() = default;
Provider::~Provider() = default;
OrvSPDeviceProvider::OrvSPDeviceProvider() = default;
OrvSPDeviceProvider::~OrvSPDeviceProvider() = default;
