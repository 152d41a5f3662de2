#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "tests/e2e/process.h"
#include "tests/mqtt/broker.h"

// A fleet on this machine: gateways (velmora-host serve, each a site of simulated units whose
// water-leak alarms come and go), each publishing to its region's mosquitto, every region
// bridged at QoS 1 to one central mosquitto, and a consumer on the central broker (mosquitto_sub
// with a persistent session). Its size comes from the environment, so that the CI runs a small
// one and scripts/fleet a larger one:
//   VELMORA_FLEET_REGIONS (1), VELMORA_FLEET_GATEWAYS per region (3), VELMORA_FLEET_UNITS per
//   gateway (2), VELMORA_FLEET_STEADY_S (15, the quiet stretch whose traffic is measured).
namespace fleet_test {

struct Shape {
  int regions = 1;
  int gateways = 3;  // per region
  int units = 2;     // per gateway
  double steady_s = 15;
  static Shape from_environment();
  int sites() const { return regions * gateways; }
  int all_units() const { return sites() * units; }
};

// What one gateway printed (stderr) over all its runs: its alarm events and command answers.
struct Printed {
  struct Alarm {
    std::string unit, event, id;
    unsigned seq = 0;
    bool operator<(const Alarm& o) const;
    bool operator==(const Alarm& o) const;
  };
  std::vector<Alarm> alarms;
  std::map<std::string, int> answers;  // by unit
  size_t events() const;               // alarms and answers: the serials they were given
};
Printed printed(const std::string& err);

class Fleet {
 public:
  explicit Fleet(Shape shape);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const Shape& shape() const { return shape_; }
  std::string site(int gateway) const;  // gateway: 0 .. sites()-1, region by region
  std::string unit(int u) const;
  int region_of(int gateway) const { return gateway / shape_.gateways; }

  // The brokers, the consumer and every gateway; false with a reason.
  bool start(std::string& error);
  mqtt_test::Broker& central() { return *central_; }
  mqtt_test::Broker& regional(int r) { return *regional_[static_cast<size_t>(r)]; }
  std::vector<mqtt_test::Message> seen() const { return consumer_->messages(); }

  // Every unit's snapshot (of one gateway's, or of all when -1) arrived at the central broker
  // after `since` (epoch seconds).
  bool all_snapshots_since(double since, double timeout_s, int gateway = -1) const;
  // A command to every unit through the central broker, ids "{tag}-{site}-{unit}".
  void command_all(const std::string& tag, double set_point);

  void kill_gateway(int gateway);    // kill -9
  void start_gateway(int gateway);   // again, on its journal
  void stop_gateways();              // SIGINT: each says offline after its last events
  // What a gateway printed over its runs so far (its current run read as it goes).
  Printed printed_by(int gateway) const;
  // The distinct serials of a site's alarm events and answers at the central broker.
  std::map<uint64_t, std::string> serials_at_central(int gateway) const;
  std::string gateway_err(int gateway) const;

 private:
  std::string site_file(int gateway);

  Shape shape_;
  test_support::TempDir dir_;
  std::unique_ptr<test_support::TempDir> central_dir_;
  std::vector<std::unique_ptr<test_support::TempDir>> regional_dirs_;
  std::unique_ptr<mqtt_test::Broker> central_;
  std::vector<std::unique_ptr<mqtt_test::Broker>> regional_;
  std::unique_ptr<mqtt_test::Subscriber> consumer_;
  std::vector<std::unique_ptr<e2e::Background>> gateways_;
  std::vector<std::string> finished_err_;  // stderr of each gateway's ended runs
  std::vector<int> runs_;
};

// Epoch seconds now, as mosquitto_sub stamps messages.
double now_s();

}  // namespace fleet_test
