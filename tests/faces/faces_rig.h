#pragma once
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "tests/mqtt/broker.h"
#include "tests/support/temp_dir.h"
#include "tools/alarm_log/alarm_log.h"
#include "tools/metrics/metrics_output.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/site/site_runner.h"
#include "tools/web/web_output.h"

// A site run in process with every face subscribed to it (the alarm log on disk, the page's view,
// the metrics, and MQTT through a real mosquitto of the test's own, read back by mosquitto_sub),
// and what each face shows of a unit's alarms, by the points' ids.
namespace faces_test {

using Ids = std::set<std::string>;

// An event of `kind` from `unit`, now.
site::UnitEvent event(site::UnitEvent::Kind kind, const std::string& unit);

class FacesRig {
 public:
  // mosquitto is on this machine (scripts/install-deps broker).
  static bool broker_installed();

  // `site_text`: a site file; its relative paths resolve in the rig's folder.
  explicit FacesRig(const std::string& site_text);
  ~FacesRig();
  FacesRig(const FacesRig&) = delete;
  FacesRig& operator=(const FacesRig&) = delete;

  // Writes a file into the rig's folder (a scenario the site file names), before start().
  void write(const std::string& name, const std::string& content) { dir_.write(name, content); }
  // Starts the broker and its reader, the faces and then the site; false with a reason.
  bool start(std::string& error);
  // Stops the site: every face has been handed all it sent.
  void stop();

  Ids page(const std::string& unit) const;
  // The alarms the log holds standing.
  Ids log(const std::string& unit) const;
  Ids metrics(const std::string& unit) const;
  // Raised less cleared, from the unit's MQTT alarm events in the order they came.
  Ids mqtt(const std::string& unit) const;
  // "active_alarms" of the unit's last MQTT state; -1 before the first.
  long mqtt_state_active(const std::string& unit) const;
  // Every face shows exactly `ids` standing for `unit`, the MQTT state counting them too.
  bool all_show(const std::string& unit, const Ids& ids) const;
  // What each face shows, for a failure's message.
  std::string shown(const std::string& unit) const;

  std::vector<alarm_log::Entry> log_entries(const std::string& unit) const;
  std::string log_file(const std::string& unit) const;
  std::vector<Json::Value> mqtt_alarm_events(const std::string& unit) const;
  const site::SiteInfo& info() const { return runner_->info(); }

 private:
  std::vector<mqtt_test::Message> on(const std::string& unit, const std::string& topic) const;

  test_support::TempDir dir_;
  std::string site_text_;
  mqtt_test::Broker broker_;
  std::unique_ptr<mqtt_test::Subscriber> reader_;
  std::unique_ptr<site::SiteRunner> runner_;
  std::shared_ptr<alarm_log::AlarmLog> log_;
  std::shared_ptr<web::WebOutput> page_;
  std::shared_ptr<metrics::MetricsOutput> metrics_;
  std::shared_ptr<mqtt::MqttOutput> mqtt_;
  bool running_ = false;
};

}  // namespace faces_test
