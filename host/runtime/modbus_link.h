#pragma once
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "host/runtime/link.h"

struct _modbus;  // libmodbus's context; only modbus_link.cpp sees inside it

// The serial line and the unit's Modbus address on it.
struct HOST_API SerialSettings {
  std::string device;       // e.g. /dev/ttyUSB0
  int baud = 9600;
  char parity = 'N';        // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
  int slave = 1;
  int timeout_ms = 1000;    // a full 130-byte reply takes about 140 ms at 9600 bit/s
  int gap_ms = 0;           // silence kept between a reply and the next request
};

// Bits a character takes on the line: start, data, parity, stop.
HOST_API int bits_per_character(const SerialSettings& settings);

// The CRC-16 that ends every RTU frame (sent low byte first).
HOST_API uint16_t modbus_crc16(const uint8_t* bytes, size_t length);
// Whether a whole RTU frame ends in the CRC of the bytes before it.
HOST_API bool modbus_crc_matches(const uint8_t* frame, int length);

// The silence that must separate two frames on the line: 3.5 characters, and a fixed 1.75 ms
// above 19200 bit/s.
HOST_API std::chrono::microseconds frame_silence(const SerialSettings& settings);

// Modbus RTU master on a serial device; libmodbus sets the line up and sends, the replies are
// read and framed here. One request at a time; every reply is checked against its request
// (slave, function, byte count, address), and is taken only once the line has then stayed
// silent for the 3.5 characters the protocol puts between frames: bytes in that silence mean
// two answers on the line (a stale reply, a late one followed by the genuine), and the request
// fails rather than take the wrong one. After a failure the line is left to fall silent and
// flushed, so that a late reply is never taken for the answer to the next request: RTU frames
// carry no transaction id. A line that never falls silent (a babbling device, a wrong baud
// rate) fails the request as line noise after one more response timeout.
//
// A reply is read whole, not byte by byte: once its first bytes are in, the link sleeps for the
// rest of the frame's time on the wire (its length is known from the request, or from the
// header) and reads it at once; a request costs a handful of system calls and two wake-ups
// (the reply, the silence after it) whatever the frame's length.
//
// A line that fails (an i/o error: a USB adapter unplugged, the unit's end of a pseudo-terminal
// gone), or whose device node is replaced while it times out, is closed and opened again by path
// at a later request, so a unit that comes back is polled again without a restart. While the
// device cannot be opened, requests fail as i/o errors and reopening is tried at most once per
// response timeout: each failing request takes at most that long and never spins.
//
// Every wait (gap, reply, silence, reopening) looks at the stop check at least every 50 ms and
// gives the request up as `stopped` once it says so.
class HOST_API ModbusLink : public Link {
 public:
  explicit ModbusLink(SerialSettings settings);
  ~ModbusLink() override;
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;

  // Opens the serial device; false with a one-line reason when it cannot be opened.
  bool open(std::string& error);
  bool is_open() const { return ctx_ != nullptr; }

  LinkOutcome perform(const SPModbus::Request& request, uint8_t* bits,
                      uint16_t* registers) override;

  // Every request and reply frame in hex, one line each, when set.
  void set_frame_log(std::ostream* out) { frames_ = out; }
  // The line's own events, one line each, when set: lost, reopened, not there yet.
  void set_notice_log(std::ostream* out) { notices_ = out; }
  // Asked during every wait; true abandons the request under way.
  void set_stop_check(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

  const SerialSettings& settings() const { return settings_; }
  // The unit the next requests go to: several units share one line, each its own slave id.
  void set_slave(int slave);

 private:
  using Clock = std::chrono::steady_clock;
  struct Reply;
  enum class Wait { readable, deadline, stopped, failed };

  bool connect(std::string& error);
  void lose_line(const std::string& reason);
  bool reopen_lost_line();
  bool device_node_changed() const;
  void notice(const std::string& text);
  bool stop_asked() const { return stopped_ && stopped_(); }
  Wait wait_readable(int fd, Clock::time_point until) const;
  LinkStatus wait_for_quiet_line();
  static bool pending_input(int fd);
  bool sleep_until(Clock::time_point until) const;
  Reply receive(Clock::time_point sent, int announced);
  void log_frame(const char* direction, const uint8_t* bytes, int length, const char* note);
  LinkOutcome check_reply(const SPModbus::Request& request, const uint8_t* reply, int length,
                          uint8_t* bits, uint16_t* registers) const;

  SerialSettings settings_;
  _modbus* ctx_ = nullptr;
  std::ostream* frames_ = nullptr;
  std::ostream* notices_ = nullptr;
  std::function<bool()> stopped_;
  bool lost_ = false;                     // was open, failed, and is to be opened again
  bool told_not_there_ = false;           // said once per outage that reopening failed
  Clock::time_point next_reopen_{};       // no attempt to reopen before then
  Clock::duration quiet_window_;          // silence that ends a burst of stray bytes
  Clock::duration frame_silence_;         // silence that must follow a reply
  Clock::duration byte_timeout_;          // longest pause between the bytes of one frame
  Clock::duration character_time_;        // one character on the wire
  Clock::time_point quiet_until_{};       // stray bytes are discarded until then
  Clock::time_point last_exchange_end_{};
  Clock::time_point seen_silent_{};       // when the silence after the last reply was last seen
};
