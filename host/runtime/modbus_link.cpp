#include "host/runtime/modbus_link.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

LinkOutcome failed(LinkStatus status) {
  LinkOutcome out;
  out.status = status;
  return out;
}

}  // namespace

int bits_per_character(const SerialSettings& s) {
  return 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
}

std::chrono::microseconds frame_silence(const SerialSettings& s) {
  if (s.baud > 19200) return microseconds(1750);
  return microseconds(35LL * 100000 * bits_per_character(s) / std::max(s.baud, 1));
}

uint16_t modbus_crc16(const uint8_t* bytes, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                                : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

bool modbus_crc_matches(const uint8_t* frame, int length) {
  if (length < 4) return false;
  const uint16_t crc = modbus_crc16(frame, static_cast<size_t>(length - 2));
  return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

ModbusLink::ModbusLink(SerialSettings settings) : settings_(std::move(settings)) {
  // A burst of stray bytes has ended once the line has been silent for ten characters (and never
  // less than 20 ms, which covers the latency of USB serial adapters).
  const auto ten_chars = microseconds(10LL * 1000000 * bits_per_character(settings_) /
                                      std::max(settings_.baud, 1));
  quiet_window_ = std::max<Clock::duration>(ten_chars, milliseconds(20));
  frame_silence_ = frame_silence(settings_);
  character_time_ = std::chrono::nanoseconds(1000000000LL * bits_per_character(settings_) /
                                             std::max(settings_.baud, 1));
  // Between the bytes of one reply: half the response timeout, within 50..500 ms.
  byte_timeout_ = milliseconds(std::clamp(std::max(settings_.timeout_ms, 1) / 2, 50, 500));
}

ModbusLink::~ModbusLink() {
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
}

bool ModbusLink::open(std::string& error) {
  if (ctx_ != nullptr) return true;
  if (!connect(error)) return false;
  lost_ = false;
  return true;
}

bool ModbusLink::connect(std::string& error) {
  modbus_t* ctx = modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity,
                                 settings_.data_bits, settings_.stop_bits);
  if (ctx == nullptr) {
    error = "cannot set up the line " + settings_.device + ": " + modbus_strerror(errno);
    return false;
  }
  if (modbus_set_slave(ctx, settings_.slave) == -1) {
    error = "slave id " + std::to_string(settings_.slave) + " is not valid (1..247)";
    modbus_free(ctx);
    return false;
  }
  const int timeout = std::max(settings_.timeout_ms, 1);
  modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeout / 1000),
                              static_cast<uint32_t>(timeout % 1000) * 1000);
  modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
  if (modbus_connect(ctx) == -1) {
    error = "cannot open " + settings_.device + ": " + modbus_strerror(errno);
    modbus_free(ctx);
    return false;
  }
  ctx_ = ctx;
  seen_silent_ = Clock::time_point{};
  modbus_flush(ctx_);
  return true;
}

void ModbusLink::notice(const std::string& text) {
  if (notices_ != nullptr) *notices_ << text << '\n' << std::flush;
}

// Closes a line that failed; the next request opens the device again by its path, which by then
// may name another node (a USB adapter plugged back in, a unit restarted on a new pseudo-terminal).
void ModbusLink::lose_line(const std::string& reason) {
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
  lost_ = true;
  told_not_there_ = false;
  next_reopen_ = Clock::now();
  notice("line " + settings_.device + " lost (" + reason + "); it is opened again at the next "
         "request");
}

bool ModbusLink::reopen_lost_line() {
  if (!lost_) return false;  // never opened: open() has said why
  const Clock::time_point now = Clock::now();
  // Sleeps in steps, so that a stop request ends the wait.
  for (Clock::time_point t = now; t < next_reopen_; t = Clock::now()) {
    if (stop_asked()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(next_reopen_ - t, milliseconds(50)));
  }
  std::string error;
  if (!connect(error)) {
    next_reopen_ = Clock::now() + milliseconds(std::max(settings_.timeout_ms, 1));
    if (!told_not_there_)
      notice("line " + settings_.device + " not back yet: " + error + "; trying again every " +
             std::to_string(std::max(settings_.timeout_ms, 1)) + " ms");
    told_not_there_ = true;
    return false;
  }
  lost_ = false;
  quiet_until_ = Clock::now();
  notice("line " + settings_.device + " reopened");
  return true;
}

