#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// How the service stands, told to systemd (Type=notify). Each call is a no-op when the process
// was not started by systemd with a notification socket (NOTIFY_SOCKET unset).
namespace runner {

// The page listens and every line has started; `status` is shown by `systemctl status`.
void notify_ready(const std::string& status);
// Again after a reload: applied or refused, the site serves on; the status keeps what the last
// notify_ready said (the page's address) and says how the reload went.
void notify_reload_finished(bool applied);
// The service is on its way down (its lines stop after the request under way).
void notify_stopping();
// A reload of the site file begins; notify_ready() again once it has been taken or refused.
void notify_reloading();

// Pings systemd's watchdog at half the interval it asked for (WatchdogSec=, WATCHDOG_USEC), but
// only while `healthy` says so: a line thread held by a link that never returns stops the pings,
// and systemd restarts the service. Without a watchdog it starts no thread.
class Watchdog {
 public:
  explicit Watchdog(std::function<bool()> healthy);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The interval systemd grants between pings; zero when it watches none.
  static std::chrono::microseconds interval();

 private:
  void run(std::chrono::microseconds every);

  std::function<bool()> healthy_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool told_ = false;  // the missed pings said once on stderr
  std::thread thread_;
};

}  // namespace runner
