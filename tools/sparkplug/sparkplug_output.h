#pragma once
#include <memory>
#include <string>

#include "tools/mqtt/mqtt_config.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/site/unit_event.h"

// The site as a Sparkplug B edge node (topics in sparkplug_payloads.h): the gateway the node
// (config.edge_node), each unit a device. One thread of its own holds the broker's session: it
// sets the NDEATH will with a new bdSeq before each connection, subscribes the node's commands
// (and the primary host's STATE when one is named, holding the births until that host is
// online), publishes NBIRTH (seq 0) and a DBIRTH per answering unit, then DDATA by exception
// from the engine's values, DDEATH when a unit goes offline and DBIRTH when it returns. seq
// counts every message of the node from the NBIRTH, 0..255 and round again. A clean stop says
// NDEATH itself. handle() never waits for the broker: it keeps each unit's latest values only.
namespace sparkplug {

class SparkplugOutput : public mqtt::Publisher {
 public:
  // `gate` null: writes (DCMD) are refused and said on the log.
  SparkplugOutput(mqtt::MqttConfig config, site::SiteInfo site, site::ControlGate* gate);
  ~SparkplugOutput() override;
  SparkplugOutput(const SparkplugOutput&) = delete;
  SparkplugOutput& operator=(const SparkplugOutput&) = delete;

  bool start(std::string& error) override;
  bool wait_connected(double timeout_s) override;
  void stop(double drain_s = 2) override;
  mqtt::MqttStatus status() const override;

  void handle(const site::UnitEvent& event) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace sparkplug