// True when the device path no longer names the node this line holds open (or names nothing).
bool ModbusLink::device_node_changed() const {
  const int fd = modbus_get_socket(ctx_);
  struct stat held {};
  struct stat named {};
  if (fd < 0 || fstat(fd, &held) != 0) return true;
  if (stat(settings_.device.c_str(), &named) != 0) return true;
  return named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
         named.st_rdev != held.st_rdev;
}

void ModbusLink::log_frame(const char* direction, const uint8_t* bytes, int length,
                           const char* note) {
  if (frames_ == nullptr) return;
  std::string line = direction;
  char hex[4];
  for (int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    line += hex;
  }
  if (note != nullptr && *note != '\0') {
    line += length > 0 ? "  (" : " (";
    line += note;
    line += ')';
  }
  *frames_ << line << '\n' << std::flush;
}

namespace {

constexpr int kMaxFrame = MODBUS_RTU_MAX_ADU_LENGTH;
constexpr size_t kShownStray = kMaxFrame;  // of a burst of stray bytes, --frames shows a frame's worth

// Length of a reply frame as its first bytes announce it: 0 while more header bytes are needed,
// -1 when the function names no frame this master knows (the frame then ends with silence).
int expected_length(const uint8_t* reply, int have) {
  if (have < 2) return 0;
  const uint8_t function = reply[1];
  if (function & 0x80) return function <= 0x90 ? 5 : -1;
  switch (function) {
    case 1: case 2: case 3: case 4:
      if (have < 3) return 0;
      return 5 + reply[2] <= kMaxFrame ? 5 + reply[2] : -1;
    case 5: case 6: case 15: case 16: return 8;
    default: return -1;
  }
}

// Length of the reply a request asks for (an exception answer is shorter; its header says so).
int reply_length(const SPModbus::Request& request) {
  switch (request.function) {
    case SPModbus::Function::read_bits: return 5 + (request.count + 7) / 8;
    case SPModbus::Function::read_registers: return 5 + 2 * request.count;
    case SPModbus::Function::write_register:
    case SPModbus::Function::write_registers: return 8;
    case SPModbus::Function::none: break;
  }
  return kMaxFrame;
}

}  // namespace

// What arrived for one request: the frame, and whatever came in the silence that must follow it.
struct ModbusLink::Reply {
  LinkStatus status = LinkStatus::ok;  // ok: a whole frame with a good CRC, to be checked
  uint8_t bytes[kMaxFrame] = {};
  int length = 0;
  std::vector<uint8_t> after;          // bytes within the silence after the frame
  const char* note = nullptr;
  int error = 0;                       // errno, when the line failed
};

