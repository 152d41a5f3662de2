#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The alarm log's lines and what they add up to. Each raised or cleared alarm is one line of
// JSON, {"time_ms":..,"event":"raised"|"cleared","name":..,"id":..}, appended whole; a line a
// power cut left without its newline is no event.
namespace alarm_log {

struct Event {
  int64_t time_ms = 0;
  bool raised = false;
  std::string name;
  std::string id;
};

// One alarm from its raising to its clearing (cleared_ms < 0 while it stands).
struct Entry {
  std::string unit;
  std::string name;
  std::string id;
  int64_t raised_ms = 0;
  int64_t cleared_ms = -1;
  bool active() const { return cleared_ms < 0; }
  // Seconds it stood: until it cleared, or until `now_ms` while it stands.
  double duration_s(int64_t now_ms) const {
    return static_cast<double>((active() ? now_ms : cleared_ms) - raised_ms) / 1000.0;
  }
};

// An event line is far shorter (a point's name and id); anything longer is not one.
constexpr size_t kMaxLineBytes = 1024;

// The event as one line, its newline included.
std::string event_line(const Event& event);
// One line (without its newline); false when it is not an event line (too long or nested past
// a flat object included).
bool parse_event_line(const std::string& line, Event& event);

struct Lines {
  std::vector<std::string> whole;  // in file order, without their newlines
  size_t torn_bytes = 0;           // after the last newline
};
Lines split_lines(const std::string& text);

// A unit's alarms, oldest raised first, built from its events in order. Raising an alarm that
// stands already is the same alarm (a restart reports it again), and clearing one that does not
// stand is nothing.
class UnitAlarms {
 public:
  // True when the event changed the log (and so is worth a line).
  bool apply(const Event& event);
  // The alarm of that name that stands, or nullptr.
  const Entry* standing(const std::string& name) const;
  // Forgets cleared alarms that ended before `oldest_ms`, and the oldest cleared ones beyond
  // `max_entries`; standing alarms are kept whatever their age.
  void trim(int64_t oldest_ms, size_t max_entries);
  const std::deque<Entry>& entries() const { return entries_; }
  std::vector<std::string> standing_names() const;

 private:
  Entry* find_standing(const std::string& name);
  std::deque<Entry> entries_;
};

}  // namespace alarm_log
