#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tools/snmp/mib_view.h"
#include "tools/snmp/snmp_image.h"

// The AgentX subagent: one thread of its own makes every call into the SNMP library, which is not
// thread-safe. It answers the master agent (the host's snmpd) from the image's snapshots, sends
// the image's notices as notifications through it, and reconnects and registers again when the
// master restarts (it pings it every few seconds).
namespace snmp {

struct AgentOptions {
  std::string socket;        // the master's AgentX socket: a path, or tcp:127.0.0.1:PORT
  Oid base = default_base();
  std::string version;       // the gateway's software version, as told
  int ping_s = 5;            // how often the master is pinged (and, when gone, sought again)
};

class Agent {
 public:
  Agent(std::shared_ptr<SnmpImage> image, AgentOptions options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the thread; false with the reason when it cannot (the library could not start).
  bool start(std::string& error);
  void stop();
  // Wakes the thread to send queued notices: any thread, and after the agent has gone too (a
  // notice may be queued by the image while the run ends).
  std::function<void()> waker() const;

 private:
  void run();
  void send_notices();

  std::shared_ptr<SnmpImage> image_;
  AgentOptions options_;
  struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe();
    void poke() const;
  };
  std::atomic<bool> stopping_{false};
  std::string state_dir_;  // the library's persistent folder: ours, removed at the end
  std::shared_ptr<Pipe> wake_ = std::make_shared<Pipe>();
  std::thread thread_;
};

}  // namespace snmp