ModbusLink::Wait ModbusLink::wait_readable(int fd, Clock::time_point until) const {
  for (;;) {
    if (stop_asked()) return Wait::stopped;
    const Clock::time_point now = Clock::now();
    // In steps of at most 50 ms, so that a stop request is seen in time; a signal ends the
    // step at once (EINTR). ppoll(), not select(): a process with many lines and files open
    // holds descriptors above FD_SETSIZE.
    const auto step = duration_cast<std::chrono::nanoseconds>(
        std::clamp<Clock::duration>(until - now, Clock::duration::zero(), milliseconds(50)));
    const timespec ts{static_cast<time_t>(step.count() / 1000000000),
                      static_cast<long>(step.count() % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    const int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    if (rc > 0 && (p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return Wait::failed;
    }
    if (rc > 0) return Wait::readable;
    if (Clock::now() >= until) return Wait::deadline;
  }
}

// True when bytes wait to be read on the line (or the line cannot say): only then is there
// anything to flush before a request, and a flush of a terminal costs far more than the question.
bool ModbusLink::pending_input(int fd) {
  int waiting = 0;
  return ioctl(fd, FIONREAD, &waiting) != 0 || waiting > 0;
}

// Discards whatever arrives until the line has been silent up to quiet_until_ (a late reply after
// a failure) and the configured gap after the last exchange is kept, then flushes the line. A
// line that is still not silent one response timeout after that is noise: the request is not sent.
LinkStatus ModbusLink::wait_for_quiet_line() {
  const int fd = modbus_get_socket(ctx_);
  const milliseconds gap(settings_.gap_ms);
  const Clock::time_point give_up = std::max(quiet_until_, last_exchange_end_ + gap) +
                                    milliseconds(std::max(settings_.timeout_ms, 1));
  std::vector<uint8_t> stray;
  long long stray_count = 0;
  LinkStatus status = LinkStatus::ok;
  while (fd >= 0) {
    const Clock::time_point deadline = std::max(quiet_until_, last_exchange_end_ + gap);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    if (now >= give_up) {
      status = LinkStatus::noise;
      break;
    }
    const Wait w = wait_readable(fd, std::min(deadline, give_up));
    if (w == Wait::stopped) {
      status = LinkStatus::stopped;
      break;
    }
    if (w == Wait::failed) break;  // the next request reports a line that is gone
    if (w == Wait::deadline) continue;
    uint8_t chunk[kMaxFrame];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    stray_count += n;
    for (ssize_t i = 0; i < n && stray.size() < kShownStray; ++i) stray.push_back(chunk[i]);
    quiet_until_ = std::max(quiet_until_, Clock::now() + quiet_window_);
  }
  if (stray_count > 0) {
    const std::string note =
        status == LinkStatus::noise
            ? "line noise: " + std::to_string(stray_count) +
                  " bytes and the line never fell silent; request not sent"
            : "late bytes, discarded";
    log_frame("rx", stray.data(), static_cast<int>(stray.size()), note.c_str());
    if (status != LinkStatus::noise && stray_count > static_cast<long long>(stray.size()))
      log_frame("rx", nullptr, 0, (std::to_string(stray_count) + " late bytes in all").c_str());
  }
  // Seen silent less than a character's time ago (the silence after the last reply, the
  // request following at once): no byte can have come whole since, there is nothing to flush.
  const bool just_silent = Clock::now() - seen_silent_ < character_time_;
  if (status == LinkStatus::ok && !just_silent && (fd < 0 || pending_input(fd)))
    modbus_flush(ctx_);
  return status;
}

// Sleeps until `until` (in steps of at most 50 ms, so that a stop request is seen in time): the
// bytes of a frame arriving meanwhile wait in the kernel, and the host does not wake per byte.
bool ModbusLink::sleep_until(Clock::time_point until) const {
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    if (stop_asked()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, milliseconds(50)));
  }
  return !stop_asked();
}

// Reads one reply frame: the first byte within the response timeout, then, rather than byte by
// byte as it trickles in, whatever has arrived once the rest of the frame has had its time on
// the wire (its length is known from the request, or from its header); the next bytes each
// within the byte timeout, until as many as the header announces have come (a frame of unknown
// function ends with silence); then the silence that must follow the frame.
ModbusLink::Reply ModbusLink::receive(Clock::time_point sent, int announced) {
  Reply r;
  const int fd = modbus_get_socket(ctx_);
  const auto timeout = milliseconds(std::max(settings_.timeout_ms, 1));
  // Once a frame has begun it has one more timeout, and the time of a longest frame, to end.
  const auto longest_frame = character_time_ * kMaxFrame;
  Clock::time_point until = sent + timeout;
  Clock::time_point give_up = Clock::time_point::max();
  int expected = 0;
  for (;;) {
    const Wait w = wait_readable(fd, std::min(until, give_up));
    if (w == Wait::stopped) {
      r.status = LinkStatus::stopped;
      return r;
    }
    if (w == Wait::failed) {
      r.status = LinkStatus::io_error;
      r.error = errno;
      return r;
    }
    if (w == Wait::deadline) {
      if (r.length == 0) {
        r.status = LinkStatus::timeout;
        return r;
      }
      if (Clock::now() >= give_up) {
        r.status = LinkStatus::noise;
        return r;
      }
      break;  // the line fell silent: the frame has ended
    }
    // Everything there is: bytes beyond the frame are kept apart below, as bytes after it.
    const ssize_t n = read(fd, r.bytes + r.length, static_cast<size_t>(kMaxFrame - r.length));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      r.status = LinkStatus::io_error;
      r.error = n < 0 ? errno : EIO;
      return r;
    }
    if (r.length == 0) give_up = Clock::now() + timeout + longest_frame;
    r.length += static_cast<int>(n);
    if (expected == 0) expected = expected_length(r.bytes, r.length);
    if (expected > 0 && r.length >= expected) break;
    if (r.length >= kMaxFrame) {  // a frame that never ends
      r.status = LinkStatus::noise;
      return r;
    }
    // The rest of the frame takes its time on the wire: wait that long once, then read it whole.
    const int rest = (expected > 0 ? expected : expected == 0 ? announced : 0) - r.length;
    if (rest > 0 && !sleep_until(std::min(Clock::now() + character_time_ * rest, give_up))) {
      r.status = LinkStatus::stopped;
      return r;
    }
    until = Clock::now() + byte_timeout_;
  }
  if (expected > 0 && r.length > expected) {
    r.after.assign(r.bytes + expected, r.bytes + r.length);
    r.length = expected;
  }

  const bool complete = expected > 0 && r.length >= expected;
  if (complete) {
    // The silence of 3.5 characters that ends the frame: whatever arrives in it is a second
    // answer (or noise), and the frame cannot be trusted to answer this request.
    Clock::time_point quiet_by = Clock::now() + frame_silence_;
    while (r.after.size() < static_cast<size_t>(kMaxFrame) && Clock::now() < give_up) {
      const Wait w = wait_readable(fd, std::min(quiet_by, give_up));
      if (w == Wait::stopped) {
        r.status = LinkStatus::stopped;
        return r;
      }
      if (w != Wait::readable) {
        if (w == Wait::deadline && r.after.empty()) seen_silent_ = Clock::now();
        break;
      }
      uint8_t chunk[kMaxFrame];
      const size_t room = static_cast<size_t>(kMaxFrame) - r.after.size();
      const ssize_t n = read(fd, chunk, room);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      r.after.insert(r.after.end(), chunk, chunk + n);
      quiet_by = Clock::now() + frame_silence_;
    }
  }

  const bool crc_ok = modbus_crc_matches(r.bytes, r.length);
  if (!r.after.empty()) {
    r.status = crc_ok ? LinkStatus::bad_reply : LinkStatus::noise;
    r.note = crc_ok ? "another frame follows within the silence between frames: two answers"
                    : "line noise";
  } else if (expected > 0 && !complete) {
    r.status = LinkStatus::timeout;
    r.note = "incomplete reply, timeout";
  } else if (!crc_ok) {
    // A frame of a known shape with a wrong sum is a CRC error; bytes that make no frame at all
    // are noise.
    r.status = complete ? LinkStatus::crc_error : LinkStatus::noise;
    r.note = complete ? "CRC error" : "line noise";
  }
  return r;
}

