// Which form the MQTT output takes: the gateway's JSON topics, or a Sparkplug B edge node.
#include "tools/mqtt/mqtt_config.h"

namespace mqtt {

// Settles the form in steps: the site's keys first, the flag over them, then the combinations that
// cannot work. `config.document` is read here, so it must be set before the call; `config.form` is
// written only on success.
bool read_mqtt_form(const std::string& sparkplug_flag, bool document_flag,
                    const MqttSiteKeys& keys, tools::Members& site, MqttConfig& config,
                    std::string& error) {
  std::string form = keys.form.empty() ? "json" : keys.form;
  config.sparkplug_group = keys.group;
  config.edge_node = keys.edge_node;
  config.primary_host = keys.primary_host;
  // With the site's group "a" and the flag "b", the form becomes "sparkplug" and the group "b",
  // while the site's edge_node and primary_host still apply.
  if (!sparkplug_flag.empty()) {
    std::string why;
    if (!valid_topic_level(sparkplug_flag, why)) {
      error = "--sparkplug GROUP: the group " + why;
      return false;
    }
    form = "sparkplug";
    config.sparkplug_group = sparkplug_flag;
  }
  // Without the flag every id here came from the site file.
  if (form != "sparkplug") {
    for (const char* key : {"group", "edge_node", "primary_host"})
      if (site.has(key))
        return site.fail(key, "only the Sparkplug B form takes it: add \"form\": \"sparkplug\" "
                              "or give --sparkplug GROUP");
  }
  // Only the site's keys can lead here, since a flag has already filled the group.
  if (form == "sparkplug" && config.sparkplug_group.empty())
    return site.fail("group", "missing: the Sparkplug B form needs its group (or --sparkplug "
                              "GROUP)");
  if (form == "sparkplug" && config.document) {
    // When both the flag and the site ask for the document, the error names the flag.
    if (document_flag) {
      error = "--mqtt-document is a topic of the JSON form; the Sparkplug B form carries every "
              "point as a metric";
      return false;
    }
    return site.fail("document", "the document is a topic of the JSON form; the Sparkplug B "
                                 "form carries every point as a metric");
  }
  config.form = form;
  return true;
}

}  // namespace mqtt
