#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/site/event_bus.h"
#include "tools/site/unit_event.h"

// The site's metrics for Prometheus: an output on the event bus that keeps each unit's latest
// state (online, cycle counts and durations, values, link table) and renders it as text on
// request. handle() runs on the output's own thread; render() copies under the lock briefly and
// formats outside it, so a scrape never holds up the output, let alone a line.
namespace metrics {

// Upper bounds of the cycle duration histogram, in seconds: a cycle takes about 0.8 s at
// 9600 bit/s, a simulated one far less, a cycle with timeouts several seconds.
const std::vector<double>& cycle_duration_buckets();

// At most this many rows of a unit's link table are shown: the thirteen blocks and the writes
// of a few kinds of command, so that the output stays bounded by units times points.
constexpr size_t kMaxLinkRows = 32;

class MetricsOutput : public site::Output {
 public:
  explicit MetricsOutput(const site::SiteInfo& info);

  void handle(const site::UnitEvent& event) override;

  // Where the outputs' queue depths and drops are read (the site's event bus); before start.
  using QueueSource = std::function<std::vector<site::EventBus::QueueState>()>;
  void set_queues(QueueSource source) { queues_ = std::move(source); }

  // The exposition of every unit, as of now.
  std::string render() const;

 private:
  struct Unit {
    std::string name;
    bool online = false;
    long completed = 0;
    long broken = 0;
    std::vector<long> durations;  // per bucket, not cumulative; the last is +Inf
    double duration_sum = 0;
    bool have_good = false;
    site::WallClock::time_point last_good;
    std::shared_ptr<const std::vector<site::SignalValue>> values;
    std::shared_ptr<const std::vector<site::BlockStats>> link;
    // By catalog index: the alarm points standing, as the engine's alarm events and each
    // cycle's active alarms tell them; empty until the first of either.
    std::vector<char> alarms;
    bool has_history = false;  // the unit keeps a history
    bool history_ok = true;    // and it takes records (no history_failed since the last resumed)
  };
  void add_unit(const std::string& name, const site::UnitInfo* info);

  std::string site_;
  QueueSource queues_;
  mutable std::mutex mutex_;
  std::map<std::string, size_t> index_;
  std::vector<Unit> units_;
};

// An output's name in the queue metrics: "console" for console::ConsoleOutput and so on.
std::string output_name(const site::Output& output);

}  // namespace metrics