LinkOutcome ModbusLink::perform(const SPModbus::Request& request, uint8_t* bits,
                                uint16_t* registers) {
  if (stop_asked()) return failed(LinkStatus::stopped);
  if (ctx_ == nullptr && !reopen_lost_line())
    return failed(stop_asked() ? LinkStatus::stopped : LinkStatus::io_error);
  const LinkStatus quiet = wait_for_quiet_line();
  seen_silent_ = Clock::time_point{};  // until this request's reply has had its silence
  if (quiet != LinkStatus::ok) {
    last_exchange_end_ = Clock::now();
    return failed(quiet);
  }

  uint8_t raw[MODBUS_RTU_MAX_ADU_LENGTH];
  int length = 0;
  raw[length++] = static_cast<uint8_t>(settings_.slave);
  raw[length++] = static_cast<uint8_t>(request.function);
  raw[length++] = static_cast<uint8_t>(request.address >> 8);
  raw[length++] = static_cast<uint8_t>(request.address & 0xFF);
  switch (request.function) {
    case SPModbus::Function::read_bits:
    case SPModbus::Function::read_registers:
      raw[length++] = static_cast<uint8_t>(request.count >> 8);
      raw[length++] = static_cast<uint8_t>(request.count & 0xFF);
      break;
    case SPModbus::Function::write_register:
      raw[length++] = static_cast<uint8_t>(request.words[0] >> 8);
      raw[length++] = static_cast<uint8_t>(request.words[0] & 0xFF);
      break;
    case SPModbus::Function::write_registers:
      raw[length++] = static_cast<uint8_t>(request.count >> 8);
      raw[length++] = static_cast<uint8_t>(request.count & 0xFF);
      raw[length++] = static_cast<uint8_t>(2 * request.count);
      for (int i = 0; i < request.count; ++i) {
        raw[length++] = static_cast<uint8_t>(request.words[i] >> 8);
        raw[length++] = static_cast<uint8_t>(request.words[i] & 0xFF);
      }
      break;
    case SPModbus::Function::none:
      return failed(LinkStatus::bad_reply);
  }
  if (frames_ != nullptr) {
    uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH + 2];
    std::memcpy(frame, raw, static_cast<size_t>(length));
    const uint16_t crc = modbus_crc16(raw, static_cast<size_t>(length));
    frame[length] = static_cast<uint8_t>(crc & 0xFF);
    frame[length + 1] = static_cast<uint8_t>(crc >> 8);
    log_frame("tx", frame, length + 2, nullptr);
  }

  if (modbus_send_raw_request(ctx_, raw, length) == -1) {
    const int err = errno;
    log_frame("tx", nullptr, 0, modbus_strerror(err));
    last_exchange_end_ = Clock::now();
    quiet_until_ = last_exchange_end_ + quiet_window_;
    if (err < MODBUS_ENOBASE) lose_line(std::string("cannot send: ") + modbus_strerror(err));
    return failed(LinkStatus::io_error);
  }

  const Reply reply = receive(Clock::now(), reply_length(request));
  last_exchange_end_ = Clock::now();

  LinkOutcome outcome;
  outcome.status = reply.status;
  std::string note = reply.note != nullptr ? reply.note : "";
  switch (reply.status) {
    case LinkStatus::ok:
      outcome = check_reply(request, reply.bytes, reply.length, bits, registers);
      if (outcome.status == LinkStatus::exception)
        note = "exception " + std::to_string(outcome.exception_code);
      else if (outcome.status != LinkStatus::ok && reply.bytes[0] != settings_.slave)
        note = "from slave " + std::to_string(reply.bytes[0]) + ", not " +
               std::to_string(settings_.slave);
      else if (outcome.status != LinkStatus::ok)
        note = "does not answer the request";
      break;
    case LinkStatus::timeout:
      if (reply.length == 0) note = "no reply, timeout";
      break;
    case LinkStatus::io_error:
      note = std::strerror(reply.error);
      break;
    case LinkStatus::stopped:
      note = "stop requested: request abandoned";
      break;
    default:
      break;
  }
  log_frame("rx", reply.bytes, reply.length, note.c_str());
  if (!reply.after.empty())
    log_frame("rx", reply.after.data(), static_cast<int>(reply.after.size()),
              "within the silence after the reply");

  if (outcome.status == LinkStatus::timeout) {
    // The unit may still answer: give it one more response timeout before the next request.
    quiet_until_ = last_exchange_end_ + milliseconds(std::max(settings_.timeout_ms, 1));
    // Silence from a node that is no longer the one the path names: the unit is behind the new.
    if (device_node_changed()) lose_line("the device node " + settings_.device + " changed");
  } else if (outcome.status != LinkStatus::ok && outcome.status != LinkStatus::stopped) {
    quiet_until_ = last_exchange_end_ + quiet_window_;
  }
  if (outcome.status == LinkStatus::io_error)
    lose_line(std::string("cannot receive: ") + std::strerror(reply.error));
  return outcome;
}

