// The command intake: a command from {p}/{site}/{unit}/control/set read once by the one strict
// reader, refused with its id whenever it can be read, or handed to the site's gate; every
// command is answered.
#include "tools/mqtt/mqtt_core.h"

#include <chrono>
#include <cstdlib>

#include <mqtt_protocol.h>

#include "tools/mqtt/control_message.h"

namespace mqtt {

void MqttOutput::Core::answer(const std::string& topic, const std::string& payload) {
  answer(topic, payload, ReplyTo());
}

void MqttOutput::Core::answer(const std::string& topic, const std::string& payload, const ReplyTo& reply) {
  std::unique_lock<std::mutex> lock(mu);
  queue_reliable(Reliable{topic, payload, -1});
  if (!reply.topic.empty()) {
    Reliable r{reply.topic, payload, -1};
    r.correlated = reply.correlated;
    r.correlation = reply.correlation;
    queue_reliable(std::move(r));
  }
  flush(lock);
}

void MqttOutput::Core::on_message(const mosquitto_message* m, const mosquitto_property* properties) {
  if (m == nullptr || m->topic == nullptr) return;
  std::string result_topic;
  std::string unit_name;
  {
    // Read under the lock: a reload may add units (and move the table) meanwhile.
    std::lock_guard<std::mutex> lock(mu);
    const auto found = control_topics.find(m->topic);
    if (found == control_topics.end()) return;
    const Unit& u = units[static_cast<size_t>(found->second)];
    result_topic = u.base + "/control/result";
    unit_name = u.name;
  }
  std::string payload(static_cast<const char*>(m->payload),
                      static_cast<size_t>(m->payloadlen > 0 ? m->payloadlen : 0));
  ReplyTo reply;
  char* response = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
    // Only a plain topic of at most 256 bytes; the broker's ACL says where we may publish.
    const std::string topic = response;
    if (topic.size() <= 256 && topic.find_first_of("+#") == std::string::npos &&
        topic.rfind('$', 0) != 0 && !topic.empty())
      reply.topic = topic;
  }
  free(response);
  void* correlation = nullptr;
  uint16_t correlation_length = 0;
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                     &correlation_length, false)) {
    reply.correlated = true;
    reply.correlation.assign(static_cast<const char*>(correlation), correlation_length);
  }
  free(correlation);
  // Read once, before anything else is decided, so that every refusal carries its id.
  site::ControlCommand command;
  std::string why;
  const bool readable = parse_control_message(payload, unit_name, command, why);
  const std::string id = command.id;
  if (m->retain) {
    // A command kept by the broker would run again at every connection.
    answer(result_topic,
           control_error_json(id, "", "a retained command is not carried out: publish "
                                              "commands without the retain flag"),
           reply);
    return;
  }
  uint32_t expiry_s = 0;
  const bool expiring = mosquitto_property_read_int32(
      properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry_s, false);
  if (expiring && expiry_s == 0) {
    answer(result_topic,
           control_error_json(id, "", "the command expired before it arrived"), reply);
    return;
  }
  if (expiring) {
    // What is left of the message's life (the broker counts down its time in queues) bounds
    // the command's wait on the unit's line as its own "expires" does: the sooner of the two.
    const auto until = std::chrono::system_clock::now() + std::chrono::seconds(expiry_s);
    if (!command.expires || until < *command.expires) command.expires = until;
  }
  if (!readable) {
    answer(result_topic, control_error_json(id, "", why), reply);
    return;
  }
  if (gate == nullptr) {
    answer(result_topic, control_error_json(id, command.label,
                                            "control is not allowed on this gateway"),
           reply);
    return;
  }
  std::weak_ptr<Core> weak = shared_from_this();
  const std::string label = command.label;
  command.done = [weak, result_topic, id, label, reply](const site::ControlOutcome& outcome) {
    if (auto core = weak.lock())
      core->answer(result_topic, control_result_json(id, label, outcome), reply);
  };
  if (!gate->submit(std::move(command), why)) {
    answer(result_topic, control_error_json(id, label, why.empty() ? "refused" : why), reply);
  }
}

}  // namespace mqtt
