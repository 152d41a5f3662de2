#pragma once
#include <memory>
#include <string>

#include "tools/mqtt/mqtt_config.h"
#include "tools/site/unit_event.h"

// The site's units published to an MQTT broker ({p} the prefix, {site} and {unit} the names):
//   {p}/{site}/status               "online" retained; the last will sets "offline"
//   {p}/{site}/{unit}/state         retained JSON: online, last cycle, cycles, active alarms
//   {p}/{site}/{unit}/document      retained: the text code 801 returned, when it changed
//   {p}/{site}/{unit}/alarm         QoS 1: one message per alarm raised or cleared, in order
//   {p}/{site}/{unit}/link          retained JSON of the link table, at most every 10 s
//   {p}/{site}/{unit}/control/set   commands, subscribed only when control is allowed
//   {p}/{site}/{unit}/control/result  the answer to each command
// libmosquitto's thread carries the connection and reconnects with backoff. handle() never
// waits for the broker: while it is away alarm events queue here (bounded, the oldest dropped
// and counted) and go out in order once it is back; documents, states and link tables keep only
// the latest per unit and are published again on every connection.
namespace mqtt {

struct MqttStatus {
  bool connected = false;
  bool ever_connected = false;
  bool refused = false;       // the broker refused the connection (credentials, client id)
  std::string error;          // the last connection problem, one line (never a password)
  bool control_ready = false; // control allowed and every unit's control topic subscribed
  size_t alarm_backlog = 0;   // alarm events and answers not yet acknowledged by the broker
  long alarm_events_dropped = 0;
  long messages_published = 0;  // handed to the broker, every topic
  long bytes_published = 0;     // their topics and payloads
};

// What the runner holds of either form of the MQTT output (this JSON one, or Sparkplug B).
class Publisher : public site::Output {
 public:
  virtual bool start(std::string& error) = 0;
  virtual bool wait_connected(double timeout_s) = 0;
  virtual void stop(double drain_s = 2) = 0;
  virtual MqttStatus status() const = 0;
};

class MqttOutput : public Publisher {
 public:
  // `gate` may be null when control is not allowed; it must outlive the output.
  MqttOutput(MqttConfig config, site::SiteInfo site, site::ControlGate* gate);
  ~MqttOutput() override;
  MqttOutput(const MqttOutput&) = delete;
  MqttOutput& operator=(const MqttOutput&) = delete;

  // Starts connecting in the background. False (with a one-line reason) only when the client
  // cannot be set up at all (a TLS file libmosquitto refuses, no memory); an absent broker is
  // not an error: the output keeps trying.
  bool start(std::string& error) override;
  // Waits until connected (true), or refused by the broker or `timeout_s` passed (false).
  bool wait_connected(double timeout_s) override;
  // Publishes "offline", waits up to `drain_s` for the alarm events still unacknowledged, and
  // disconnects. Called by the destructor if not before.
  void stop(double drain_s = 2) override;

  MqttStatus status() const override;

  void handle(const site::UnitEvent& event) override;
  void dropped(long count) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace mqtt
