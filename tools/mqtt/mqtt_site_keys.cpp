// The site file's "mqtt" member, read with the helper that reads the file's other members, so
// that a wrong key is named the same way: "mqtt.document: must be true or false".
#include "tools/mqtt/mqtt_config.h"

namespace mqtt {

bool read_mqtt_member(const Json::Value& member, MqttSiteKeys& keys, std::string& error) {
  keys = MqttSiteKeys{};
  if (member.isNull()) return true;
  if (!member.isObject()) {
    error = "mqtt: must be an object";
    return false;
  }
  tools::Members m(member, "mqtt", error);
  // Before the unknown-member check: the advice is what the reader needs. The value itself is
  // never repeated.
  if (m.has("password"))
    return m.fail("password", "the site file holds no password: name a \"password_file\" or set "
                              "VELMORA_MQTT_PASSWORD");
  if (!m.only({"url", "ca", "user", "password_file", "prefix", "names", "document",
               "document_interval_s", "snapshot_interval_s", "form", "group", "edge_node",
               "primary_host"}))
    return false;
  MqttOptions& o = keys.options;
  // Each unit's document carries its own read time, so it changes at every cycle: its interval
  // is what thins the bulk of a unit's traffic.
  if (!m.text("url", o.url) || !m.text("ca", o.ca) || !m.text("user", o.user) ||
      !m.text("password_file", o.password_file) || !m.text("prefix", o.prefix) ||
      !m.word("names", {"id", "name"}, o.names) || !m.boolean("document", o.document) ||
      !m.number("document_interval_s", 0, 86400, keys.document_interval_s) ||
      !m.number("snapshot_interval_s", 1, 86400, keys.snapshot_interval_s) ||
      !m.word("form", {"json", "sparkplug"}, keys.form))
    return false;
  // The Sparkplug ids are topic levels of their own.
  const std::pair<const char*, std::string*> ids[] = {
      {"group", &keys.group}, {"edge_node", &keys.edge_node}, {"primary_host", &keys.primary_host}};
  for (const auto& id : ids) {
    if (!m.text(id.first, *id.second)) return false;
    std::string why;
    if (m.has(id.first) && !valid_topic_level(*id.second, why)) return m.fail(id.first, why);
  }
  return true;
}

}  // namespace mqtt