LinkOutcome ModbusLink::check_reply(const SPModbus::Request& request, const uint8_t* reply,
                                    int length, uint8_t* bits, uint16_t* registers) const {
  const int function = static_cast<int>(request.function);
  if (length < 5 || reply[0] != settings_.slave) return failed(LinkStatus::bad_reply);
  if (reply[1] == (function | 0x80)) {
    LinkOutcome out = failed(LinkStatus::exception);
    out.exception_code = reply[2];
    return out;
  }
  if (reply[1] != function) return failed(LinkStatus::bad_reply);

  LinkOutcome out;
  switch (request.function) {
    case SPModbus::Function::read_bits: {
      const int bytes = (request.count + 7) / 8;
      if (reply[2] != bytes || length != 5 + bytes) return failed(LinkStatus::bad_reply);
      for (int i = 0; i < request.count; ++i) bits[i] = (reply[3 + i / 8] >> (i % 8)) & 1;
      break;
    }
    case SPModbus::Function::read_registers: {
      const int bytes = 2 * request.count;
      if (reply[2] != bytes || length != 5 + bytes) return failed(LinkStatus::bad_reply);
      for (int i = 0; i < request.count; ++i)
        registers[i] = static_cast<uint16_t>((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]);
      break;
    }
    case SPModbus::Function::write_register:
    case SPModbus::Function::write_registers: {
      const int address = (reply[2] << 8) | reply[3];
      if (length != 8 || address != request.address) return failed(LinkStatus::bad_reply);
      // The value (or quantity) exactly as the unit echoed it: the device decides whether the
      // echo confirms the write.
      out.echo = static_cast<uint16_t>((reply[4] << 8) | reply[5]);
      break;
    }
    case SPModbus::Function::none:
      return failed(LinkStatus::bad_reply);
  }
  return out;
}

void ModbusLink::set_slave(int slave) {
  settings_.slave = slave;
  if (ctx_ != nullptr) modbus_set_slave(ctx_, slave);
}
