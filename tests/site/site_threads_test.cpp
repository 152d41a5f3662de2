// A site of two lines on their own threads, with control commands submitted from one more thread
// and the document codes (801, 803) called on the units' devices from another, while cycles
// complete. Built with ThreadSanitizer (scripts/test-sanitizers tsan) this must run without a
// report: what the plug-in and the runtime keep per process (the provider, static tables, the JSON
// library's state) and what the site keeps per line are shared soundly. In every build, each
// command must be carried and confirmed, and every document handed out must be whole JSON.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "device/control_codes.h"
#include "tests/support/wait.h"
#include "tools/site/site_runner.h"

namespace {

using test_support::wait_until;

using site::UnitEvent;

class Counter : public site::Output {
 public:
  void handle(const UnitEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (e.kind == UnitEvent::Kind::cycle_completed) {
      ++completed_[e.unit];
      if (!e.document || e.document->empty()) ++missing_;
    }
    if (e.kind == UnitEvent::Kind::control_result) ++results_[e.unit];
  }
  long completed(const std::string& unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_[unit];
  }
  long results(const std::string& unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_[unit];
  }
  long missing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return missing_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, long> completed_, results_;
  long missing_ = 0;
};

std::vector<uint8_t> words(uint16_t a, uint16_t b) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &a, 2);
  std::memcpy(out.data() + 2, &b, 2);
  return out;
}

bool whole_json(const char* text, int length) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string error;
  return reader->parse(text, text + length, &v, &error) && v.isObject() && v.size() > 100;
}

}  // namespace

TEST(SiteThreads, CommandsAndDocumentRequestsFromOtherThreadsWhileCyclesComplete) {
  site::SiteConfig config;
  std::string error;
  ASSERT_TRUE(site::parse_site(R"({"name": "room", "lines": [
      {"units": [{"name": "a1", "slave": 1, "interval_s": 0.01},
                 {"name": "a2", "slave": 2, "interval_s": 0.01}]},
      {"baud": 19200, "units": [{"name": "b1", "slave": 1, "interval_s": 0.01},
                                {"name": "b2", "slave": 7, "interval_s": 0.01}]}]})",
                               "/tmp", config, error))
      << error;
  site::SiteRunner runner(config, site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto counter = std::make_shared<Counter>();
  runner.add_output(counter, 64);  // small: the bus drops documents under load, and counts
  ASSERT_TRUE(runner.start(error)) << error;
  const std::vector<std::string> units = {"a1", "a2", "b1", "b2"};
  for (const std::string& unit : units) ASSERT_NE(runner.device(unit), nullptr) << unit;
  EXPECT_EQ(runner.device("nobody"), nullptr);

  // A device's document is null until its first cycle completes.
  for (const std::string& unit : units)
    ASSERT_TRUE(wait_until([&] { return counter->completed(unit) >= 1; })) << unit;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> commands_done{false};

  // Commands through the gate, each waited for: set-points written to every unit in turn.
  constexpr int kCommands = 24;
  std::atomic<int> confirmed{0};
  std::thread commands([&] {
    for (int i = 0; i < kCommands && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string unit = units[static_cast<size_t>(i) % units.size()];
      const uint16_t value = static_cast<uint16_t>(200 + i);
      site::ControlCommand command{unit, "write 3501 " + std::to_string(value),
                                   velmora::code_number(velmora::Code::write_register),
                                   words(3501, value)};
      std::promise<site::ControlOutcome> outcome;
      std::string why;
      command.done = [&](const site::ControlOutcome& o) { outcome.set_value(o); };
      if (!runner.gate().submit(command, why)) break;
      auto future = outcome.get_future();
      if (future.wait_until(deadline) != std::future_status::ready) break;
      if (future.get().confirmed) ++confirmed;
    }
    commands_done = true;
  });

  // Document requests on every device from a thread of their own.
  std::atomic<long> documents{0}, broken_documents{0}, addresses{0};
  std::thread readers([&] {
    std::vector<char> out(1 << 20);
    while (!commands_done.load()) {
      for (const std::string& unit : units) {
        const std::shared_ptr<SPModbus> device = runner.device(unit);
        int length = 0;
        if (device->DeviceIoControl(velmora::code_number(velmora::Code::document_text), nullptr,
                                    0, out.data(), static_cast<int>(out.size()), length) == 0) {
          ++documents;
          if (!whole_json(out.data(), length)) ++broken_documents;
        }
        const void* address = nullptr;
        if (device->DeviceIoControl(velmora::code_number(velmora::Code::document_address), nullptr,
                                    0, &address, sizeof address, length) == 0 &&
            address != nullptr)
          ++addresses;
      }
    }
  });

  commands.join();
  readers.join();
  // Cycles went on meanwhile on both lines.
  for (const std::string& unit : units)
    EXPECT_TRUE(wait_until([&] { return counter->completed(unit) >= 3; })) << unit;
  runner.stop();
  runner.wait();

  EXPECT_EQ(confirmed.load(), kCommands);
  EXPECT_GT(documents.load(), 0);
  EXPECT_EQ(broken_documents.load(), 0);
  EXPECT_GT(addresses.load(), 0);
  EXPECT_EQ(counter->missing(), 0);
  for (const std::string& unit : units) {
    SCOPED_TRACE(unit);
    EXPECT_GE(counter->completed(unit), 3);
    EXPECT_EQ(counter->results(unit), kCommands / 4);
  }
  // Each unit holds the last set-point written to it.
  const struct {
    size_t line;
    int slave;
  } where[] = {{0, 1}, {0, 2}, {1, 1}, {1, 7}};
  for (size_t u = 0; u < units.size(); ++u) {
    const int last = 200 + kCommands - static_cast<int>(units.size()) + static_cast<int>(u);
    EXPECT_EQ(runner.simulated_line(where[u].line)->image(where[u].slave)->reg(3501), last)
        << units[u];
  }
}
