#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "device/control_codes.h"
#include "device/uni_data_device.h"
#include "device/velmora_data.h"
#include "host/spmodbus.h"
#include "signals/document_cache.h"

// One precision air-conditioning unit on a Modbus RTU line.
class Velmora : public UniDataDevice<Velmora_Data_t, SPModbus, velmora::kDataType> {
 public:
  // Poll states of the cycle: in state N the reply to request N - 10 is awaited.
  static constexpr int kFirstPollState = 11;
  static constexpr int kLastPollState = kFirstPollState + velmora::kBlockCount - 1;
  // The poll state of a command: its code, from the moment it is issued until the next cycle or
  // command; for a write, the state in which its echo is compared.
  static constexpr int command_state(velmora::Code code) { return velmora::code_number(code); }
  // The states in which a write's echo is awaited.
  static constexpr bool awaits_echo(int state) {
    using velmora::Code;
    return state == command_state(Code::unit_on) || state == command_state(Code::unit_off) ||
           state == command_state(Code::return_temp) ||
           state == command_state(Code::return_humidity) ||
           state == command_state(Code::write_register) ||
           state == command_state(Code::write_registers);
  }

  Velmora();
  ~Velmora() override;

  double Get_Value(unsigned int index, const std::string& name) const override;
  bool InitSetting(const Json::Value& settings) override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& ret_len) override;
  bool RefreshStatus() override;
  int process_payload(tab_type type, unsigned int length) override;
  void RunCheckThreshold() override;
  // Builds the document from the record if a cycle completed or a cache image was accepted since
  // the last build.
  void GenJsonData() override;

  // The document, its text and its loan (codes 801 and 803).
  signals::DocumentCache& document_cache() { return document_; }

  // Control state: the status word code 0 reports, the value the pending write expects echoed,
  // and (in the host's base) poll_state_. The caller's thread (DeviceIoControl) and the host's
  // line thread (process_payload, RefreshStatus) both use them, so every read and write of the
  // three in the plug-in is made under control_mutex_, held for those reads and writes only and
  // never across a call into the host. A command sets its state, value and status in one step
  // before it issues its write; the line thread moves a cycle on only from the state it found,
  // so a command issued during a cycle ends the cycle instead of being undone by its next read.
  // Which reply answers which request is the host's to keep: its master carries one at a time.
  int ctrl_status_ = velmora::status::unknown;
  int ctrl_value_ = -1;

 private:
  void request_block(int index);
  // Compares a write's echo with what was written (under control_mutex_).
  void handle_control_reply(int state);
  // Control commands.
  void start_command(velmora::Code code, std::optional<int> value);
  int write_single(velmora::Code state, int address, uint16_t value, int pending_status);
  int set_value_by_signal(const void* in, int in_len, void* out, int out_len, int& ret_len);
  int switch_by_signal(const void* in, int in_len, void* out, int out_len, int& ret_len);
  int document_text(void* out, int out_len, int& ret_len);
  int document_address(void* out, int out_len, int& ret_len);
  int control_status() const;

  mutable std::mutex control_mutex_;
  signals::DocumentCache document_;
};
