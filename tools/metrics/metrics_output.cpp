/*
 * Keeps the latest state of each unit from bus events and turns it into one scrape text on
 * request. handle() finds the unit by name through index_, which holds positions in units_, and
 * updates its counters or swaps in new shared tables. render() copies units_ under the same mutex,
 * then builds the families from the copy, the queue states and the signal catalog, and hands them
 * to metrics::render(). Values and alarms are addressed by catalog index throughout, so their
 * vectors must be as long as the catalog before they are used.
 */
#include "tools/metrics/metrics_output.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "tools/metrics/exposition.h"
#include "tools/metrics/metric_names.h"
#include "tools/site/value_json.h"

namespace metrics {

// The bounds must stay in ascending order: handle() stops at the first one that fits, and render()
// adds the buckets up from left to right.
const std::vector<double>& cycle_duration_buckets() {
  static const std::vector<double> bounds = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30};
  return bounds;
}

// The name comes from the object's dynamic type: console::ConsoleOutput loses its namespace, then
// the "Output" ending, and becomes "console". A class called just Output keeps its name, since the
// ending is cut only from something longer.
std::string output_name(const site::Output& output) {
  const char* mangled = typeid(output).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The demangled text is allocated with malloc and belongs to this function, so it is copied
  // before the free below. When demangling fails the mangled name serves, and freeing a null
  // pointer does nothing.
  std::string name = status == 0 && plain != nullptr ? plain : mangled;
  std::free(plain);
  const size_t colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  const std::string tail = "Output";
  if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
    name.resize(name.size() - tail.size());
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

MetricsOutput::MetricsOutput(const site::SiteInfo& info) : site_(info.name) {
  for (const site::UnitInfo& u : info.units) add_unit(u.name, &u);
}

void MetricsOutput::add_unit(const std::string& name, const site::UnitInfo* info) {
  // A name already present keeps its unit and its counters; the second one is ignored.
  if (index_.count(name) != 0) return;
  // Taken before the push_back below, so the size is the position the new unit will get.
  index_[name] = units_.size();
  Unit unit;
  unit.name = name;
  // One bucket more than there are bounds, for cycles longer than the last bound.
  unit.durations.assign(cycle_duration_buckets().size() + 1, 0);
  unit.has_history = info != nullptr && !info->history.empty();
  units_.push_back(std::move(unit));
}

void MetricsOutput::handle(const site::UnitEvent& e) {
  using K = site::UnitEvent::Kind;
  std::lock_guard<std::mutex> lock(mutex_);
  // A reloaded site file: a removed or changed unit's series go (a changed unit starts its
  // counters again, as its cycles do), an added unit's come.
  if (e.kind == K::unit_removed) {
    const auto gone = index_.find(e.unit);
    if (gone == index_.end()) return;
    // Erasing moves every later unit down by one, so the positions in index_ are all worked out
    // again.
    units_.erase(units_.begin() + static_cast<long>(gone->second));
    index_.clear();
    for (size_t i = 0; i < units_.size(); ++i) index_[units_[i].name] = i;
    return;
  }
  if (e.kind == K::unit_added) {
    // Without a site, or when the site does not know the unit, it is added as one that keeps no
    // history and gets no history sample.
    add_unit(e.unit, e.site ? e.site->find(e.unit) : nullptr);
    return;
  }
  // Units of the site only: what is rendered stays bounded by the site's units.
  const auto found = index_.find(e.unit);
  if (found == index_.end()) return;
  Unit& u = units_[found->second];
  const auto& catalog = site::signal_catalog();
  switch (e.kind) {
    case K::cycle_completed: {
      ++u.completed;
      u.have_good = true;
      u.last_good = e.time;
      const auto& bounds = cycle_duration_buckets();
      // A bucket includes its bound. A cycle of 0.8 s passes 0.05 to 0.5 and stops at 1, so b is
      // 4; one of 45 s passes all nine bounds and lands in the last bucket, 9.
      size_t b = 0;
      while (b < bounds.size() && e.seconds > bounds[b]) ++b;
      ++u.durations[b];
      u.duration_sum += e.seconds;
      // A cycle that brings no values leaves the previous ones standing.
      if (e.values) u.values = e.values;
      if (const auto& active = e.active_alarms) {
        // The engine's own truth after the cycle: it agrees with its alarm events, and mends
        // nothing unless an event was lost.
        u.alarms.assign(catalog.size(), 0);
        // The vector was cleared first, so an alarm missing from this list ends here; indices
        // outside the catalog are passed over.
        for (int i : *active)
          if (i >= 0 && static_cast<size_t>(i) < catalog.size()) u.alarms[i] = 1;
      }
      break;
    }
    case K::alarm:
      if (e.alarm_index < 0 || static_cast<size_t>(e.alarm_index) >= catalog.size()) break;
      if (u.alarms.empty()) u.alarms.assign(catalog.size(), 0);
      u.alarms[e.alarm_index] = e.raised ? 1 : 0;
      break;
    case K::history_failed: u.history_ok = false; break;
    case K::history_resumed: u.history_ok = true; break;
    case K::cycle_broken: ++u.broken; break;
    case K::online: u.online = true; break;
    // Only the flag changes: the last values, alarms and link table stay and are still rendered
    // while the unit is offline.
    case K::offline: u.online = false; break;
    case K::link_stats:
      if (e.link) u.link = e.link;
      break;
    case K::control_result:
    case K::unit_added:
    case K::unit_removed: break;
  }
}

namespace {

Labels unit_labels(const std::string& site, const std::string& unit) {
  return {{"site", site}, {"unit", unit}};
}

// Takes the labels by value, so the caller's set stays as it was and can be extended again for the
// next sample.
Labels with(Labels labels, const char* name, const std::string& value) {
  labels.emplace_back(name, value);
  return labels;
}

// A point's value as every face shows it: at the point's own precision (24.4, never the float's
// 24.399999618530273), in the family's unit; NaN when the reading is not a finite number.
Sample analogue_sample(Labels labels, const site::SignalInfo& signal, const site::SignalValue& v,
                       double factor) {
  Sample s{"", std::move(labels), 0, ""};
  const double n = site::value_number(signal, v);
  // The text stays empty here, so the exposition falls back to the number and formats it as NaN or
  // an infinity.
  if (!std::isfinite(n)) {
    s.value = n;
    return s;
  }
  // An exact comparison works because the unit table gives these factors as a literal 1.
  if (factor == 1) {
    s.text = site::value_text(signal, v);
    return s;
  }
  // In another unit (kWh in joules, bar in pascals): fifteen significant digits drop what the
  // product adds beyond the point's own precision.
  char buffer[40];
  // For example 1.1 bar times 100000 is 110000.00000000001 as a double, and is written as 110000.
  std::snprintf(buffer, sizeof buffer, "%.15g", n * factor);
  s.text = buffer;
  return s;
}

}  // namespace

std::string MetricsOutput::render() const {
  // The copy: counters and shared pointers to the latest values and link tables, which events
  // replace and never change.
  std::vector<Unit> units;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    units = units_;
  }
  // One clock reading serves all units. The queue source is called after the mutex is released, so
  // any locks it takes are not nested inside this one.
  const auto now = site::WallClock::now();
  const auto queues = queues_ ? queues_() : std::vector<site::EventBus::QueueState>();

  std::vector<Family> f;
  Family online{"velmora_unit_online", "gauge", "1 while the unit answers, 0 once it failed several cycles in a row", {}};
  Family completed{"velmora_cycles_completed_total", "counter", "Polling cycles the unit completed", {}};
  Family broken{"velmora_cycles_broken_total", "counter", "Polling cycles broken off by a failed request", {}};
  Family duration{"velmora_cycle_duration_seconds", "histogram", "Time a completed polling cycle took on the line", {}};
  Family age{"velmora_last_good_cycle_age_seconds", "gauge", "Seconds since the unit's last completed cycle", {}};
  Family requests{"velmora_requests_total", "counter", "Requests on the line by block and by outcome (reply, timeout, crc, exception, other)", {}};
  Family alarms{"velmora_alarm_active", "gauge", "1 while the unit reports the alarm, else 0", {}};
  Family history{"velmora_unit_history_ok", "gauge", "1 while the unit's history takes its records, 0 while storing fails (the unit is polled all the same)", {}};
  const AnalogueFamilies& analogue = analogue_families();
  const auto& catalog = site::signal_catalog();
  const auto& bounds = cycle_duration_buckets();

  for (const Unit& u : units) {
    const Labels l = unit_labels(site_, u.name);
    online.samples.push_back({"", l, u.online ? 1.0 : 0.0});
    completed.samples.push_back({"", l, static_cast<double>(u.completed)});
    broken.samples.push_back({"", l, static_cast<double>(u.broken)});
    // The stored buckets count apart, while the format wants each to include the smaller ones: 0,
    // 2, 3 become 0, 2, 5. The last sum is also the _count, so it always equals the +Inf bucket.
    long cumulative = 0;
    for (size_t b = 0; b < u.durations.size(); ++b) {
      cumulative += u.durations[b];
      const std::string le = b < bounds.size() ? format_value(bounds[b]) : "+Inf";
      duration.samples.push_back({"_bucket", with(l, "le", le), static_cast<double>(cumulative)});
    }
    duration.samples.push_back({"_sum", l, u.duration_sum});
    duration.samples.push_back({"_count", l, static_cast<double>(cumulative)});
    // Before the first completed cycle there is no age to tell, so the unit has no sample rather
    // than a misleading 0.
    if (u.have_good)
      age.samples.push_back(
          {"", l, std::chrono::duration<double>(now - u.last_good).count()});
    if (u.link) {
      const size_t rows = std::min(u.link->size(), kMaxLinkRows);
      for (size_t i = 0; i < rows; ++i) {
        const site::BlockStats& r = (*u.link)[i];
        const Labels b = with(l, "block", r.name);
        const std::pair<const char*, long> outcomes[] = {
            {"reply", r.replies},        {"timeout", r.timeouts}, {"crc", r.crc_errors},
            {"exception", r.exceptions}, {"other", r.other_errors}};
        for (const auto& [name, count] : outcomes)
          requests.samples.push_back({"", with(b, "outcome", name), static_cast<double>(count)});
      }
    }
    // Nothing is written until the alarm state is first known; from then on every alarm point has
    // a sample, 0 included.
    if (u.alarms.size() == catalog.size())
      for (size_t i = 0; i < catalog.size(); ++i)
        if (catalog[i].kind == site::SignalKind::alarm)
          alarms.samples.push_back({"", with(l, "alarm", catalog[i].id), u.alarms[i] ? 1.0 : 0.0});
    if (u.has_history) history.samples.push_back({"", l, u.history_ok ? 1.0 : 0.0});
  }
  // The list holds pointers so that the families can be moved out; none of these may be used after
  // this loop.
  for (Family* x : {&online, &completed, &broken, &duration, &age, &requests, &history})
    f.push_back(std::move(*x));

  Family depth{"velmora_output_queue_depth", "gauge", "Events waiting in an output's queue", {}};
  Family capacity{"velmora_output_queue_capacity", "gauge", "Events an output's queue holds before it drops documents", {}};
  Family dropped{"velmora_output_dropped_events_total", "counter", "Documents and link tables an output lost because its queue was full", {}};
  std::map<std::string, int> seen;
  for (const auto& q : queues) {
    std::string name = q.output != nullptr ? output_name(*q.output) : "output";
    // Two outputs of one kind stay apart.
    if (const int n = seen[name]++; n > 0) name += "_" + std::to_string(n + 1);
    const Labels l = {{"site", site_}, {"output", name}};
    depth.samples.push_back({"", l, static_cast<double>(q.depth)});
    capacity.samples.push_back({"", l, static_cast<double>(q.capacity)});
    dropped.samples.push_back({"", l, static_cast<double>(q.dropped)});
  }
  f.push_back(std::move(depth));
  f.push_back(std::move(capacity));
  f.push_back(std::move(dropped));
  f.push_back(std::move(alarms));

  // Families outside, units inside: the format wants all samples of a family together, whichever
  // unit they come from.
  for (size_t fi = 0; fi < analogue.families.size(); ++fi) {
    Family g{analogue.families[fi].name, "gauge", analogue.families[fi].help, {}};
    for (const Unit& u : units) {
      // The members below are catalog indices, so a vector of another length is left out rather
      // than read past its end.
      if (!u.values || u.values->size() != catalog.size()) continue;
      const Labels l = unit_labels(site_, u.name);
      for (int s : analogue.members[fi])
        g.samples.push_back(analogue_sample(with(l, "point", catalog[s].id), catalog[s],
                                            (*u.values)[s], analogue.factor_of[s]));
    }
    f.push_back(std::move(g));
  }

  std::string out;
  // Qualified because the member function render() hides the free one.
  metrics::render(f, out);
  return out;
}

}  // namespace metrics
