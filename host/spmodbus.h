#pragma once
#include <cstdint>
#include <iostream>

#include "spdevice.h"

// The host's Modbus RTU master. It carries one request at a time: the request operations record
// it, the host performs it and hands the reply to process_payload (or calls on_error).
class HOST_API SPModbus : public OrvSPDevice {
 public:
  enum tab_type { TAB_BITS = 0, TAB_INPUT_BITS = 1, TAB_REGISTERS = 2, TAB_INPUT_REGISTERS = 3 };

  // The request the master has been asked to carry.
  enum class Function : uint8_t { none = 0, read_bits = 1, read_registers = 3,
                                  write_register = 6, write_registers = 16 };
  static constexpr int kMaxBits = 2000;
  static constexpr int kMaxRegisters = 125;
  struct Request {
    Function function = Function::none;
    int address = 0;
    int count = 0;                        // bits or registers; 1 for a single write
    uint16_t words[kMaxRegisters] = {};   // values to write
  };

  SPModbus();
  ~SPModbus() override;

  bool InitSetting(const Json::Value& settings) override;

  virtual int process_payload(tab_type type, unsigned int length) = 0;
  virtual int on_error() {
    std::cout << "SPModbus get error" << std::endl;
    return 0;
  }

  int modbus_read_bits(int start, int count);
  int modbus_read_registers(int start, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* words);

  // The outstanding request, if any; the host's driver takes it to perform it.
  // Thread-safe: a control command may fill the slot while the line's driver empties it.
  bool has_request() const;
  Request take_request();

  int poll_state_ = 0;
  uint8_t tab_rp_bits_[kMaxBits] = {};            // a byte 0 or 1 per bit, in address order
  uint16_t tab_rp_registers_[kMaxRegisters] = {}; // host-order words, in address order
  Json::Value modbus_settings_;                   // what InitSetting was given

 private:
  void set_request(const Request& request);
  Request request_;
};
