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

bool LineSimulator::add(int slave_id, const FaultPlan& faults, std::string& error) {
  if (slave_id < 1 || slave_id > 247) {
    error = "slave id " + std::to_string(slave_id) + " is not valid (1..247)";
    return false;
  }
  if (by_id_[slave_id] != nullptr) {
    error = "slave id " + std::to_string(slave_id) + " is given to two units";
    return false;
  }
  auto s = std::make_unique<Served>();
  s->slave_id = slave_id;
  s->image = std::make_unique<UnitImage>();
  s->faults = faults;
  by_id_[slave_id] = s.get();
  units_.push_back(std::move(s));
  return true;
}

bool LineSimulator::start(const LineTiming& timing, const std::string& link_path,
                          std::string& error) {
  if (units_.empty()) {
    error = "a line needs at least one unit";
    return false;
  }
  frames_ = timing.frames;
  timing_ = timing;
  if (!pty_.open(error)) return false;
  if (!link_path.empty() && !pty_.link_as(link_path, error)) return false;
  if (!capture_.open(error)) return false;
  for (auto& s : units_) {
    SlaveOptions options;
    options.slave_id = s->slave_id;
    options.line = timing.serial;
    options.line_timing = timing.line_timing;
    options.faults = s->faults;
    options.frames = timing.frames;
    s->slave = std::make_unique<UnitSlave>(*s->image, options);
    if (!s->slave->attach(pty_.master(), capture_, error)) return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

bool LineSimulator::start(const std::vector<LineUnit>& units, const SerialSettings& line,
                          bool line_timing, const std::string& link_path, std::string& error,
                          std::ostream* frames) {
  for (const LineUnit& u : units) {
    if (!add(u.slave_id, u.faults, error)) return false;
    std::string note;
    if (!load_image(u.sources, *image(u.slave_id), error, note) ||
        !set_model(u.slave_id, u.sources, error)) {
      error = "unit " + std::to_string(u.slave_id) + ": " + error;
      return false;
    }
  }
  return start(LineTiming{line, line_timing, frames}, link_path, error);
}

bool LineSimulator::add_served(const LineUnit& u, std::string& error) {
  std::lock_guard<std::mutex> lock(units_mutex_);
  if (!add(u.slave_id, u.faults, error)) return false;
  Served& s = *units_.back();
  std::string note;
  bool ok = load_image(u.sources, *s.image, error, note);
  if (ok && u.sources.model) {
    s.model = model_of(u.sources, error);
    s.speed = u.sources.speed;
    s.started = std::chrono::steady_clock::now();
    ok = s.model != nullptr;
  }
  if (ok) {
    SlaveOptions options;
    options.slave_id = s.slave_id;
    options.line = timing_.serial;
    options.line_timing = timing_.line_timing;
    options.faults = s.faults;
    options.frames = timing_.frames;
    s.slave = std::make_unique<UnitSlave>(*s.image, options);
    ok = s.slave->attach(pty_.master(), capture_, error);
  }
  if (!ok) {
    by_id_[u.slave_id] = nullptr;
    units_.pop_back();
  }
  return ok;
}

void LineSimulator::remove_served(int slave_id) {
  std::lock_guard<std::mutex> lock(units_mutex_);
  Served* s = unit(slave_id);
  if (s == nullptr) return;
  by_id_[slave_id] = nullptr;
  for (auto it = units_.begin(); it != units_.end(); ++it)
    if (it->get() == s) {
      units_.erase(it);
      break;
    }
}

bool LineSimulator::set_model(int slave_id, const ImageSources& sources, std::string& error) {
  if (!sources.model) return true;
  std::unique_ptr<UnitModel> model = model_of(sources, error);
  if (!model) return false;
  std::lock_guard<std::mutex> lock(units_mutex_);
  Served* s = unit(slave_id);
  if (s == nullptr) return true;
  s->model = std::move(model);
  s->speed = sources.speed;
  s->started = std::chrono::steady_clock::now();
  return true;
}

void LineSimulator::stop() {
  stop_ = true;
  if (!thread_.joinable()) return;
  pty_.wake();
  thread_.join();
}

LineSimulator::Served* LineSimulator::unit(int slave_id) {
  return slave_id >= 1 && slave_id <= 247 ? by_id_[slave_id] : nullptr;
}

const LineSimulator::Served* LineSimulator::unit(int slave_id) const {
  return slave_id >= 1 && slave_id <= 247 ? by_id_[slave_id] : nullptr;
}

UnitImage* LineSimulator::image(int slave_id) {
  std::lock_guard<std::mutex> lock(units_mutex_);
  Served* s = unit(slave_id);
  return s != nullptr ? s->image.get() : nullptr;
}

long LineSimulator::requests_served(int slave_id) const {
  std::lock_guard<std::mutex> lock(units_mutex_);
  const Served* s = unit(slave_id);
  return s != nullptr && s->slave ? static_cast<long>(s->slave->requests_served()) : 0;
}

void LineSimulator::set_silent(int slave_id, bool silent) {
  std::lock_guard<std::mutex> lock(units_mutex_);
  if (Served* s = unit(slave_id)) s->silent = silent;
}

// One request frame off the line: its length once whole with a good CRC, 0 when nothing came
// in a while (to look at the stop flag) or what came makes no request. A frame ends by its
// announced length, or by a pause of 50 ms (longer than any gap within a frame on a pty); a
// frame of a function no unit serves that ends so with a good CRC is a request too, answered
// with an exception.
int LineSimulator::read_request(uint8_t* req) {
  const int fd = pty_.master();
  int have = 0;
  int expected = 0;
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;  // silence: the frame, whole or not, has ended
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
    if (expected > 0 && have >= expected) break;
    if (have >= kMaxFrame) break;
  }
  if (have == 0) return 0;
  if ((expected < 0 || have == expected) && modbus_crc_matches(req, have)) return have;
  if (frames_ != nullptr) {
    const bool whole = expected > 0 && have == expected;
    *frames_ << "line rx " << have << " bytes "
             << (whole ? "with a bad CRC" : "that make no request") << ", ignored" << std::endl;
  }
  return 0;
}

void LineSimulator::serve() {
  uint8_t req[kMaxFrame];
  while (!stop_.load()) {
    const int length = read_request(req);
    if (length == 0) continue;
    std::lock_guard<std::mutex> lock(units_mutex_);
    Served* s = unit(req[0]);
    // Another slave's request, or a silent unit's: nobody here answers it.
    if (s == nullptr || s->silent.load()) continue;
    if (s->model) {
      // The model catches up with the time that passed since the unit last answered: a
      // unit nobody asks costs nothing.
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - s->started;
      std::lock_guard<std::mutex> image_lock(s->image->mutex);
      s->model->advance_to(since.count() * s->speed, *s->image);
    }
    if (!s->slave->answer(req, length, stop_)) break;
  }
}

}  // namespace sim
