#pragma once
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include <json/json.h>

#include "tests/mqtt/broker.h"

// A SCADA host's side of the Sparkplug tests: every message under spBv1.0/ captured as it
// arrived (mosquitto_sub, topic and payload in hex), read back by the independent decoder (the
// npm package sparkplug-payload, run by node), and commands encoded by the same package.
namespace sparkplug_test {

using mqtt_test::Broker;
using mqtt_test::TempDir;

// The decoder's folder in the build tree, its packages installed from the lock file on first
// use (once, whichever test comes first). Empty, with the reason in `why`, when node or npm is
// missing or the install failed.
std::string decoder_dir(std::string& why);

class Capture {
 public:
  Capture(const TempDir& dir, const Broker& broker, const std::string& name);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Subscribed once a probe published under spBv1.0/ comes back.
  bool ready(double timeout_s = 10) const;
  std::string file() const { return file_; }
  // Lines captured so far.
  size_t count() const;
  void stop();

 private:
  const Broker& broker_;
  std::string file_;
  pid_t pid_ = -1;
};

// One decoded message (decode.mjs's JSON line).
struct Decoded {
  std::string topic;
  std::string type;    // NBIRTH, DDATA, ...
  std::string device;  // "" for the node's messages
  Json::Value json;    // the whole line: seq, timestamp, metrics
  long long seq() const { return json["seq"].isNull() ? -1 : json["seq"].asInt64(); }
  long long timestamp() const { return json["timestamp"].asInt64(); }
  // A metric by the name the birth gave it (null when absent).
  Json::Value metric(const std::string& name) const;
};

// The captured messages decoded in order; fails the test when the decoder does.
std::vector<Decoded> decode(const std::string& decoder, const std::string& capture_file);

// A payload encoded by the package (its JSON form) and published with mosquitto_pub.
bool publish_encoded(const std::string& decoder, const Broker& broker, const TempDir& dir,
                     const std::string& topic, const std::string& payload_json);
// Raw bytes published as they are.
bool publish_bytes(const Broker& broker, const TempDir& dir, const std::string& topic,
                   const std::string& bytes);

}  // namespace sparkplug_test
