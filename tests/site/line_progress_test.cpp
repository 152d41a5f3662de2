// The engine's sign of life for a service watchdog: a line that waits long between its units'
// cycles still shows life, a line held by a link that never returns does not.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scripted_link.h"
#include "tools/site/site_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// Scripted units by slave id; the slaves in `dead` never answer, and while `hold` is set a
// request on the line named `held_port` does not return until released (or 30 s have passed).
struct Lines {
  std::mutex mutex;
  std::condition_variable released;
  std::map<int, ScriptedLink> slaves;
  std::set<int> dead;
  std::string held_port;
  bool hold = false;
  std::atomic<bool> holding{false};

  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      hold = false;
    }
    released.notify_all();
  }

  site::LinkFactory factory() {
    return [this](const SerialSettings& serial, const site::LinkContext&) {
      return std::unique_ptr<site::LineLink>(new Line(*this, serial.device));
    };
  }

  class Line : public site::LineLink {
   public:
    Line(Lines& lines, std::string port) : lines_(lines), port_(std::move(port)) {}
    bool open(std::string&) override { return true; }
    void set_slave(int slave) override { slave_ = slave; }
    LinkOutcome perform(const SPModbus::Request& r, uint8_t* bits, uint16_t* registers) override {
      std::unique_lock<std::mutex> lock(lines_.mutex);
      if (port_ == lines_.held_port && lines_.hold) {
        lines_.holding = true;
        lines_.released.wait_for(lock, std::chrono::seconds(30), [this] { return !lines_.hold; });
        lines_.holding = false;
      }
      if (lines_.dead.count(slave_) != 0) return LinkOutcome{LinkStatus::timeout};
      return lines_.slaves[slave_].perform(r, bits, registers);
    }

   private:
    Lines& lines_;
    std::string port_;
    int slave_ = 1;
  };
};

site::UnitConfig unit(const std::string& name, int slave, double interval_s) {
  site::UnitConfig u;
  u.name = name;
  u.slave = slave;
  u.interval_s = interval_s;
  return u;
}

site::LineConfig line(const std::string& port, std::vector<site::UnitConfig> units) {
  site::LineConfig l;
  l.serial.device = port;
  l.label = port;
  l.units = std::move(units);
  return l;
}

// Waits up to `limit` for `condition`, looking every 20 ms.
bool within(std::chrono::seconds limit, const std::function<bool()>& condition) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace

TEST(LineProgress, AnIdleLineKeepsShowingLifeAndALinkThatNeverReturnsEndsIt) {
  const auto bound = std::chrono::seconds(2);
  Lines lines;
  lines.held_port = "/dev/held";
  lines.dead = {2};
  site::SiteConfig config;
  config.name = "room";
  // Idle: one unit due twice a minute, one offline and probed as seldom: the line mostly waits.
  config.lines.push_back(line("/dev/idle", {unit("u1", 1, 30.0), unit("u2", 2, 30.0)}));
  config.lines[0].offline_after = 1;
  config.lines[0].probe_s = 30.0;
  config.lines.push_back(line("/dev/held", {unit("u3", 3, 0.02)}));
  site::RunOptions options;
  options.links = lines.factory();
  options.documents = false;
  site::SiteRunner runner(config, options, VELMORA_PLUGIN_PATH);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;

  // Longer than the bound: a line that beat only when a unit fell due would fall silent.
  for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
    ASSERT_TRUE(runner.lines_progressing(bound));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  {
    std::lock_guard<std::mutex> lock(lines.mutex);
    lines.hold = true;
  }
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return lines.holding.load(); }));
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !runner.lines_progressing(bound); }));
  // Silent for the bound, not for ever: a longer bound still holds.
  EXPECT_TRUE(runner.lines_progressing(std::chrono::seconds(60)));

  // Once the link returns, the line shows life again.
  lines.release();
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return runner.lines_progressing(bound); }));
  runner.stop();
  runner.wait();
  // The line no longer runs: nothing is stuck.
  EXPECT_TRUE(runner.lines_progressing(std::chrono::milliseconds(0)));
}
