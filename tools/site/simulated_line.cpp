// Several simulated units on one pseudo-terminal, built from the one-unit simulator's parts: each
// unit is a UnitSlave on its own socket pair, and a relay passes each request frame from the
// pseudo-terminal to the unit it is addressed to and every byte of the units' replies back.
#include "tools/site/simulated_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "tools/simulator/pty.h"
#include "tools/simulator/simulator.h"
#include "tools/simulator/unit_slave.h"

namespace site {

namespace {

// Bytes of an RTU request frame, from what has arrived of it (0: not known yet).
size_t request_length(const std::vector<uint8_t>& b) {
  if (b.size() < 2) return 0;
  switch (b[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6:
      return 8;
    case 15: case 16:
      return b.size() < 7 ? 0 : 9u + b[6];
    default:
      return b.size();  // a function no unit here serves: passed on whole, answered as such
  }
}

class RelayedLine : public SimulatedLine {
 public:
  ~RelayedLine() override { stop(); }

  bool start(const LineConfig& line, std::string& error, int& exit_code) override {
    exit_code = 2;
    for (const UnitConfig& u : line.units) {
      auto unit = std::make_unique<Unit>();
      std::string note;
      if (!sim::load_image({u.record, u.scenario}, unit->image, error, note)) {
        error = u.name + ": " + error;
        return false;
      }
      units_[u.slave] = std::move(unit);
    }
    exit_code = 1;
    if (!pty_.open(error)) return false;
    int index = 0;
    for (const UnitConfig& u : line.units) {
      Unit& unit = *units_[u.slave];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unit.pair) != 0) {
        error = std::string("cannot create a socket pair: ") + std::strerror(errno);
        return false;
      }
      sim::SlaveOptions options;
      options.slave_id = u.slave;
      options.line = line.serial;
      options.line_timing = line.line_timing;
      options.faults = line.faults;
      options.faults.seed = line.faults.seed + static_cast<uint32_t>(index++);  // not in step
      unit.slave = std::make_unique<sim::UnitSlave>(unit.image, options);
      if (!unit.slave->attach(unit.pair[1], error)) return false;
    }
    stop_ = false;
    for (auto& entry : units_) {
      Unit* unit = entry.second.get();
      unit->thread = std::thread([this, unit] { unit->slave->serve(stop_); });
    }
    relay_ = std::thread([this] { relay(); });
    return true;
  }

  void stop() override {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    for (auto& entry : units_)
      if (entry.second->thread.joinable()) entry.second->thread.join();
  }

  const std::string& path() const override { return pty_.path(); }

  sim::UnitImage* image(int slave) override {
    const auto it = units_.find(slave);
    return it == units_.end() ? nullptr : &it->second->image;
  }
  void set_silent(int slave, bool silent) override {
    const auto it = units_.find(slave);
    if (it != units_.end()) it->second->silent = silent;
  }
  long requests_served(int slave) const override {
    const auto it = units_.find(slave);
    return it == units_.end() || !it->second->slave ? 0 : it->second->slave->requests_served();
  }

 private:
  struct Unit {
    sim::UnitImage image;
    std::unique_ptr<sim::UnitSlave> slave;
    int pair[2] = {-1, -1};  // [0] the relay's end, [1] the unit's
    std::atomic<bool> silent{false};
    std::thread thread;
    ~Unit() {
      for (int fd : pair)
        if (fd >= 0) close(fd);
    }
  };

  static void write_all(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
      const ssize_t n = write(fd, bytes, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes += n;
      length -= static_cast<size_t>(n);
    }
  }

  void relay() {
    std::vector<pollfd> fds;
    std::vector<Unit*> by_fd;
    fds.push_back({pty_.master(), POLLIN, 0});
    by_fd.push_back(nullptr);
    for (auto& entry : units_) {
      fds.push_back({entry.second->pair[0], POLLIN, 0});
      by_fd.push_back(entry.second.get());
    }
    std::vector<uint8_t> pending;
    auto last_byte = std::chrono::steady_clock::now();
    uint8_t buffer[512];
    while (!stop_.load()) {
      if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
      // A request torn off mid-frame is given up once the line has been quiet for a while.
      if (!pending.empty() &&
          std::chrono::steady_clock::now() - last_byte > std::chrono::milliseconds(100))
        pending.clear();
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        if (by_fd[i] != nullptr) {
          write_all(pty_.master(), buffer, static_cast<size_t>(n));  // a unit's reply
          continue;
        }
        pending.insert(pending.end(), buffer, buffer + n);
        last_byte = std::chrono::steady_clock::now();
        for (size_t length = request_length(pending); length != 0 && pending.size() >= length;
             length = request_length(pending)) {
          const auto unit = units_.find(pending[0]);
          if (unit != units_.end() && !unit->second->silent.load())
            write_all(unit->second->pair[0], pending.data(), length);
          pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
        }
      }
    }
  }

  sim::Pty pty_;
  std::map<int, std::unique_ptr<Unit>> units_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

}  // namespace

std::unique_ptr<SimulatedLine> make_simulated_line() { return std::make_unique<RelayedLine>(); }

}  // namespace site
