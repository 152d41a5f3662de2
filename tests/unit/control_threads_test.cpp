// Control commands from a caller's thread while the host's line thread runs polling cycles and
// hands the device the replies, the writes' echoes among them. The control state (status word,
// expected echo, poll state) is shared by the two threads; built with ThreadSanitizer
// (scripts/test-sanitizers tsan) this must run without a report, and in every build each status
// word read is one the device defines and the device is left able to poll and to confirm a write.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes words(std::initializer_list<uint16_t> ws) {
  Bytes out(2 * ws.size());
  size_t i = 0;
  for (uint16_t w : ws) std::memcpy(out.data() + 2 * i++, &w, 2);
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Command {
  int code;
  Bytes in;
};

TEST(ControlThreads, CommandsFromACallerWhileTheLineRunsCycles) {
  // The device talks to the host's default sink: no recording, which is single-threaded.
  Velmora device;
  ScriptedLink unit;
  Driver driver{device, unit};
  for (const velmora::Block& b : velmora::kBlocks)
    for (int i = 0; i < b.count; ++i) {
      if (b.kind == velmora::BlockKind::bits)
        unit.bits[b.first_address + i] = static_cast<uint8_t>(i % 2);
      else
        unit.registers[b.first_address + i] = static_cast<uint16_t>(b.first_address + i);
    }

  const std::vector<Command> commands = {
      {0, {}},
      {100, {}},
      {0, {}},
      {106, words({24})},
      {206, words({3510, 1})},
      {0, {}},
      {210, words({3501, 245, 550})},
      {310, text(R"({"signal_id":"150800310010","SetValue":"24.5"})")},
      {0, {}},
      {320, text("140800300010")},  // mode 1: the bare signal id switches the unit off
      {102, {}},
      {801, {}},
  };
  constexpr int kRounds = 40;  // of the whole command list
  constexpr uint64_t kMinCycles = 10;
  const std::set<int> known_status = {velmora::status::unknown, velmora::status::confirmed,
                                      velmora::status::written, velmora::status::echo_differs};

  std::atomic<bool> caller_done{false};
  std::atomic<uint64_t> steps{0};  // requests the line has carried
  std::vector<std::string> faults;
  uint64_t cycles_seen = 0, cycles_during = 0;

  testing::internal::CaptureStdout();  // every call prints a line; none is checked here

  std::thread line([&] {
    while (!caller_done || device.cycles_completed() < kMinCycles) {
      device.RefreshStatus();
      DriveResult result;
      int payload = 1;
      // One request at a time with a yield between, so commands land inside cycles.
      while (payload != 0 && driver.step(result, payload)) {
        ++steps;
        std::this_thread::yield();
      }
    }
    cycles_seen = device.cycles_completed();
  });

  std::thread caller([&] {
    std::vector<char> out(1 << 17);
    for (int round = 0; round < kRounds; ++round) {
      for (const Command& c : commands) {
        int ret_len = -7;
        const int rc = device.DeviceIoControl(c.code, c.in.empty() ? nullptr : c.in.data(),
                                              static_cast<int>(c.in.size()), out.data(),
                                              static_cast<int>(out.size()), ret_len);
        if (c.code == 0) {
          int32_t word = 0;
          std::memcpy(&word, out.data(), sizeof word);
          if (rc != 0 || ret_len != 4 || known_status.count(word) == 0)
            faults.push_back("code 0: rc " + std::to_string(rc) + ", status " +
                             std::to_string(word));
        } else if (c.code == 801) {
          Json::Value doc;
          if (rc != 0 || ret_len <= 0 ||
              !Json::Reader().parse(out.data(), out.data() + ret_len, doc))
            faults.push_back("code 801: rc " + std::to_string(rc));
        } else if (rc == -1) {
          faults.push_back("code " + std::to_string(c.code) + " refused");
        }
        // After a write, the line carries it and goes on into the next cycle; the next write
        // lands at another request of that cycle, or after it completed.
        if (c.code != 0 && c.code != 801) {
          const uint64_t until = steps + 2 + static_cast<uint64_t>(round % 16);
          while (steps < until) std::this_thread::yield();
        }
      }
    }
    cycles_during = device.cycles_completed();
    caller_done = true;
  });

  caller.join();
  line.join();
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(faults, std::vector<std::string>());
  EXPECT_GE(cycles_seen, kMinCycles);
  EXPECT_GT(cycles_during, 0u);  // commands and completed cycles overlapped

  // With the threads gone, the device polls the unit whole and confirms a write.
  DeviceFixture::stdout_of([&] {
    const uint64_t before = device.cycles_completed();
    device.RefreshStatus();
    driver.run();
    EXPECT_EQ(device.cycles_completed(), before + 1);
    const Velmora_Data_t record = device.snapshot();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    EXPECT_EQ(velmora::word_at(bytes, velmora::locate(velmora::BlockKind::registers, 8801)), 8801);
    EXPECT_EQ(velmora::word_at(bytes, velmora::locate(velmora::BlockKind::registers, 3501)),
              unit.registers[3501]);

    int ret_len = 0;
    device.DeviceIoControl(100, nullptr, 0, nullptr, 0, ret_len);
    driver.run();
    int32_t word = -9;
    device.DeviceIoControl(0, nullptr, 0, &word, sizeof word, ret_len);
    EXPECT_EQ(word, velmora::status::confirmed);
    EXPECT_EQ(unit.registers[3510], 1);
  });
}

}  // namespace
