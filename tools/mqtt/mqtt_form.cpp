// Which form the MQTT output takes: the gateway's JSON topics, or a Sparkplug B edge node.
#include "tools/mqtt/mqtt_config.h"

namespace mqtt {

namespace {

bool text_member(const Json::Value& member, const char* key, std::string& out, std::string& error) {
  if (!member.isObject() || !member.isMember(key)) return true;
  const Json::Value& v = member[key];
  std::string why;
  if (!v.isString() || !valid_topic_level(v.asString(), why)) {
    error = std::string("the site file's \"mqtt\" member \"") + key + "\" must be a text usable "
            "as one topic level" + (why.empty() ? "" : ": " + why);
    return false;
  }
  out = v.asString();
  return true;
}

}  // namespace

bool read_mqtt_form(const std::string& sparkplug_flag, const Json::Value& member,
                    MqttConfig& config, std::string& error) {
  std::string form = "json";
  if (member.isObject() && member.isMember("form")) {
    const Json::Value& v = member["form"];
    if (!v.isString() || (v.asString() != "json" && v.asString() != "sparkplug")) {
      error = "the site file's \"mqtt\" member \"form\" must be \"json\" or \"sparkplug\"";
      return false;
    }
    form = v.asString();
  }
  if (!text_member(member, "group", config.sparkplug_group, error) ||
      !text_member(member, "edge_node", config.edge_node, error) ||
      !text_member(member, "primary_host", config.primary_host, error))
    return false;
  if (!sparkplug_flag.empty()) {
    std::string why;
    if (!valid_topic_level(sparkplug_flag, why)) {
      error = "--sparkplug GROUP: the group " + why;
      return false;
    }
    form = "sparkplug";
    config.sparkplug_group = sparkplug_flag;
  }
  const bool sparkplug_keys = !config.sparkplug_group.empty() || !config.edge_node.empty() ||
                              !config.primary_host.empty();
  if (form != "sparkplug" && sparkplug_keys) {
    error = "the site file's \"mqtt\" member names a Sparkplug group, edge node or primary host "
            "without \"form\": \"sparkplug\"";
    return false;
  }
  if (form == "sparkplug" && config.sparkplug_group.empty()) {
    error = "the Sparkplug B form needs its group: \"group\" in the site file's \"mqtt\" member "
            "or --sparkplug GROUP";
    return false;
  }
  if (form == "sparkplug" && config.document) {
    error = "--mqtt-document is a topic of the JSON form; the Sparkplug B form carries every "
            "point as a metric";
    return false;
  }
  config.form = form;
  return true;
}

}  // namespace mqtt
