#pragma once
// The control vocabulary of the unit's driver: the codes DeviceIoControl takes, the status words
// it reports through code 0, and the signal ids of the host's signal commands. One header for
// the device, the runner and the fuzz harness, so a code is never a bare number.
namespace velmora {

enum class Code : int {
  status = 0,              // read the control status word (4 bytes)
  unit_on = 100,           // switch the unit on (register 3510 <- 1)
  unit_off = 102,          // switch the unit off (register 3510 <- 0)
  return_temp = 106,       // return-air temperature set-point, whole degrees in one word
  return_humidity = 110,   // return-air humidity set-point, whole percent in one word
  write_register = 206,    // any register: address word, value word
  write_registers = 210,   // consecutive registers: address word, 1..123 value words
  set_by_signal = 310,     // a set-point by signal id: {"signal_id":..,"SetValue":..}
  switch_by_signal = 320,  // on or off by signal id (a bare id in mode 1, else JSON)
  document_text = 801,     // the signal document as compact JSON text
  document_address = 803,  // the signal document's address
};

constexpr int code_number(Code c) { return static_cast<int>(c); }

// The control status word, as code 0 reports it.
namespace status {
constexpr int unknown = -1;         // nothing confirmed yet (or the reply is awaited)
constexpr int confirmed = 0;        // on/off or a set-point echoed as written
constexpr int written = 1;          // a register write confirmed; a signal switch still pending
constexpr int echo_differs = 3;     // the unit echoed another value than the one written
}  // namespace status

// Signal ids of the host's signal commands (codes 310 and 320).
namespace signal_id {
constexpr const char* unit_on = "140800280010";
constexpr const char* unit_off = "140800300010";
constexpr const char* return_temp = "150800310010";
constexpr const char* return_humidity = "150800340010";
}  // namespace signal_id

// Registers the control commands write.
namespace control_register {
constexpr int on_off = 3510;
constexpr int return_temp = 3501;
constexpr int return_humidity = 3505;
}  // namespace control_register

}  // namespace velmora
