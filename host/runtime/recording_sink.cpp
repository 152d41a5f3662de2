/*
 * Keeps a log of what a device asks of its host so that tests can inspect it afterwards. Each
 * callback appends one text line to calls, and those with a payload also store it in a list of
 * their own. The lists fill independently, so an index into requests or sent is not an index into
 * calls. Callbacks that must answer return true or a preset answer.
 */
#include "host/runtime/recording_sink.h"

#include <sstream>

// Builds the line from the function name, the address and then the count or value, in decimal.
// Writing 5 and 6 from address 100 gives "modbus_write_registers 100 2 5 6". A function value
// outside the enum matches no case and gives an empty string.
std::string describe(const SPModbus::Request& r) {
  std::ostringstream s;
  switch (r.function) {
    case SPModbus::Function::read_bits:
      s << "modbus_read_bits " << r.address << ' ' << r.count;
      break;
    case SPModbus::Function::read_registers:
      s << "modbus_read_registers " << r.address << ' ' << r.count;
      break;
    case SPModbus::Function::write_register:
      // A single write prints its value where the other forms print a count.
      s << "modbus_write_register " << r.address << ' ' << r.words[0];
      break;
    case SPModbus::Function::write_registers:
      s << "modbus_write_registers " << r.address << ' ' << r.count;
      for (int i = 0; i < r.count; ++i) s << ' ' << r.words[i];
      break;
    case SPModbus::Function::none:
      s << "none";
      break;
  }
  return s.str();
}

void RecordingSink::Request(const SPModbus::Request& r) {
  calls.push_back(describe(r));
  requests.push_back(r);
}
void RecordingSink::OpenPort() { calls.push_back("OpenPort"); }
void RecordingSink::Reset() { calls.push_back("Reset"); }
void RecordingSink::RefreshStatus() { calls.push_back("RefreshStatus"); }
bool RecordingSink::InitSetting(const Json::Value& s) {
  calls.push_back("InitSetting");
  settings.push_back(s);
  return true;
}
// The line carries type, length and the delay flag; the bytes go to sent. Four bytes of type 2
// with no delay log as "SendSP 2 4 false".
bool RecordingSink::SendSP(int type, const void* data, int length, bool delay) {
  calls.push_back("SendSP " + std::to_string(type) + " " + std::to_string(length) +
                  (delay ? " true" : " false"));
  const auto* p = static_cast<const uint8_t*>(data);
  // The range ends at p + length, so a zero length still adds an entry, an empty one, and sent
  // keeps one entry per SendSP call.
  sent.emplace_back(p, p + length);
  return true;
}
bool RecordingSink::SaveDeviceHistory(const void* data, int length) {
  calls.push_back("SaveDeviceHistory " + std::to_string(length));
  const auto* p = static_cast<const uint8_t*>(data);
  history.emplace_back(p, p + length);
  return true;
}
// The flag telling whether a rule was queued is dropped, so queued and unqueued checks log alike.
void RecordingSink::CheckThresholdBool(const rule_value& c, bool) {
  calls.push_back("CheckThresholdBool " + std::to_string(c.kind) + " " + c.id1 + " " + c.id2 +
                  " " + c.name1 + " " + c.name2 + (c.state ? " true " : " false ") +
                  std::to_string(c.seq));
  checks.push_back(c);
}
// Only the number of rules is kept, not the rules; the device gets batch_answer back.
bool RecordingSink::DoBatchCheckThreshold(const std::list<rule_value>& rules) {
  calls.push_back("DoBatchCheckThreshold " + std::to_string(rules.size()));
  batch_sizes.push_back(rules.size());
  return batch_answer;
}
int RecordingSink::DeviceIoControl(int code, const void*, int, void*, int, int&) {
  calls.push_back("DeviceIoControl " + std::to_string(code));
  ++ioctl_calls;
  return ioctl_answer;
}

// Empties the log and the ioctl counter but leaves batch_answer and ioctl_answer as set, so a test
// can clear between steps without setting its answers again.
void RecordingSink::clear() {
  calls.clear();
  requests.clear();
  sent.clear();
  history.clear();
  checks.clear();
  batch_sizes.clear();
  settings.clear();
  ioctl_calls = 0;
}

// Matches on the start of the line, so "SendSP 1" also counts "SendSP 10 4 true"; end the prefix
// with a space to pin a number. An empty prefix counts every call.
size_t RecordingSink::count(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}
