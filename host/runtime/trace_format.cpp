/*
 * Turns each kind of device-to-host call into one line of text: the call's name, then its
 * arguments separated by single spaces. The functions hold no state and depend only on their
 * arguments, so equal calls give equal lines.
 */
#include "host/runtime/trace_format.h"

#include <sstream>

namespace trace_format {

// The switch has no default, so a value outside the enum yields an empty line, while
// Function::none yields "none". Reading 10 registers from 7001 gives "modbus_read_registers 7001
// 10".
std::string request(const SPModbus::Request& r) {
  std::ostringstream s;
  switch (r.function) {
    case SPModbus::Function::read_bits:
      s << "modbus_read_bits " << r.address << ' ' << r.count;
      break;
    case SPModbus::Function::read_registers:
      s << "modbus_read_registers " << r.address << ' ' << r.count;
      break;
    case SPModbus::Function::write_register:
      s << "modbus_write_register " << r.address << ' ' << r.words[0];
      break;
    case SPModbus::Function::write_registers:
      s << "modbus_write_registers " << r.address << ' ' << r.count;
      // The values follow the count, so count must not exceed kMaxRegisters, the size of words.
      for (int i = 0; i < r.count; ++i) s << ' ' << r.words[i];
      break;
    case SPModbus::Function::none:
      s << "none";
      break;
  }
  return s.str();
}

std::string open_port() { return "OpenPort"; }
std::string reset() { return "Reset"; }
std::string init_setting() { return "InitSetting"; }
std::string send_sp(int type, int length) {
  return "SendSP " + std::to_string(type) + " " + std::to_string(length);
}
std::string save_history(int length) { return "SaveDeviceHistory " + std::to_string(length); }
// Fields are joined unquoted: an empty id or name leaves two spaces in a row, and a name
// containing a space cannot be told from two fields.
std::string check_threshold(const rule_value& c) {
  return "CheckThresholdBool " + std::to_string(c.kind) + " " + c.id1 + " " + c.id2 + " " +
         c.name1 + " " + c.name2 + (c.state ? " true " : " false ") + std::to_string(c.seq);
}
std::string batch_check(size_t count) { return "DoBatchCheckThreshold " + std::to_string(count); }
std::string device_io_control(int code) { return "DeviceIoControl " + std::to_string(code); }

}  // namespace trace_format

std::string describe(const SPModbus::Request& request) { return trace_format::request(request); }
