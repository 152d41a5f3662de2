#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include <json/json.h>

#include "tools/common/members.h"
#include "tools/mqtt/payloads.h"

// How the gateway reaches its MQTT broker: from the command line (--mqtt URL, --mqtt-ca FILE,
// --mqtt-user NAME, --mqtt-password-file FILE, --mqtt-prefix P, --mqtt-names id|name), the site
// file's "mqtt" member and the environment (VELMORA_MQTT_PASSWORD). A password is never taken
// from the command line and never logged.
namespace mqtt {

struct MqttConfig {
  std::string host;
  int port = 1883;
  bool tls = false;           // mqtts://
  std::string ca_file;        // empty with TLS: the system's certificate store
  std::string user;
  std::string password;       // never logged
  std::string prefix = "velmora";
  std::string client_id;      // "velmora-" and the site's name unless given
  bool allow_control = false; // subscribe {p}/{site}/{unit}/control/set
  size_t alarm_backlog = 10000;  // alarm events kept while the broker is away
  int keepalive_s = 30;
  int reconnect_min_s = 1;    // backoff between reconnection attempts
  int reconnect_max_s = 10;
  bool document = false;      // {p}/{site}/{unit}/document too (the whole 801 text, ~58 KB)
  double document_interval_s = 0;  // a changed document at most this often (0: every change)
  double snapshot_interval_s = 300;  // every signal's value again at least this often
  int protocol = 5;           // MQTT 5, or 4 for 3.1.1 (--mqtt-version 3.1.1)
  std::string journal_dir;    // alarm events waiting for the broker kept in DIR/{site}.mqtt-journal
  double link_interval_s = 10;   // a unit's link table at most this often
  double state_interval_s = 10;  // a unit's state at most this often unless online or alarms change
  Names names = Names::name;     // signals by the unit's own names, or by their ASCII ids
  // "sparkplug": the Sparkplug B edge node (tools/sparkplug) instead of the JSON topics; its
  // group, its node id (the site's name when empty) and the primary host whose STATE it follows
  // (none when empty).
  std::string form = "json";
  std::string sparkplug_group;
  std::string edge_node;
  std::string primary_host;
  // Where the output's own lines go (connected, lost, refused); stderr by default.
  std::function<void(const std::string&)> log;
};

// The flags as given on the command line (empty: not given).
struct MqttOptions {
  std::string url;
  std::string ca;
  std::string user;
  std::string password_file;
  std::string prefix;
  bool document = false;  // --mqtt-document
  std::string journal;    // --mqtt-journal DIR
  std::string version;    // --mqtt-version 5|3.1.1
  std::string names;      // --mqtt-names id|name
  std::string sparkplug;  // --sparkplug GROUP: the Sparkplug B form
  bool any() const {
    return !url.empty() || !ca.empty() || !user.empty() || !password_file.empty() ||
           !prefix.empty() || document || !journal.empty() || !version.empty() || !names.empty() ||
           !sparkplug.empty();
  }
};

// Takes one of the --mqtt flags with its value. False when `flag` is none of them; `error` set
// when it is one but the value is unusable (empty, or --mqtt-password given at all).
bool take_mqtt_flag(const std::string& flag, const std::string& value, MqttOptions& options,
                    std::string& error);

// The broker's address: mqtt://host[:port] (1883) or mqtts://host[:port] (8883); host a name,
// an IPv4 address or [IPv6]. No credentials, path or query in it.
bool parse_broker_url(const std::string& url, MqttConfig& config, std::string& error);

// A topic level of our own making (a site or unit name): 1..64 bytes of UTF-8, no '/', '+', '#',
// control characters, and no leading '$' (the broker's own topics).
bool valid_topic_level(const std::string& text, std::string& error);
// The prefix: 1..128 bytes, one or more valid levels joined by '/'.
bool valid_prefix(const std::string& text, std::string& error);

// What the site file's "mqtt" member says: "url", "ca", "user", "password_file", "prefix",
// "document" (true: the 801 document topic too), "document_interval_s" (a changed document at
// most that often), "snapshot_interval_s", "names" ("name", the default, or "id": signals by their
// ASCII ids), and for the Sparkplug B form "form": "sparkplug" with "group", "edge_node" and
// "primary_host".
struct MqttSiteKeys {
  MqttOptions options;  // url, ca, user, password_file, prefix, names, document; journal,
                        // version and sparkplug stay empty: the site file has no such keys
  double document_interval_s = 0;
  double snapshot_interval_s = 300;
  std::string form;  // "json", "sparkplug", or empty when not given
  std::string group;
  std::string edge_node;
  std::string primary_host;
};

// Reads the member (null: the site file has none) as the site file's other members are read:
// a fault names the key by its path, "mqtt.document: must be true or false", an unknown key is
// refused as misspelt, and a "password" is refused with the advice to name a "password_file".
// The values that depend on the command line (the broker address, the files) are checked by
// build_mqtt_config once the flags have replaced what they give.
bool read_mqtt_member(const Json::Value& member, MqttSiteKeys& keys, std::string& error);

// The whole configuration: each flag given replaces the site file's key (`site_member`, read
// by read_mqtt_member; a fault in a value the site gave names its key, "mqtt.url: ...").
// `env_password` is VELMORA_MQTT_PASSWORD (nullptr when unset); a password file wins over it.
// `enabled` is false when neither names a broker. `warning` is set (the run goes on) when a
// password would cross the network unencrypted.
bool build_mqtt_config(const MqttOptions& options, const Json::Value& site_member,
                       const std::string& site_name, bool allow_control,
                       const char* env_password, MqttConfig& config, bool& enabled,
                       std::string& warning, std::string& error);

// The form of the output: JSON unless --sparkplug GROUP (`sparkplug_flag`) or the site's keys
// ("form": "sparkplug", "group", "edge_node", "primary_host") ask for Sparkplug B; the flag wins
// over the site's group. `site` (writing into `error`) names a fault of the site's keys by its
// path.
bool read_mqtt_form(const std::string& sparkplug_flag, bool document_flag,
                    const MqttSiteKeys& keys, tools::Members& site, MqttConfig& config,
                    std::string& error);

// A fault that `build_mqtt_config` found in the site file's member: it starts with the key's
// path ("mqtt.url: ..."), and the caller says which file.
inline bool names_site_key(const std::string& error) {
  return error.rfind("mqtt.", 0) == 0 || error.rfind("mqtt:", 0) == 0;
}

// The journal's file in `config.journal_dir` ("" without a journal folder).
std::string journal_path(const MqttConfig& config, const std::string& site_name);
// The journal's folder and file, where they exist, are a folder and a regular file: a FIFO or a
// device there would hold the start up. False with one line naming the path.
bool check_journal_place(const MqttConfig& config, const std::string& site_name,
                         std::string& error);

}  // namespace mqtt
