#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/spmodbus.h"
#include "tools/history/unit_history.h"
#include "tools/site/block_stats.h"
#include "tools/site/line_link.h"
#include "tools/site/plugin_host.h"
#include "tools/site/unit_device.h"
#include "tools/site/site_file.h"
#include "tools/site/unit_event.h"
#include "tools/site/unit_sink.h"

namespace site {

struct RunOptions {
  long cycles = 0;             // per unit; 0: until stopped
  bool frames = false;         // every frame in hex on stderr
  std::ostream* trace = nullptr;  // host calls, one line each, when set
  std::ostream* notices = nullptr;  // offline/online and history failures; stderr when unset
  bool poll = true;            // false: only control commands are carried (velmora-host control)
  // Each completed cycle's document (code 801) in its event; off where no output shows it, as
  // the device prints a line of its own for every call.
  bool documents = true;
  // Each completed cycle's signals decoded by name (the page and MQTT read them).
  bool values = true;
  bool name_units = true;      // trace lines name their unit (false for the one unit of the flags)
  LinkFactory links;           // each line's link; unset: Modbus RTU on the line's port
  // Called on the line's thread after each cycle of a unit has ended and its events have been
  // handed over, before the line takes its next request (a program running the engine in its own
  // process can look at itself between cycles). The site waits for its outputs first.
  std::function<void(long cycle)> after_cycle;
};

// One line of a site on a thread of its own. The thread owns the line: one request outstanding
// on it, the units' cycles taken in turn as each falls due (start to start), a control command
// run after the request under way. A unit that fails `offline_after` cycles in a row is offline
// and tried only once per probe period, so a dead unit costs the others a timeout now and then.
class LineScheduler {
 public:
  using Publish = std::function<void(UnitEvent)>;

  // `port` is the device to open: the line's port, or the simulated line's pseudo-terminal.
  LineScheduler(const LineConfig& line, std::string port, Publish publish, RunOptions options);
  ~LineScheduler();
  LineScheduler(const LineScheduler&) = delete;
  LineScheduler& operator=(const LineScheduler&) = delete;

  // Opens the line and each unit's history, creates and sets up each unit's device. False with
  // a one-line reason; `exit_code` says 2 for bad input, 1 for a line that cannot be opened.
  bool open(PluginHost& plugin, std::string& error, int& exit_code);
  void start();
  // After the request under way; safe from any thread.
  void stop();
  // Returns once every unit has run its cycles, or after stop().
  void join();
  // After stop() and join(), for good: the line's port is closed, free for a line that restarts
  // on it. The units' devices stay for the document codes.
  void close_line();

  bool serves(const std::string& unit) const;
  // The device of one of this line's units (nullptr for any other name): the document codes
  // (801, 803) may be called on it from other threads, as a host's other parts do; control codes
  // go through submit(). It stays while held, even when a reload removes its unit; it must be let
  // go before the site's plug-in is unloaded.
  std::shared_ptr<SPModbus> device(const std::string& unit) const;
  // Queues a command for one of this line's units; false with a reason when the line stops (its
  // done is not called then). Carried in turn, its done called on the line's thread.
  bool submit(ControlCommand command, std::string& error);

  // Units that leave and join the line while it runs (a reloaded site file), applied between two
  // cycles on the line's thread: the leaving units stop and are freed (their history closed; a
  // device still held elsewhere for the document codes goes when let go), `between` runs
  // (a simulated line swaps its slaves there), then the joining units start, due at once. The
  // outputs are told with unit_removed and unit_added events carrying `site`.
  struct UnitChange {
    std::vector<std::string> remove;
    std::vector<UnitConfig> add;
    std::vector<std::string> changed;  // names that leave only to join again: "changed"
    std::function<void()> between;
    std::shared_ptr<const SiteInfo> site;
  };
  // Returns once applied (on the caller's thread when the line's thread has ended). False with
  // one line per unit that could not be set up; the others are applied all the same.
  bool change_units(UnitChange change, std::string& error);

  // After join(): whether some unit's history failed to store a record (the unit polled on).
  bool history_failed() const { return history_failed_; }
  // After join(): each unit's completed and attempted cycles, in the line's order.
  struct Tally {
    std::string unit;
    long completed = 0;
    long attempted = 0;
    long not_stored = 0;  // records handed over that the history could not take
  };
  std::vector<Tally> tallies() const;

  // Before start(): called with true before a cycle's events are published and with false after
  // them, so that the outputs may hear of a cycle once (EventBus::hold and release).
  void set_hold(std::function<void(bool)> hold) { hold_ = std::move(hold); }

  // Whether the line's thread has shown life within `max_silence`: it beats at each turn of its
  // loop, before each request and at least once a second while it waits, so only a thread held
  // by a link that never returns falls silent. A line whose thread has ended is not stuck.
  bool progressing(std::chrono::steady_clock::duration max_silence) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Unit;

  struct ChangeRequest {
    UnitChange change;
    std::string error;
    bool ok = true;
    bool done = false;
  };

  void run();
  void apply(ChangeRequest& request);
  // The unit's history: its own file, or a file a day in the site's history folder.
  bool open_history(Unit& unit, std::string& error);
  // history_failed / history_resumed when the unit's history changed state in this cycle.
  void publish_history_change(Unit& unit);
  bool setup_unit(Unit& unit, std::string& error);
  Unit* next_due(Clock::time_point& when);
  void begin_cycle(Unit& unit);
  void step_cycle(Unit& unit);
  void end_cycle(Unit& unit, bool completed, const std::string& reason);
  // Carries a command (line_commands.cpp): its outcome, its reason and its control_result event.
  void run_command(ControlCommand& command);
  ControlOutcome carry(Unit& unit, const ControlCommand& command);
  // Commands still queued when the line's thread ends, answered as not carried.
  void refuse_queued();
  void run_cycle_now(Unit& unit);
  void publish_link(Unit& unit);
  bool all_done() const;
  void beat();

  LineConfig line_;
  std::string port_;
  Publish publish_;
  std::function<void(bool)> hold_;
  RunOptions options_;
  std::unique_ptr<LineLink> link_;
  // Changed only on the line's thread (or once it has ended), under mutex_; read there without it.
  std::vector<std::shared_ptr<Unit>> units_;
  PluginHost* plugin_ = nullptr;
  Unit* current_ = nullptr;  // the unit whose cycle is under way

  mutable std::mutex mutex_;
  std::mutex join_mutex_;
  std::condition_variable wake_;
  std::deque<ControlCommand> commands_;
  ChangeRequest* change_ = nullptr;  // waiting for the line to take it
  std::condition_variable changed_;
  bool running_ = false;              // the line's thread takes changes
  bool stopping_ = false;
  std::atomic<bool> stop_{false};
  bool history_failed_ = false;
  std::atomic<std::chrono::steady_clock::rep> heartbeat_{0};  // steady time of the last beat
  std::atomic<bool> beating_{false};                           // from start() to the thread's end
  DocumentReader documents_;  // code 801's answer, its buffer reused cycle after cycle
  std::thread thread_;

  int commands_in_row_ = 0;  // commands carried since a cycle last ended (the line's thread)

  static constexpr const char* kAbandoned = "abandoned for a control command";
  static constexpr const char* kStoppedBefore = "the site stopped before the command was carried";
  static constexpr size_t kMaxWaitingCommands = 16;
  static constexpr int kCommandsBetweenCycles = 4;
};

}  // namespace site
