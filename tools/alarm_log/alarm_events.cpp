/*
 * Turns alarm events into lines of JSON and back, and folds a run of events into entries that each
 * span one raising and its clearing. Text read from a log passes through split_lines,
 * parse_event_line and UnitAlarms::apply in file order, because a clearing only finds an alarm
 * raised before it. apply keeps at most one standing entry per name, and its result tells the
 * caller whether the event changed anything.
 */
#include "tools/alarm_log/alarm_events.h"

#include <json/json.h>

#include <algorithm>

#include "tools/common/json_text.h"

namespace alarm_log {

std::string event_line(const Event& event) {
  Json::Value v;
  v["time_ms"] = static_cast<Json::Int64>(event.time_ms);
  v["event"] = event.raised ? "raised" : "cleared";
  v["name"] = event.name;
  v["id"] = event.id;
  return tools::compact_json(v) + "\n";
}

bool parse_event_line(const std::string& line, Event& event) {
  // A line is read back at start from a file anyone with access to the folder may have written:
  // bounded before the parser sees it, so one hostile line is skipped, never the start stopped.
  Json::Value v;
  std::string why;
  if (!tools::parse_json_bounded(line, tools::JsonBounds{kMaxLineBytes, 2}, v, why) ||
      !v.isObject())
    return false;
  const Json::Value& t = v["time_ms"];
  const Json::Value& ev = v["event"];
  const Json::Value& name = v["name"];
  const Json::Value& id = v["id"];
  // A missing key reads as null, so it fails the type checks here; only the id may be absent, and
  // it then becomes an empty string.
  if (!t.isInt64() || !ev.isString() || !name.isString() || name.asString().empty() ||
      !(id.isNull() || id.isString()))
    return false;
  const std::string kind = ev.asString();
  if (kind != "raised" && kind != "cleared") return false;
  event.time_ms = t.asInt64();
  event.raised = kind == "raised";
  event.name = name.asString();
  event.id = id.isString() ? id.asString() : std::string();
  return true;
}

Lines split_lines(const std::string& text) {
  Lines out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      // For "a\nbc" the one whole line is "a" and torn_bytes is 2, the exact count to cut off the
      // file's end.
      out.torn_bytes = text.size() - at;
      break;
    }
    out.whole.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

Entry* UnitAlarms::find_standing(const std::string& name) {
  // From the newest: a standing alarm is usually a recent one.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->active() && it->name == name) return &*it;
  return nullptr;
}

const Entry* UnitAlarms::standing(const std::string& name) const {
  // The cast is sound because find_standing itself changes nothing.
  return const_cast<UnitAlarms*>(this)->find_standing(name);
}

bool UnitAlarms::apply(const Event& event) {
  Entry* open = find_standing(event.name);
  if (event.raised) {
    if (open != nullptr) return false;
    Entry e;
    e.name = event.name;
    e.id = event.id;
    e.raised_ms = event.time_ms;
    entries_.push_back(std::move(e));
    return true;
  }
  if (open == nullptr) return false;
  // A clock stepped back never makes a negative duration.
  open->cleared_ms = std::max(event.time_ms, open->raised_ms);
  return true;
}

void UnitAlarms::trim(int64_t oldest_ms, size_t max_entries) {
  // Entries dropped for age count towards the excess too. With 7 entries, a limit of 5 and 3 old
  // cleared ones in front, the first two bring the excess from 2 to 0 and the third goes for its
  // age alone. If too few are cleared, the result stays above max_entries.
  size_t excess = entries_.size() > max_entries ? entries_.size() - max_entries : 0;
  std::deque<Entry> kept;
  for (Entry& e : entries_) {
    const bool old = !e.active() && e.cleared_ms < oldest_ms;
    if (!e.active() && (old || excess > 0)) {
      if (excess > 0) --excess;
      continue;
    }
    kept.push_back(std::move(e));
  }
  entries_.swap(kept);
}

std::vector<std::string> UnitAlarms::standing_names() const {
  std::vector<std::string> names;
  for (const Entry& e : entries_)
    if (e.active()) names.push_back(e.name);
  return names;
}

}  // namespace alarm_log
