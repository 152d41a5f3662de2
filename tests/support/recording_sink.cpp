/*
 * Each override appends its formatted line to `calls` first and then files any payload it keeps in
 * the vector for that kind of call, so `calls` holds the order across kinds and the vectors hold
 * the contents. Answers are either a fixed true or the public `batch_answer` and `ioctl_answer`,
 * which a test sets beforehand. There is no locking, so a test reads the vectors once the calling
 * code is quiet.
 */
#include "tests/support/recording_sink.h"

void RecordingSink::Request(const SPModbus::Request& r) {
  calls.push_back(trace_format::request(r));
  requests.push_back(r);
}
void RecordingSink::OpenPort() { calls.push_back(trace_format::open_port()); }
void RecordingSink::Reset() { calls.push_back(trace_format::reset()); }
bool RecordingSink::InitSetting(const Json::Value& s) {
  calls.push_back(trace_format::init_setting());
  settings.push_back(s);
  return true;
}
bool RecordingSink::SendSP(int type, const void* data, int length, bool delay) {
  calls.push_back(trace_format::send_sp(type, length));
  const auto* p = static_cast<const uint8_t*>(data);
  // Copies the bytes, so the entry outlives the caller's buffer; a length of 0 still adds an empty
  // entry, which keeps `sent` and `sent_delayed` aligned by index.
  sent.emplace_back(p, p + length);
  sent_delayed.push_back(delay);
  return true;
}
bool RecordingSink::SaveDeviceHistory(const void* data, int length) {
  calls.push_back(trace_format::save_history(length));
  const auto* p = static_cast<const uint8_t*>(data);
  history.emplace_back(p, p + length);
  return true;
}
void RecordingSink::CheckThresholdBool(const rule_value& c, bool) {
  calls.push_back(trace_format::check_threshold(c));
  checks.push_back(c);
}
bool RecordingSink::DoBatchCheckThreshold(const std::list<rule_value>& rules) {
  calls.push_back(trace_format::batch_check(rules.size()));
  batch_sizes.push_back(rules.size());
  return batch_answer;
}
// The output buffer and the returned length are left untouched; only the code is recorded.
int RecordingSink::DeviceIoControl(int code, const void*, int, void*, int, int&) {
  calls.push_back(trace_format::device_io_control(code));
  ++ioctl_calls;
  return ioctl_answer;
}

// `batch_answer` and `ioctl_answer` keep their values, so scripted answers carry on into the next
// phase of a test.
void RecordingSink::clear() {
  calls.clear();
  requests.clear();
  sent.clear();
  sent_delayed.clear();
  history.clear();
  checks.clear();
  batch_sizes.clear();
  settings.clear();
  ioctl_calls = 0;
}

// Matches at the start of a line only; a line shorter than the prefix does not count, and an empty
// prefix counts them all.
size_t RecordingSink::count(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}
