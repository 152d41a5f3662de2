#pragma once
#include <memory>
#include <string>

#include <json/json.h>

#include "tools/site/site_runner.h"
#include "tools/snmp/agent.h"

// The SNMP face as a run adds it: on when the command line gives the master agent's AgentX
// socket or the site file has an "snmp" member, {"agentx": SOCKET, "base_oid": "1.3.6.1..."}.
namespace snmp {

struct FaceSettings {
  std::string agentx;     // --snmp-agentx SOCKET; else the site file's "agentx"
  Json::Value site_key;   // the site file's "snmp", null when absent
  std::string version;    // the gateway's version, told in the MIB
};

// Where the master listens for subagents when the site does not say: snmpd's own default.
constexpr const char* kDefaultAgentx = "/var/agentx/master";

// A socket we accept: an absolute path (unix:PATH too), or tcp:HOST:PORT on the loopback, since
// AgentX has no authentication of its own. False with the reason.
bool check_agentx(const std::string& socket, std::string& error);

class Face {
 public:
  Face() = default;
  ~Face() { stop(); }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // Before the site starts: adds the image to the runner and starts the agent's thread. False
  // with the reason; true, and nothing started, when the face is not asked for.
  bool start(const FaceSettings& settings, site::SiteRunner& runner, std::string& error);
  void stop();
  // The master's socket and the subtree's base, once started; "" when off.
  std::string socket() const { return agent_ ? socket_ : std::string(); }
  std::string base() const { return agent_ ? oid_text(base_) : std::string(); }

 private:
  std::unique_ptr<Agent> agent_;
  std::string socket_;
  Oid base_;
};

}  // namespace snmp
