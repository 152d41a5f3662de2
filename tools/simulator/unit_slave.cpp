#include "tools/simulator/unit_slave.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <modbus/modbus.h>

namespace sim {

namespace {

velmora::BlockKind kind_of(int function) {
  return function == 1 || function == 5 || function == 15 ? velmora::BlockKind::bits
                                                          : velmora::BlockKind::registers;
}

// The exception a request earns before libmodbus looks at it (0: none). libmodbus itself would
// pause a response timeout before some of these, which a unit does not do.
int precheck(const uint8_t* req, int length) {
  const int function = req[1];
  if (length < 8) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  const int address = (req[2] << 8) | req[3];
  const int quantity = (req[4] << 8) | req[5];
  int count = 1;
  switch (function) {
    case 1:
      if (quantity < 1 || quantity > MODBUS_MAX_READ_BITS) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      count = quantity;
      break;
    case 3:
      if (quantity < 1 || quantity > MODBUS_MAX_READ_REGISTERS)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      count = quantity;
      break;
    case 5:
      if (quantity != 0xFF00 && quantity != 0) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      break;
    case 6:
      break;
    case 15:
      if (quantity < 1 || quantity > MODBUS_MAX_WRITE_BITS || length < 9 ||
          req[6] != (quantity + 7) / 8)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      count = quantity;
      break;
    case 16:
      if (quantity < 1 || quantity > MODBUS_MAX_WRITE_REGISTERS || length < 9 ||
          req[6] != 2 * quantity)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      count = quantity;
      break;
    default:
      return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  }
  if (!UnitImage::serves(kind_of(function), address, count))
    return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  return 0;
}

// A write's reply that echoes another value (function 6) or quantity (function 16), its check sum
// made right again, so that only the master's comparison can catch it. Other replies pass as
// they are.
void spoil_echo(std::vector<uint8_t>& reply) {
  if (reply.size() != 8 || (reply[1] != 6 && reply[1] != 16)) return;
  reply[5] ^= 0x01;
  const uint16_t crc = modbus_crc16(reply.data(), 6);
  reply[6] = static_cast<uint8_t>(crc & 0xFF);
  reply[7] = static_cast<uint8_t>(crc >> 8);
}

// A reply of the same shape as `reply` with other data, as a stale answer to an earlier request
// of the same kind would be: the data bytes (or a write's echoed value) inverted, the check sum
// made right.
std::vector<uint8_t> stale_copy(const std::vector<uint8_t>& reply) {
  std::vector<uint8_t> stale = reply;
  if (stale.size() < 5) return stale;
  const bool read = stale[1] == 1 || stale[1] == 3;
  for (size_t i = read ? 3 : stale.size() - 3; i < stale.size() - 2; ++i) stale[i] ^= 0xFF;
  const uint16_t crc = modbus_crc16(stale.data(), stale.size() - 2);
  stale[stale.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
  stale[stale.size() - 1] = static_cast<uint8_t>(crc >> 8);
  return stale;
}

bool write_all(int fd, const uint8_t* bytes, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = write(fd, bytes + sent, length - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ReplyCapture::~ReplyCapture() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

bool ReplyCapture::open(std::string& error) {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<uint8_t> ReplyCapture::take() {
  std::vector<uint8_t> reply(MODBUS_RTU_MAX_ADU_LENGTH);
  const ssize_t n = read(fds_[0], reply.data(), reply.size());
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return reply;
}

UnitSlave::UnitSlave(UnitImage& image, SlaveOptions options)
    : image_(image), options_(std::move(options)), faults_(options_.faults) {}

UnitSlave::~UnitSlave() {
  if (ctx_ != nullptr) modbus_free(ctx_);  // the line and the capture are the line's
}

bool UnitSlave::attach(int fd, ReplyCapture& capture, std::string& error) {
  fd_ = fd;
  capture_ = &capture;
  const SerialSettings& line = options_.line;
  // The context never opens a device, nor waits on one: it only builds replies, and writes
  // them to the capture.
  ctx_ = modbus_new_rtu("/dev/null", line.baud, line.parity, line.data_bits, line.stop_bits);
  if (ctx_ == nullptr || modbus_set_slave(ctx_, options_.slave_id) != 0) {
    error = "slave id " + std::to_string(options_.slave_id) + " is not valid (1..247)";
    return false;
  }
  modbus_set_socket(ctx_, capture.write_end());
  return true;
}

void UnitSlave::log_frame(const char* direction, const uint8_t* bytes, size_t length,
                          const char* note) {
  if (options_.frames == nullptr) return;
  std::string line = std::string("unit ") + direction;
  char hex[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    line += hex;
  }
  if (note != nullptr) line += std::string("  (") + note + ")";
  *options_.frames << line << '\n' << std::flush;
}

void UnitSlave::pause(double seconds, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  while (!stop.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
}

// Bytes without end, as a device with a wrong baud rate or a broken driver sends them, at the
// line's pace (line timing) or a few kilobytes a second, until the stop. Requests are read and
// dropped, so that masters never block on a full line.
void UnitSlave::babble(const std::atomic<bool>& stop) {
  log_frame("tx", nullptr, 0, "babble: bytes without end from now on");
  std::mt19937 random(options_.faults.seed);
  const double char_time =
      static_cast<double>(bits_per_character(options_.line)) / options_.line.baud;
  constexpr size_t kChunk = 16;
  const double chunk_time = options_.line_timing ? kChunk * char_time : 0.002;
  while (!stop.load()) {
    uint8_t chunk[kChunk];
    for (uint8_t& b : chunk) b = static_cast<uint8_t>(random());
    pollfd p{fd_, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      if (p.revents & POLLIN) {
        uint8_t drop[256];
        if (read(fd_, drop, sizeof drop) < 0 && errno != EINTR && errno != EAGAIN) pause(0.02, stop);
      }
      if (p.revents & POLLOUT) {
        if (write(fd_, chunk, sizeof chunk) < 0 && errno != EINTR && errno != EAGAIN)
          pause(0.02, stop);
      }
    }
    pause(chunk_time, stop);
  }
}

// The reply libmodbus gives to a request (or the exception given), writes applied to the image.
std::vector<uint8_t> UnitSlave::build_reply(const uint8_t* req, int length, int exception) {
  {
    std::lock_guard<std::mutex> lock(image_.mutex);
    if (exception != 0) {
      modbus_reply_exception(ctx_, req, static_cast<unsigned int>(exception));
    } else {
      modbus_reply(ctx_, req, length, image_.mapping());
      if (req[1] == 6) image_.after_register_write((req[2] << 8) | req[3], 1);
      if (req[1] == 16) image_.after_register_write((req[2] << 8) | req[3], (req[4] << 8) | req[5]);
    }
  }
  return capture_->take();
}

bool UnitSlave::answer(const uint8_t* req, int length, const std::atomic<bool>& stop) {
  const double char_time =
      static_cast<double>(bits_per_character(options_.line)) / options_.line.baud;
  const int64_t number = ++served_;
  log_frame("rx", req, static_cast<size_t>(length), nullptr);

  const Fault fault = faults_.next(number);
  if (fault == Fault::babble) {
    babble(stop);
    return false;
  }
  if (fault == Fault::no_reply) {
    log_frame("tx", nullptr, 0, "no reply: injected fault");
    return true;
  }
  std::vector<uint8_t> reply = build_reply(
      req, length,
      fault == Fault::exception ? MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE : precheck(req, length));
  if (reply.empty()) return true;  // a broadcast: nobody answers
  if (fault == Fault::wrong_echo) spoil_echo(reply);
  if (fault == Fault::bad_crc) reply.back() ^= 0x5A;
  std::vector<uint8_t> stale;
  if (fault == Fault::duplicate) stale = stale_copy(reply);
  if (fault == Fault::slow) pause(options_.faults.slow_ms / 1000.0, stop);
  if (options_.line_timing)  // request, the turnaround of 3.5 characters, and the reply(s)
    pause((length + 3.5 + static_cast<double>(stale.size() + reply.size())) * char_time, stop);
  if (stop.load()) return false;
  if (!stale.empty()) {
    // Both frames in one write: the genuine one follows the stale one with no silence.
    std::vector<uint8_t> both = stale;
    both.insert(both.end(), reply.begin(), reply.end());
    write_all(fd_, both.data(), both.size());
    log_frame("tx", stale.data(), stale.size(), "duplicate: stale reply");
  } else {
    write_all(fd_, reply.data(), reply.size());
  }
  log_frame("tx", reply.data(), reply.size(),
            fault == Fault::none ? nullptr : to_string(fault));
  return true;
}

}  // namespace sim
