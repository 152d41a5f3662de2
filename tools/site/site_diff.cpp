/*
 * Compares the running site's configuration with a newly read one and works out the reload.
 * diff_sites first pairs lines by label and fills a plan for each new line, collecting on the way
 * the units that carry on untouched. It then sorts the unit names into unchanged, changed, added
 * and removed, which needs the name sets of the first pass to be complete.
 */
#include "tools/site/site_diff.h"

#include <algorithm>
#include <set>

namespace site {

namespace {

bool same_serial(const SerialSettings& a, const SerialSettings& b) {
  return a.device == b.device && a.baud == b.baud && a.parity == b.parity &&
         a.data_bits == b.data_bits && a.stop_bits == b.stop_bits &&
         a.timeout_ms == b.timeout_ms && a.gap_ms == b.gap_ms;
}

bool same_faults(const sim::FaultPlan& a, const sim::FaultPlan& b) {
  return a.kind == b.kind && a.any_kind == b.any_kind && a.at == b.at && a.rate == b.rate &&
         a.seed == b.seed && a.slow_ms == b.slow_ms;
}

const UnitConfig* find_unit(const LineConfig& line, const std::string& name) {
  for (const UnitConfig& u : line.units)
    if (u.name == name) return &u;
  return nullptr;
}

}  // namespace

// The units are left out on purpose of this comparison: a differing unit list must not restart the
// line, as diff_sites handles it unit by unit.
bool same_line_settings(const LineConfig& a, const LineConfig& b) {
  return a.label == b.label && same_serial(a.serial, b.serial) && a.line_timing == b.line_timing &&
         same_faults(a.faults, b.faults) && a.probe_s == b.probe_s &&
         a.offline_after == b.offline_after;
}

// The model's parameters are compared through model_text, their compact JSON. Speed and history
// limits are copied from the site to each unit, so changing one of them makes every unit differ.
bool same_unit(const UnitConfig& a, const UnitConfig& b) {
  return a.name == b.name && a.slave == b.slave && a.data_id == b.data_id &&
         a.settings == b.settings && a.settings_file == b.settings_file &&
         a.interval_s == b.interval_s && a.history == b.history && a.record == b.record &&
         a.history_dir == b.history_dir && a.history_limits.days == b.history_limits.days &&
         a.history_limits.max_bytes == b.history_limits.max_bytes &&
         a.history_interval_s == b.history_interval_s &&
         a.scenario == b.scenario && a.model == b.model && a.model_text == b.model_text &&
         a.speed == b.speed;
}

SiteDiff diff_sites(const SiteConfig& running, const SiteConfig& next) {
  SiteDiff diff;
  diff.site_settings_changed = running.name != next.name || running.mqtt != next.mqtt;
  std::set<std::string> running_names, next_names, kept;
  for (const LineConfig& line : running.lines)
    for (const UnitConfig& u : line.units) running_names.insert(u.name);

  // Marks running lines already paired, so that no two new lines continue the same one.
  std::vector<bool> continued(running.lines.size(), false);
  for (const LineConfig& line : next.lines) {
    LinePlan plan;
    for (size_t i = 0; i < running.lines.size(); ++i)
      if (!continued[i] && running.lines[i].label == line.label) {
        plan.from = static_cast<int>(i);
        continued[i] = true;
        break;
      }
    if (plan.from >= 0) {
      const LineConfig& old = running.lines[static_cast<size_t>(plan.from)];
      plan.restart = !same_line_settings(old, line);
      // On a restarted line both lists stay empty and no unit enters `kept`, so its units are
      // later counted as changed even when their own settings are equal.
      if (!plan.restart) {
        for (const UnitConfig& u : old.units) {
          const UnitConfig* now = find_unit(line, u.name);
          // A changed unit goes into both lists: with slave 3 turned into 4, its name is removed
          // here and its new settings are added below.
          if (now == nullptr || !same_unit(u, *now)) plan.remove.push_back(u.name);
        }
        for (const UnitConfig& u : line.units) {
          const UnitConfig* was = find_unit(old, u.name);
          if (was != nullptr && same_unit(*was, u)) kept.insert(u.name);
          else plan.add.push_back(u);
        }
      }
    }
    for (const UnitConfig& u : line.units) next_names.insert(u.name);
    diff.lines.push_back(std::move(plan));
  }
  for (size_t i = 0; i < running.lines.size(); ++i)
    if (!continued[i]) diff.dropped.push_back(i);

  // Names are looked up across the whole site, so a unit moved from one line to another is
  // reported as changed, not as removed and added.
  for (const LineConfig& line : next.lines)
    for (const UnitConfig& u : line.units) {
      if (kept.count(u.name) != 0) ++diff.unchanged;
      else if (running_names.count(u.name) != 0) diff.changed.push_back(u.name);
      else diff.added.push_back(u.name);
    }
  for (const LineConfig& line : running.lines)
    for (const UnitConfig& u : line.units)
      if (next_names.count(u.name) == 0) diff.removed.push_back(u.name);
  return diff;
}

}  // namespace site
