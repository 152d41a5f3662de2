// The libmodbus link against a hand-driven peer on a pseudo-terminal: every reply is checked
// against its request, and the echo of a write is what the unit actually sent.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/time_bounds.h"

#include "host/runtime/modbus_link.h"
#include "tools/simulator/pty.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC low byte first, the order an RTU frame carries it in. The frame comes by value,
// so the caller's bytes stay without a CRC.
Bytes with_crc(Bytes frame) {
  const uint16_t crc = modbus_crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// Reads one request from the pty's master side and answers it with `reply` (CRC added, unless
// `whole`: the frame as given), or not at all when `reply` is empty.
class Peer {
 public:
  // The thread starts in the constructor body, when request_ exists already although it is
  // declared after thread_. In the initialiser list it could write to a member not yet built. The
  // reply is captured by copy, so a temporary may be passed.
  Peer(int fd, Bytes reply, bool whole = false) : fd_(fd) {
    thread_ = std::thread([this, reply, whole] {
      pollfd p{fd_, POLLIN, 0};
      // Bounded, so that a link that sends nothing ends the thread with request_ empty instead of
      // hanging the join.
      if (::poll(&p, 1, 2000) <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the whole request
      uint8_t buffer[512];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      // Kept before the reply is looked at, so the request can be checked in the silent case too.
      if (n > 0) request_.assign(buffer, buffer + n);
      // Must come before with_crc, which would turn an empty reply into a two-byte one.
      if (reply.empty()) return;
      const Bytes frame = whole ? reply : with_crc(reply);
      if (write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so a test that leaves early
  // through an ASSERT still has to pass here.
  ~Peer() { join(); }
  // Joins first, because the thread fills request_ without a lock. Call it after perform(): called
  // earlier, it waits for a request that cannot come until the poll gives up, and returns nothing.
  const Bytes& request() {
    join();
    return request_;
  }

 private:
  void join() {
    // The check lets request() and then the destructor both join.
    if (thread_.joinable()) thread_.join();
  }
  int fd_;
  std::thread thread_;
  Bytes request_;
};

SPModbus::Request read_bits(int address, int count) {
  SPModbus::Request r;
  r.function = SPModbus::Function::read_bits;
  r.address = address;
  r.count = count;
  return r;
}
SPModbus::Request read_registers(int address, int count) {
  SPModbus::Request r = read_bits(address, count);
  r.function = SPModbus::Function::read_registers;
  return r;
}
SPModbus::Request write_register(int address, uint16_t value) {
  SPModbus::Request r;
  r.function = SPModbus::Function::write_register;
  r.address = address;
  r.count = 1;
  r.words[0] = value;
  return r;
}
// The quantity is the length of the list, which has to fit in r.words: the values are assigned by
// index and nothing grows.
SPModbus::Request write_registers(int address, std::vector<uint16_t> words) {
  SPModbus::Request r;
  r.function = SPModbus::Function::write_registers;
  r.address = address;
  r.count = static_cast<int>(words.size());
  for (size_t i = 0; i < words.size(); ++i) r.words[i] = words[i];
  return r;
}

// The pty is declared before the link, so it is opened first and destroyed last. The link's 200 ms
// timeout leaves room for the peer's 5 ms pause and is far shorter than the peer's 2 s poll.
// Failures throw, since a constructor cannot use ASSERT.
struct Line {
  sim::Pty pty;
  std::unique_ptr<ModbusLink> link;
  Line() {
    std::string error;
    if (!pty.open(error)) throw std::runtime_error(error);
    SerialSettings s;
    s.device = pty.path();
    s.timeout_ms = 200;
    link = std::make_unique<ModbusLink>(s);
    if (!link->open(error)) throw std::runtime_error(error);
  }
};

// The expected result of one exchange; echo and exception_code are 0 where the outcome carries
// none.
struct Case {
  const char* name;
  SPModbus::Request request;
  Bytes request_pdu;  // what must go out, without the CRC
  Bytes reply;        // what the peer answers, without the CRC
  LinkStatus status;
  uint16_t echo;
  int exception_code;
};

}  // namespace

TEST(ModbusLink, ChecksEachReplyAgainstItsRequest) {
  // Addresses go out unchanged, high byte first: 3510 is 0x0DB6, sent as 0D B6. In the first two
  // cases the unit answers a value or quantity other than the one sent (7 for 1, 3 for 2). That is
  // still ok, and the echo reports the unit's number, while a different register address in the
  // echo makes the reply bad.
  const std::vector<Case> cases = {
      {"echo of a single write is the unit's", write_register(3510, 1),
       {1, 6, 0x0D, 0xB6, 0, 1}, {1, 6, 0x0D, 0xB6, 0, 7}, LinkStatus::ok, 7, 0},
      {"echo of a multiple write is its quantity", write_registers(3506, {330, 140}),
       {1, 16, 0x0D, 0xB2, 0, 2, 4, 0x01, 0x4A, 0, 140}, {1, 16, 0x0D, 0xB2, 0, 3},
       LinkStatus::ok, 3, 0},
      {"a write echoed for another register", write_register(3510, 1),
       {1, 6, 0x0D, 0xB6, 0, 1}, {1, 6, 0x0D, 0xB5, 0, 1}, LinkStatus::bad_reply, 0, 0},
      {"a reply from another slave", read_registers(3501, 1), {1, 3, 0x0D, 0xAD, 0, 1},
       {2, 3, 2, 0, 245}, LinkStatus::bad_reply, 0, 0},
      {"fewer registers than asked for", read_registers(3501, 2), {1, 3, 0x0D, 0xAD, 0, 2},
       {1, 3, 2, 0, 245}, LinkStatus::bad_reply, 0, 0},
      {"another function", read_registers(7001, 1), {1, 3, 0x1B, 0x59, 0, 1},
       {1, 4, 2, 0, 1}, LinkStatus::bad_reply, 0, 0},
      {"an exception response", read_bits(9000, 8), {1, 1, 0x23, 0x28, 0, 8}, {1, 0x81, 2},
       LinkStatus::exception, 0, 2},
      {"no reply", read_bits(7001, 8), {1, 1, 0x1B, 0x59, 0, 8}, {}, LinkStatus::timeout, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    // Built after the line and before perform(): it needs the open master side, and perform()
    // blocks until the reply or the timeout. Destroyed in reverse order, it joins its thread while
    // the pty is still open.
    Peer peer(line.pty.master(), c.reply);
    uint8_t bits[2000] = {};
    uint16_t registers[125] = {};
    const LinkOutcome out = line.link->perform(c.request, bits, registers);
    EXPECT_EQ(peer.request(), with_crc(c.request_pdu));
    EXPECT_EQ(out.status, c.status) << to_string(out.status);
    EXPECT_EQ(out.echo, c.echo);
    EXPECT_EQ(out.exception_code, c.exception_code);
  }
}

// Frames as the protocol's own documents print them, CRC included: the link must put out the
// very bytes of each request and take each reply, its CRC a known answer rather than one this
// code computed. The test's own CRC helper is held to the same answers.
TEST(ModbusLink, PublishedExampleFramesByteForByte) {
  // The CRC here is 0xCDC5, so C5 goes out before CD.
  EXPECT_EQ(with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}),
            (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_EQ(with_crc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03}),
            (Bytes{0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}));

  // Unlike Case, both frames here include the slave id and the CRC exactly as they travel.
  struct Published {
    const char* name;
    int slave;
    SPModbus::Request request;
    Bytes request_frame;
    Bytes reply_frame;  // empty: none
    LinkStatus status;
  };
  // The last case is the second with its final byte AC instead of AD, so nothing but the CRC can
  // cause the refusal. The 37 coils take five data bytes, the last one partly filled.
  const std::vector<Published> cases = {
      {"read 10 holding registers from 0 at slave 1", 1, read_registers(0, 10),
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}, {}, LinkStatus::timeout},
      {"read 3 holding registers from 107 at slave 17", 17, read_registers(107, 3),
       {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87},
       {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD}, LinkStatus::ok},
      {"write 3 to register 1 at slave 17", 17, write_register(1, 3),
       {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B},
       {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}, LinkStatus::ok},
      {"read 37 coils from 19 at slave 17", 17, read_bits(19, 37),
       {0x11, 0x01, 0x00, 0x13, 0x00, 0x25, 0x0E, 0x84},
       {0x11, 0x01, 0x05, 0xCD, 0x6B, 0xB2, 0x0E, 0x1B, 0x45, 0xE6}, LinkStatus::ok},
      {"the same reply, one CRC byte off", 17, read_registers(107, 3),
       {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87},
       {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAC}, LinkStatus::crc_error},
  };
  for (const Published& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    // The slave id is the first byte of the frame, so it must be set before perform(): 17 goes out
    // as 0x11.
    line.link->set_slave(c.slave);
    // Sent whole, because a second CRC would spoil the good frames.
    Peer peer(line.pty.master(), c.reply_frame, true);
    uint8_t bits[2000] = {};
    uint16_t registers[125] = {};
    const LinkOutcome out = line.link->perform(c.request, bits, registers);
    EXPECT_EQ(peer.request(), c.request_frame);
    EXPECT_EQ(out.status, c.status) << to_string(out.status);
    // The buffers and the echo are compared for successful exchanges alone.
    if (out.status != LinkStatus::ok) continue;
    if (c.request.function == SPModbus::Function::read_registers) {
      EXPECT_EQ(std::vector<uint16_t>(registers, registers + 3),
                (std::vector<uint16_t>{0xAE41, 0x5652, 0x4340}));
    }
    if (c.request.function == SPModbus::Function::read_bits) {  // CD, 6B: lowest bit first
      // 0xCD is 11001101, read from the lowest bit as 1 0 1 1 0 0 1 1. The ninth value is the
      // lowest bit of 0x6B, which shows that unpacking carries on into the next byte.
      EXPECT_EQ(Bytes(bits, bits + 9), (Bytes{1, 0, 1, 1, 0, 0, 1, 1, 1}));
    }
    if (c.request.function == SPModbus::Function::write_register) {
      EXPECT_EQ(out.echo, 3);
    }
  }
}

TEST(ModbusLink, UnpacksBitsAndBigEndianRegisters) {
  Line line;
  uint8_t bits[2000] = {};
  uint16_t registers[125] = {};
  {
    // The inner block ends this peer, and joins its thread, before the next one starts reading the
    // same descriptor.
    Peer peer(line.pty.master(), {1, 1, 2, 0xA5, 0x02});
    ASSERT_EQ(line.link->perform(read_bits(7001, 10), bits, registers).status, LinkStatus::ok);
  }
  // 0xA5 gives the first eight values and 0x02 the last two, 0 then 1; the six bits above them are
  // padding.
  EXPECT_EQ(Bytes(bits, bits + 10), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 0, 1}));
  {
    Peer peer(line.pty.master(), {1, 3, 4, 0x12, 0x34, 0xFF, 0x01});
    ASSERT_EQ(line.link->perform(read_registers(3501, 2), bits, registers).status,
              LinkStatus::ok);
  }
  EXPECT_EQ(registers[0], 0x1234);
  EXPECT_EQ(registers[1], 0xFF01);
}

// The stale frame would be a valid answer to the request: same slave, function and length, and a
// right CRC. Just the value tells them apart, 0x1111 against 245, so the link has to drop waiting
// input before it sends.
TEST(ModbusLink, BytesLeftOnTheLineAreNotTakenForTheNextReply) {
  Line line;
  uint8_t bits[2000] = {};
  uint16_t registers[125] = {};
  // A stale reply that nobody read sits on the line before the request goes out.
  const Bytes stale = with_crc({1, 3, 2, 0x11, 0x11});
  ASSERT_EQ(write(line.pty.master(), stale.data(), stale.size()),
            static_cast<ssize_t>(stale.size()));
  // Gives the stale bytes time to reach the link's side, so that they are there before the
  // request.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Peer peer(line.pty.master(), {1, 3, 2, 0, 245});
  ASSERT_EQ(line.link->perform(read_registers(3501, 1), bits, registers).status, LinkStatus::ok);
  EXPECT_EQ(registers[0], 245);
}

// A reply as a real line delivers it: in pieces, with pauses shorter than the byte timeout. The
// link waits out the frame's time on the wire instead of waking per byte, and must still take
// the whole frame, an exception's short frame, and refuse one followed by more bytes.
TEST(ModbusLink, AReplyArrivingInPiecesIsTakenWhole) {
  struct Pieces {
    const char* name;
    SPModbus::Request request;
    Bytes reply;            // with its CRC
    std::vector<size_t> cuts;  // the reply is written in pieces ending at these offsets
    int pause_ms;           // between the pieces
    LinkStatus status;
  };
  // Thirteen bytes: three of header, eight of data, two of CRC.
  const Bytes registers4 = with_crc({1, 3, 8, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
  const Bytes exception = with_crc({1, 0x83, 2});
  Bytes two_frames = registers4;
  two_frames.insert(two_frames.end(), exception.begin(), exception.end());
  // The exception is 5 bytes where 100 registers would take 205, so the link must not insist on
  // the full length. The two frames make 18 bytes, written 13 and 5 without a pause. The one cut
  // short stops at 10 of 13 bytes and ends in a timeout.
  const std::vector<Pieces> cases = {
      {"the first byte alone, the rest later", read_registers(3501, 4), registers4, {1}, 30,
       LinkStatus::ok},
      {"the header split from the data", read_registers(3501, 4), registers4, {2, 3}, 20,
       LinkStatus::ok},
      {"byte by byte", read_registers(3501, 4), registers4,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 5, LinkStatus::ok},
      {"an exception, shorter than the frame asked for", read_registers(3501, 100), exception,
       {1}, 20, LinkStatus::exception},
      {"a frame, then another in the same breath", read_registers(3501, 4), two_frames,
       {registers4.size()}, 0, LinkStatus::bad_reply},
      {"a frame cut short", read_registers(3501, 4), Bytes(registers4.begin(), registers4.end() - 3),
       {4}, 10, LinkStatus::timeout},
  };
  for (const Pieces& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    const int fd = line.pty.master();
    // Captures by reference, which holds because the join below comes before c and fd go out of
    // scope.
    std::thread peer([&] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      uint8_t buffer[512];
      if (read(fd, buffer, sizeof buffer) <= 0) return;
      size_t from = 0;
      std::vector<size_t> ends = c.cuts;
      // The full length closes the list, so the tail after the last cut is sent as well. With cuts
      // {1} and 13 bytes, the pieces are 1 and 12 bytes.
      ends.push_back(c.reply.size());
      for (size_t end : ends) {
        // Skips an end that adds no bytes or lies beyond the reply.
        if (end <= from || end > c.reply.size()) continue;
        if (from > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        if (write(fd, c.reply.data() + from, end - from) != static_cast<ssize_t>(end - from)) return;
        from = end;
      }
    });
    uint8_t bits[2000] = {};
    uint16_t registers[125] = {};
    const LinkOutcome out = line.link->perform(c.request, bits, registers);
    // Joined before the checks; no statement above it can leave the loop body early and skip it,
    // short of an exception.
    peer.join();
    EXPECT_EQ(out.status, c.status) << to_string(out.status);
    if (c.status == LinkStatus::ok) {
      EXPECT_EQ(std::vector<uint16_t>(registers, registers + 4),
                (std::vector<uint16_t>{0x1234, 0x5678, 0x9ABC, 0xDEF0}));
    }
    if (c.status == LinkStatus::exception) {
      EXPECT_EQ(out.exception_code, 2);
    }
  }
}

TEST(ModbusLink, APortThatCannotBeOpenedIsAnErrorNotAHang) {
  // A path that does not exist, a character device that is no serial line, and a directory.
  for (const char* device : {"/dev/velmora-no-such-port", "/dev/null", "/tmp"}) {
    SCOPED_TRACE(device);
    SerialSettings s;
    s.device = device;
    ModbusLink link(s);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.open(error));
    EXPECT_TIME_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The message has to name the device, so that a wrong setting can be found from it.
    EXPECT_NE(error.find(device), std::string::npos) << error;
    uint8_t bits[8];
    uint16_t registers[8];
    // After a failed open, perform() must still return, with io_error. The buffers hold just the
    // eight values asked for.
    EXPECT_EQ(link.perform(read_bits(7001, 8), bits, registers).status, LinkStatus::io_error);
  }
}
