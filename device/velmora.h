#pragma once
#include <string>

#include "device/uni_data_device.h"
#include "device/velmora_data.h"
#include "host/spmodbus.h"
#include "signals/document.h"

// One precision air-conditioning unit on a Modbus RTU line.
class Velmora : public UniDataDevice<Velmora_Data_t, SPModbus, velmora::kDataType> {
 public:
  // Control states: a write command's own poll state, whose reply handling must run.
  enum : int {
    kStateUnitOn = 100,
    kStateUnitOff = 102,
    kStateReturnTemp = 106,
    kStateReturnHumidity = 110,
    kStateWriteRegister = 206,
    kStateWriteRegisters = 210,
    kStateSetBySignal = 310,
    kStateSwitchBySignal = 320,
  };
  // Poll states of the cycle: in state N the reply to request N - 10 is awaited.
  static constexpr int kFirstPollState = 11;
  static constexpr int kLastPollState = kFirstPollState + velmora::kBlockCount - 1;

  Velmora();
  ~Velmora() override;

  double Get_Value(unsigned int index, const std::string& name) const override;
  bool InitSetting(const Json::Value& settings) override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& ret_len) override;
  bool RefreshStatus() override;
  int process_payload(tab_type type, unsigned int length) override;
  void RunCheckThreshold() override;
  void GenJsonData() override;

  int ctrl_status_ = -1;
  int ctrl_value_ = -1;

 private:
  void request_block(int index);
  void handle_control_reply();
  // Control commands.
  void start_command(int state);
  int write_single(int state, int address, uint16_t value, int status);
  int set_value_by_signal(const void* in, int in_len, void* out, int out_len, int& ret_len);
  int switch_by_signal(const void* in, int in_len, void* out, int out_len, int& ret_len);
  int document_text(void* out, int out_len, int& ret_len);
  int document_address(void* out, int out_len, int& ret_len);

  // Cycle count of the record the document was last built from: a cycle that completes within
  // the second of the last build has the same time but still renews the document.
  uint64_t json_cycles_ = 0;
  signals::DocumentWriter document_writer_;
  // The document's text as code 801 last wrote it, under json_mutex_: valid until the next
  // rebuild, and not kept at all while the document's address is out (code 803), since the
  // caller may change the document through it.
  std::string json_text_;
  bool json_text_valid_ = false;
  bool json_document_lent_ = false;
};
