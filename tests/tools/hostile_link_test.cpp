// The link against a hand-driven peer on a pseudo-terminal that answers what no unit should:
// a reply from another slave, a function code nobody asked for, bytes that make no frame. The
// frame log shows the bytes of each, and the block table counts them where they belong.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/modbus_link.h"
#include "tools/site/block_stats.h"
#include "tools/simulator/pty.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes with_crc(Bytes frame) {
  const uint16_t crc = modbus_crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char h[4];
  for (uint8_t b : bytes) {
    std::snprintf(h, sizeof h, " %02X", b);
    out += h;
  }
  return out;
}

// Answers the next request on the pty's master side with `reply` as it is.
void answer_once(int fd, const Bytes& reply) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the whole request
  uint8_t buffer[512];
  if (read(fd, buffer, sizeof buffer) <= 0) return;
  if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
}

SPModbus::Request read_registers(int address, int count) {
  SPModbus::Request r;
  r.function = SPModbus::Function::read_registers;
  r.address = address;
  r.count = count;
  return r;
}

}  // namespace

TEST(HostileLink, RepliesThatAnswerNothingAreShownWithTheirBytesAndCountedAsOther) {
  struct Case {
    const char* name;
    Bytes reply;
    LinkStatus status;
    const char* note;
    int column;  // of the block table: 2 timeouts, 3 crc, 5 other
  };
  const Case cases[] = {
      {"another slave's reply", with_crc({2, 3, 2, 0, 245}), LinkStatus::bad_reply,
       "(from slave 2, not 1)", 5},
      {"an unknown function code, its CRC right", with_crc({1, 0x41, 2, 0, 245}),
       LinkStatus::bad_reply, "(does not answer the request)", 5},
      {"an exception to another function", with_crc({1, 0x84, 2}), LinkStatus::bad_reply,
       "(does not answer the request)", 5},
      {"a known shape with a wrong CRC", Bytes{1, 3, 2, 0, 245, 0x12, 0x34}, LinkStatus::crc_error,
       "(CRC error)", 3},
      {"bytes that make no frame", Bytes{0x7E, 0x55, 0xAA, 0x00, 0x13}, LinkStatus::noise,
       "(line noise)", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    SerialSettings s;
    s.device = pty.path();
    s.timeout_ms = 200;
    ModbusLink link(s);
    ASSERT_TRUE(link.open(error)) << error;
    std::ostringstream frames;
    link.set_frame_log(&frames);
    site::StatsLink stats(link);

    std::thread peer(answer_once, pty.master(), c.reply);
    uint8_t bits[2000];
    uint16_t registers[128];
    const LinkOutcome out = stats.perform(read_registers(3501, 1), bits, registers);
    peer.join();
    EXPECT_EQ(out.status, c.status) << frames.str();
    EXPECT_NE(frames.str().find("rx" + hex(c.reply) + "  " + c.note), std::string::npos)
        << frames.str();

    const site::StatsLink::Row& row = stats.rows().back();
    const long counted[] = {row.requests, row.replies, row.timeouts, row.crc_errors,
                            row.exceptions, row.other_errors};
    for (int column = 1; column < 6; ++column)
      EXPECT_EQ(counted[column], column == c.column ? 1 : 0) << "column " << column;
  }
}
