#include "tools/runner/service_notify.h"

#include <time.h>

#include <cstdint>

#include "tools/runner/messages.h"

#ifdef VELMORA_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace runner {

namespace {

void notify(const std::string& state) {
#ifdef VELMORA_HAVE_LIBSYSTEMD
  sd_notify(0, state.c_str());
#else
  (void)state;
#endif
}

// What the service last said it serves: the reload watcher's thread reads it.
std::mutex status_mutex;
std::string serving_status = "serving";

}  // namespace

void notify_ready(const std::string& status) {
  // One line of status: a newline would start another assignment.
  std::string line = status.substr(0, status.find('\n'));
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    serving_status = line;
  }
  notify("READY=1\nSTATUS=" + line);
}

void notify_reload_finished(bool applied) {
  std::string status;
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    status = serving_status;
  }
  notify("READY=1\nSTATUS=" + status +
         (applied ? " (site file reloaded)" : " (reload refused, site unchanged)"));
}

void notify_stopping() { notify("STOPPING=1"); }

void notify_reloading() {
  // With the time of the request, as systemd (253 and later) matches a reload by it.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

std::chrono::microseconds Watchdog::interval() {
#ifdef VELMORA_HAVE_LIBSYSTEMD
  uint64_t usec = 0;
  // Also checks that the watchdog is this process's (WATCHDOG_PID), not a parent's.
  if (sd_watchdog_enabled(0, &usec) > 0) return std::chrono::microseconds(usec);
#endif
  return std::chrono::microseconds(0);
}

Watchdog::Watchdog(std::function<bool()> healthy) : healthy_(std::move(healthy)) {
  const std::chrono::microseconds every = interval() / 2;
  if (every.count() > 0) thread_ = std::thread([this, every] { run(every); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run(std::chrono::microseconds every) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (healthy_()) {
      notify("WATCHDOG=1");
      told_ = false;
    } else if (!told_) {
      told_ = true;
      fail(1, "a line has made no progress: the watchdog is no longer fed and systemd restarts "
              "the service");
    }
    wake_.wait_for(lock, every, [this] { return stop_; });
  }
}

}  // namespace runner
