// The stand-in master's write convention: what the register reply buffer holds when a write's
// reply reaches process_payload, and that a failed write reaches on_error instead.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/driver.h"
#include "tests/support/scripted_link.h"
#include "host/spmodbus.h"

namespace {

// A device that only notes what the master hands it.
class Probe : public SPModbus {
 public:
  // Holds copies of the first two words of the reply buffer as they stood during the call, so a
  // test can still read them after the run has ended.
  struct Payload {
    tab_type tab;
    unsigned int length;
    uint16_t first, second;
  };
  std::vector<Payload> payloads;
  int errors = 0;

  // Returning 0 without issuing a request ends the exchange, which is why the runs below count a
  // single request.
  int process_payload(tab_type tab, unsigned int length) override {
    payloads.push_back({tab, length, tab_rp_registers_[0], tab_rp_registers_[1]});
    return 0;
  }
  // Counts the failure, then hands over to the base handler, because the failure test also expects
  // the base's line on standard output.
  int on_error() override {
    ++errors;
    return SPModbus::on_error();
  }
};

// Members are constructed in declaration order, so the device and the unit exist before the driver
// is built from them.
struct Bench {
  Probe device;
  ScriptedLink unit;
  Driver driver{device, unit};

  Bench() {
    // Left over from an earlier read: must not be mistaken for the reply.
    for (auto& w : device.tab_rp_registers_) w = 0xBEEF;
  }
};

TEST(DriverWrites, SingleWriteRepliesWithTheEchoedValue) {
  struct Case {
    int value;
    int echo;  // -1: the unit echoes what was written
    uint16_t first;
  };
  // The last two cases make the echo differ from the value: 245 is written, the unit answers 7,
  // and the buffer must hold 7. That proves the word comes from the reply and not from the
  // request. An echo of 0 is a real answer, so -1 marks "no override".
  const Case cases[] = {{245, -1, 245}, {0, -1, 0}, {65535, -1, 65535}, {245, 7, 7}, {1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " echo " + std::to_string(c.echo));
    Bench b;
    if (c.echo >= 0) b.unit.echo_next(static_cast<uint16_t>(c.echo));
    ASSERT_EQ(b.device.modbus_write_register(3501, c.value), 0);
    const DriveResult r = b.driver.run();
    EXPECT_EQ(r.requests, 1);
    EXPECT_EQ(r.errors, 0);
    ASSERT_EQ(b.device.payloads.size(), 1u);
    EXPECT_EQ(b.device.payloads[0].tab, SPModbus::TAB_REGISTERS);
    EXPECT_EQ(b.device.payloads[0].first, c.first);
    ASSERT_EQ(b.unit.performed.size(), 1u);
    EXPECT_EQ(b.unit.performed[0].function, SPModbus::Function::write_register);
    EXPECT_EQ(b.unit.performed[0].address, 3501);
    // The unit stores what was written even when its echo was told to differ, so this compares
    // with the value and not with the echo.
    EXPECT_EQ(b.unit.registers.at(3501), c.value);
    EXPECT_FALSE(b.device.has_request());
  }
}

TEST(DriverWrites, MultipleWriteRepliesWith16AndTheEchoedQuantity) {
  struct Case {
    std::vector<unsigned short> words;
    int echo;  // -1: the unit echoes the quantity written
    uint16_t second;
  };
  // 123 words is the longest write accepted here; the refusal test below tries 124. In the fourth
  // case two words are written but the unit answers 1, so the second word of the buffer must be 1.
  const Case cases[] = {
      {{245}, -1, 1}, {{245, 550, 3}, -1, 3}, {std::vector<unsigned short>(123, 9), -1, 123},
      {{245, 550}, 1, 1}, {{245, 550}, 16, 16},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.words.size());
    SCOPED_TRACE(std::to_string(n) + " echo " + std::to_string(c.echo));
    Bench b;
    if (c.echo >= 0) b.unit.echo_next(static_cast<uint16_t>(c.echo));
    ASSERT_EQ(b.device.modbus_write_registers(8101, n, c.words.data()), 0);
    const DriveResult r = b.driver.run();
    EXPECT_EQ(r.errors, 0);
    ASSERT_EQ(b.device.payloads.size(), 1u);
    EXPECT_EQ(b.device.payloads[0].tab, SPModbus::TAB_REGISTERS);
    // The first word carries the function number 16 and the second the quantity, unlike a single
    // write, where the first word is the echoed value.
    EXPECT_EQ(b.device.payloads[0].first, 16);
    EXPECT_EQ(b.device.payloads[0].second, c.second);
    for (int i = 0; i < n; ++i) EXPECT_EQ(b.unit.registers.at(8101 + i), c.words[i]) << i;
  }
}

TEST(DriverWrites, AFailedWriteReachesOnErrorOnly) {
  const LinkStatus failures[] = {LinkStatus::timeout, LinkStatus::crc_error,
                                 LinkStatus::exception, LinkStatus::bad_reply,
                                 LinkStatus::io_error};
  for (LinkStatus failure : failures) {
    for (bool many : {false, true}) {
      SCOPED_TRACE(std::string(to_string(failure)) + (many ? ", function 16" : ", function 6"));
      Bench b;
      b.unit.fail_next(failure);
      const unsigned short ws[] = {1, 2};
      if (many)
        ASSERT_EQ(b.device.modbus_write_registers(3501, 2, ws), 0);
      else
        ASSERT_EQ(b.device.modbus_write_register(3510, 1), 0);
      // Capture starts after the write was queued, so the comparison covers just what the run
      // prints.
      testing::internal::CaptureStdout();
      const DriveResult r = b.driver.run();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\n");
      // The failed request counts once as a request and once as an error: it is not tried again.
      EXPECT_EQ(r.requests, 1);
      EXPECT_EQ(r.errors, 1);
      EXPECT_EQ(r.last_status, failure);
      EXPECT_EQ(b.device.errors, 1);
      EXPECT_TRUE(b.device.payloads.empty());
      // The filler from Bench is still there, so a failed write leaves the reply buffer untouched.
      EXPECT_EQ(b.device.tab_rp_registers_[0], 0xBEEF);
      EXPECT_FALSE(b.device.has_request());
    }
  }
}

// The master refuses a write it could not put in one frame; nothing is outstanding afterwards.
TEST(DriverWrites, WritesThatCannotBeFramedAreRefused) {
  // One word more than the longest write accepted above.
  const std::vector<unsigned short> ws(124, 1);
  Bench b;
  // Register addresses have 16 bits, so -1 and 65536 are the nearest values outside the range on
  // either side.
  EXPECT_EQ(b.device.modbus_write_register(-1, 1), -1);
  EXPECT_EQ(b.device.modbus_write_register(65536, 1), -1);
  EXPECT_EQ(b.device.modbus_write_registers(3501, 0, ws.data()), -1);
  EXPECT_EQ(b.device.modbus_write_registers(3501, 124, ws.data()), -1);
  EXPECT_EQ(b.device.modbus_write_registers(3501, 2, nullptr), -1);
  EXPECT_EQ(b.device.modbus_write_registers(-5, 2, ws.data()), -1);
  EXPECT_FALSE(b.device.has_request());
  // A refused call must leave nothing queued, otherwise this run would perform it.
  EXPECT_EQ(b.driver.run().requests, 0);
  EXPECT_TRUE(b.device.payloads.empty());
}

}  // namespace
