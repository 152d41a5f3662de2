#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "tools/site/unit_event.h"
#include "tools/web/event_hub.h"
#include "tools/site/signal_catalog.h"
#include "tools/web/trend.h"

// The live page's view of the site, kept from the units' events: per unit its online state, the
// last completed cycle, active alarms, the last document, the values of this and the previous
// cycle, the link table and bounded trend series. Pages read it through the API and follow it
// through server-sent events published here.
namespace web {

// The signals as the engine decoded them.
using site::Section;
using site::SignalInfo;
using site::SignalKind;
using site::SignalValue;
using site::decode_record;
using site::find_signal;
using site::kSectionCount;
using site::record_time_ms;
using site::section_title;
using site::signal_catalog;

class WebOutput : public site::Output {
 public:
  explicit WebOutput(const site::SiteInfo& info);

  void handle(const site::UnitEvent& event) override;
  void dropped(long count) override;

  EventHub& events() { return hub_; }
  bool has_unit(const std::string& unit) const;
  // Where a unit's history is read back (its file or folder of day files); "" when it keeps none.
  std::string history_of(const std::string& unit) const;

  // GET /api/units: the site and every unit's summary.
  Json::Value units_json();
  // GET /api/units/{unit}: the summary, alarms, link table, values and what changed.
  bool unit_json(const std::string& unit, Json::Value& out);
  // The 801 text of the last completed cycle (null before the first one).
  std::shared_ptr<const std::string> document(const std::string& unit);
  // The trend of an analogue signal: this run's cycles, and older ones from the unit's history
  // file the first time the signal is asked for. False with a reason when it cannot be had.
  bool trend(const std::string& unit, int signal, int points, Json::Value& out, std::string& error);
  // The same series as data: at most `points` points, in time order.
  bool trend_points(const std::string& unit, int signal, int points, std::vector<TrendPoint>& series,
                    std::string& error);

  static std::string text(const Json::Value& value);  // compact, UTF-8 unescaped

 private:
  struct Alarm {
    std::string id;
    int64_t since_ms = 0;
  };
  struct Series {
    std::deque<TrendPoint> points;
    int64_t asked = 0;  // when a page last asked for it; the least recent is let go first
    bool pinned = false;
    bool seeded = false;  // the history file's past has been read in
  };
  struct Unit {
    site::UnitInfo info;
    std::string online = "unknown";
    long cycle = 0;
    int64_t last_cycle_ms = 0;
    long completed = 0;
    long broken = 0;
    Json::Value last_break;
    Json::Value last_control;
    std::map<std::string, Alarm> alarms;
    std::string history = "ok";  // or "failing: <reason>" between history_failed and resumed
    std::shared_ptr<const std::string> document;
    std::vector<SignalValue> values, previous;
    std::vector<int> changed;
    std::shared_ptr<const std::vector<site::BlockStats>> link;
    std::map<int, Series> trends;
  };

  void add_unit(const site::UnitInfo& info);
  // A unit added or removed by a reloaded site file.
  void site_changed(const site::UnitEvent& e);
  void on_cycle(Unit& u, const site::UnitEvent& e, int64_t when);
  Json::Value summary(const Unit& u) const;
  void publish_unit(const Unit& u);

  site::SiteInfo info_;
  mutable std::mutex mutex_;
  std::map<std::string, Unit> units_;
  std::atomic<long> dropped_{0};
  EventHub hub_;
};

}  // namespace web
