#include "host/runtime/modbus_link.h"

#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <modbus/modbus.h>

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Length of a reply frame as its header announces it; 0 when the header names no known shape.
int announced_length(const uint8_t* reply) {
  const uint8_t function = reply[1];
  if (function & 0x80) return 5;
  switch (function) {
    case 1: case 2: case 3: case 4: return 5 + reply[2];
    case 5: case 6: case 15: case 16: return 8;
    default: return 0;
  }
}

LinkOutcome failed(LinkStatus status) {
  LinkOutcome out;
  out.status = status;
  return out;
}

}  // namespace

int bits_per_character(const SerialSettings& s) {
  return 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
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

ModbusLink::ModbusLink(SerialSettings settings) : settings_(std::move(settings)) {
  // A burst of stray bytes has ended once the line has been silent for ten characters (and never
  // less than 20 ms, which covers the latency of USB serial adapters).
  const auto ten_chars = microseconds(10LL * 1000000 * bits_per_character(settings_) /
                                      std::max(settings_.baud, 1));
  quiet_window_ = std::max<Clock::duration>(ten_chars, milliseconds(20));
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
  // Between the bytes of one reply: half the response timeout, within 50..500 ms.
  const int byte_timeout = std::clamp(timeout / 2, 50, 500);
  modbus_set_byte_timeout(ctx, 0, static_cast<uint32_t>(byte_timeout) * 1000);
  modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
  if (modbus_connect(ctx) == -1) {
    error = "cannot open " + settings_.device + ": " + modbus_strerror(errno);
    modbus_free(ctx);
    return false;
  }
  ctx_ = ctx;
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
  if (now < next_reopen_) std::this_thread::sleep_for(next_reopen_ - now);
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

// Discards whatever arrives until the line has been silent up to quiet_until_ (a late reply after
// a failure), keeps the configured gap after the last exchange, then flushes the line.
void ModbusLink::wait_for_quiet_line() {
  const int fd = modbus_get_socket(ctx_);
  for (;;) {
    const Clock::time_point deadline =
        std::max(quiet_until_, last_exchange_end_ + milliseconds(settings_.gap_ms));
    const Clock::time_point now = Clock::now();
    if (now >= deadline || fd < 0) break;
    const auto wait = duration_cast<microseconds>(deadline - now).count();
    timeval tv{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    const int rc = select(fd + 1, &readable, nullptr, nullptr, &tv);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;  // the deadline has passed, or select failed: checked above
    uint8_t stray[MODBUS_RTU_MAX_ADU_LENGTH];
    const ssize_t n = read(fd, stray, sizeof stray);
    if (n <= 0) break;  // the line is gone; the next request reports it
    log_frame("rx", stray, static_cast<int>(n), "late bytes, discarded");
    quiet_until_ = std::max(quiet_until_, Clock::now() + quiet_window_);
  }
  modbus_flush(ctx_);
}

LinkOutcome ModbusLink::perform(const SPModbus::Request& request, uint8_t* bits,
                                uint16_t* registers) {
  if (ctx_ == nullptr && !reopen_lost_line()) return failed(LinkStatus::io_error);
  wait_for_quiet_line();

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

  uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
  std::memset(reply, 0, sizeof reply);
  const int rc = modbus_receive_confirmation(ctx_, reply);
  const int err = errno;
  last_exchange_end_ = Clock::now();

  LinkOutcome outcome;
  if (rc == -1) {
    switch (err) {
      case ETIMEDOUT: outcome.status = LinkStatus::timeout; break;
      case EMBBADCRC: outcome.status = LinkStatus::crc_error; break;
      case EMBBADDATA: outcome.status = LinkStatus::bad_reply; break;
      default: outcome.status = LinkStatus::io_error; break;
    }
    if (outcome.status == LinkStatus::crc_error)
      log_frame("rx", reply, std::min(announced_length(reply), MODBUS_RTU_MAX_ADU_LENGTH),
                "CRC error");
    else
      log_frame("rx", nullptr, 0, outcome.status == LinkStatus::timeout ? "no reply, timeout"
                                                                        : modbus_strerror(err));
  } else {
    outcome = check_reply(request, reply, rc, bits, registers);
    const char* note = nullptr;
    char text[48];
    if (outcome.status == LinkStatus::exception) {
      std::snprintf(text, sizeof text, "exception %d", outcome.exception_code);
      note = text;
    } else if (outcome.status != LinkStatus::ok) {
      note = "does not answer the request";
    }
    log_frame("rx", reply, rc, note);
  }

  if (outcome.status == LinkStatus::timeout) {
    // The unit may still answer: give it one more response timeout before the next request.
    quiet_until_ = last_exchange_end_ + milliseconds(std::max(settings_.timeout_ms, 1));
    // Silence from a node that is no longer the one the path names: the unit is behind the new.
    if (device_node_changed()) lose_line("the device node " + settings_.device + " changed");
  } else if (outcome.status != LinkStatus::ok) {
    quiet_until_ = last_exchange_end_ + quiet_window_;
  }
  // The system's own errors (EIO, ECONNRESET...) are the line's; libmodbus's are the reply's.
  if (outcome.status == LinkStatus::io_error && rc == -1 && err < MODBUS_ENOBASE)
    lose_line(std::string("cannot receive: ") + modbus_strerror(err));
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
