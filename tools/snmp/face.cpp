/*
 * Decides whether the SNMP face is wanted, checks its settings and ties a run's output to an agent
 * thread. Socket and base are checked before anything is built, so a bad one leaves the runner
 * untouched. One shared image links the two sides: the runner feeds it and the agent answers from
 * it.
 */
#include "tools/snmp/face.h"

namespace snmp {

bool check_agentx(const std::string& socket, std::string& error) {
  std::string path = socket;
  // The prefix is dropped for this check alone; the agent gets the socket as written.
  if (path.rfind("unix:", 0) == 0) path = path.substr(5);
  if (!path.empty() && path[0] == '/') {
    // sockaddr_un's room, less its terminating zero.
    if (path.size() > 107) {
      error = "the AgentX socket path is longer than 107 characters";
      return false;
    }
    return true;
  }
  for (const char* host : {"tcp:127.0.0.1:", "tcp:localhost:", "tcp:[::1]:"}) {
    const std::string h = host;
    if (socket.rfind(h, 0) != 0) continue;
    const std::string port = socket.substr(h.size());
    // At most five digits reach stoi, which would throw on a number too large for int.
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
        std::stoi(port) >= 1 && std::stoi(port) <= 65535)
      return true;
  }
  error = "'" + socket.substr(0, 80) +
          "' is not an AgentX socket: an absolute path, or tcp:127.0.0.1:PORT (AgentX has no "
          "authentication: the loopback only)";
  return false;
}

bool Face::start(const FaceSettings& s, site::SiteRunner& runner, std::string& error) {
  const Json::Value& key = s.site_key;
  std::string socket = s.agentx;
  if (socket.empty() && key.isObject() && key["agentx"].isString()) socket = key["agentx"].asString();
  if (socket.empty()) {
    // A key that is present but names no socket still turns the face on, at the default path.
    if (key.isNull()) return true;
    socket = kDefaultAgentx;
  }
  if (!check_agentx(socket, error)) {
    error = "SNMP: " + error;
    return false;
  }
  AgentOptions options;
  options.socket = socket;
  options.version = s.version;
  if (key.isObject() && key["base_oid"].isString() &&
      !parse_oid(key["base_oid"].asString(), options.base, error)) {
    error = "snmp.base_oid: " + error;
    return false;
  }
  auto image = std::make_shared<SnmpImage>(runner.info());
  auto agent = std::make_unique<Agent>(image, options);
  image->set_wake(agent->waker());
  // Values are shared per cycle; alarm and online events are never dropped.
  runner.add_output(image, 256);
  if (!agent->start(error)) return false;
  // Kept only after a successful start, since socket() and base() take a non-null agent_ as on.
  agent_ = std::move(agent);
  socket_ = socket;
  base_ = options.base;
  return true;
}

void Face::stop() {
  if (agent_) agent_->stop();
}

}  // namespace snmp
