#pragma once
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/site/unit_event.h"
#include "tools/web/pages.h"
#include "tools/web/read_pool.h"
#include "tools/web/server.h"
#include "tools/web/web_output.h"

// What the connections of the live page's server share; touched from the server's loop only,
// except where a mutex says otherwise.
namespace web {

// A control command waiting for the unit's line. The line's callback may come after the request
// gave up or the server stopped: by then `deliver` is empty and the outcome goes nowhere.
struct ControlWait {
  std::mutex mutex;
  std::function<void(const site::ControlOutcome&)> deliver;
  void forget() {
    std::lock_guard<std::mutex> lock(mutex);
    deliver = nullptr;
  }
};

// A connection that has not yet sent a whole request head: the first to go when the server is
// full, so that clients that send nothing useful cannot keep others out.
struct Evictable {
  virtual ~Evictable() = default;
  virtual void cut() = 0;
};

struct ServerState {
  ServerState(WebOutput& o, site::ControlGate& g, const ServerOptions& opts)
      : output(o), gate(g), options(opts) {}

  WebOutput& output;
  site::ControlGate& gate;
  const ServerOptions& options;
  std::unique_ptr<Pages> pages;
  // The reads of files, off the loop; stopped before the loop's sockets go.
  std::unique_ptr<ReadPool> reads;
  size_t connections = 0;
  // Connections waiting for a request head, the longest waiting first.
  std::list<Evictable*> waiting;

  // TLS connections still in their handshake, the oldest first.
  std::list<Evictable*> handshakes;
  size_t peak = 0;  // the most connections at once since memory was last given back

  // Room for one more connection: the longest waiting for its head is closed when full (and
  // takes itself off the list).
  bool make_room(size_t max) {
    if (connections < max) return true;
    if (waiting.empty()) return false;
    waiting.front()->cut();
    return true;
  }
  // Room for one more TLS handshake: the oldest in progress is closed at the bound.
  void make_handshake_room() {
    while (!handshakes.empty() && handshakes.size() >= options.max_handshakes) handshakes.front()->cut();
  }

  void opened() {
    ++connections;
    peak = std::max(peak, connections);
  }
  // A connection gone. When most of many have gone (a flood of stalled handshakes ending at their
  // deadline), what they held goes back to the system rather than staying with the allocator.
  void closed() {
    --connections;
    if (peak >= connections + 64 && connections <= peak / 2) {
      malloc_trim(0);
      peak = connections;
    }
  }

  // Every waiting command, so that stopping can forget them all before the loop goes.
  void keep(const std::shared_ptr<ControlWait>& wait) {
    std::lock_guard<std::mutex> lock(waits_mutex_);
    waits_.erase(std::remove_if(waits_.begin(), waits_.end(), [](const auto& w) { return w.expired(); }),
                 waits_.end());
    waits_.push_back(wait);
  }
  void forget_all() {
    std::lock_guard<std::mutex> lock(waits_mutex_);
    for (const auto& w : waits_)
      if (auto p = w.lock()) p->forget();
    waits_.clear();
  }

 private:
  std::mutex waits_mutex_;
  std::vector<std::weak_ptr<ControlWait>> waits_;
};

}  // namespace web
