#include "tools/simulator/line_simulator.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace sim {

namespace {

constexpr int kMaxFrame = 256;

// Length of a request frame as its first bytes announce it: 0 while more bytes are needed, -1
// for a function no unit here serves (the frame then ends with silence).
int request_length(const uint8_t* req, int have) {
  if (have < 2) return 0;
  switch (req[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6: return 8;
    case 15: case 16: return have < 7 ? 0 : 9 + req[6];
    default: return -1;
  }
}

}  // namespace

LineSimulator::~LineSimulator() { stop(); }

bool LineSimulator::start(const std::vector<LineUnit>& units, const SerialSettings& line,
                          bool line_timing, const std::string& link_path, std::string& error,
                          std::ostream* frames) {
  if (units.empty()) {
    error = "a line needs at least one unit";
    return false;
  }
  line_ = line;
  frames_ = frames;
  std::vector<Served> served;
  for (const LineUnit& u : units) {
    if (u.slave_id < 1 || u.slave_id > 247) {
      error = "slave id " + std::to_string(u.slave_id) + " is not valid (1..247)";
      return false;
    }
    for (const Served& s : served)
      if (s.slave_id == u.slave_id) {
        error = "slave id " + std::to_string(u.slave_id) + " is given to two units";
        return false;
      }
    Served s;
    s.slave_id = u.slave_id;
    s.image = std::make_unique<UnitImage>();
    std::string note;
    if (!load_image(u.sources, *s.image, error, note)) {
      error = "unit " + std::to_string(u.slave_id) + ": " + error;
      return false;
    }
    SlaveOptions options;
    options.slave_id = u.slave_id;
    options.line = line;
    options.line_timing = line_timing;
    options.faults = u.faults;
    options.frames = frames;
    s.slave = std::make_unique<UnitSlave>(*s.image, options);
    served.push_back(std::move(s));
  }
  if (!pty_.open(error)) return false;
  if (!link_path.empty() && !pty_.link_as(link_path, error)) return false;
  for (Served& s : served)
    if (!s.slave->attach(pty_.master(), error)) return false;
  units_ = std::move(served);
  stop_ = false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void LineSimulator::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

LineSimulator::Served* LineSimulator::unit(int slave_id) {
  for (Served& s : units_)
    if (s.slave_id == slave_id) return &s;
  return nullptr;
}

UnitImage* LineSimulator::image(int slave_id) {
  Served* s = unit(slave_id);
  return s != nullptr ? s->image.get() : nullptr;
}

long LineSimulator::requests_served(int slave_id) const {
  for (const Served& s : units_)
    if (s.slave_id == slave_id) return s.slave->requests_served();
  return 0;
}

// One request frame off the line: its length once whole with a good CRC, 0 when nothing came
// in a while (to look at the stop flag) or what came makes no request. A frame ends by its
// announced length, or by a pause of 50 ms (longer than any gap within a frame on a pty).
int LineSimulator::read_request(uint8_t* req) {
  const int fd = pty_.master();
  int have = 0;
  int expected = 0;
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;  // silence: a partial frame is dropped
    int want = kMaxFrame - have;
    if (expected > 0) want = expected - have;
    else if (expected == 0) want = (have < 2 ? 2 : 7) - have;
    const ssize_t n = read(fd, req + have, static_cast<size_t>(want));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    have += static_cast<int>(n);
    if (expected == 0) expected = request_length(req, have);
    if (expected > kMaxFrame) expected = -1;
    if (expected > 0 && have >= expected) return modbus_crc_matches(req, have) ? have : 0;
    if (have >= kMaxFrame) break;
  }
  if (have > 0 && frames_ != nullptr)
    *frames_ << "line rx " << have << " bytes that make no request, ignored" << std::endl;
  return 0;
}

void LineSimulator::serve() {
  uint8_t req[kMaxFrame];
  while (!stop_.load()) {
    const int length = read_request(req);
    if (length == 0) continue;
    Served* s = unit(req[0]);
    if (s == nullptr) continue;  // another slave's request: no unit here answers it
    if (!s->slave->answer(req, length, stop_)) break;
  }
}

}  // namespace sim
