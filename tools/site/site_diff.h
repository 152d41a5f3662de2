#pragma once
#include <string>
#include <vector>

#include "tools/site/site_file.h"

// What a reloaded site file changes in the running site. A line is known by its port (or its
// "simulated line N"); a unit by its name. A line whose own settings differ restarts with all its
// units; on a line kept as it is, units come and go between cycles and the others go on.
namespace site {

bool same_line_settings(const LineConfig& a, const LineConfig& b);
bool same_unit(const UnitConfig& a, const UnitConfig& b);

// One line of the new site file and how it comes about.
struct LinePlan {
  int from = -1;         // the running line it continues (index in the running site), or -1
  bool restart = false;  // a running line whose own settings changed
  std::vector<std::string> remove;  // kept line: its units that go (removed or changed)
  std::vector<UnitConfig> add;      // kept line: its units that come (added or changed)
};

struct SiteDiff {
  std::vector<LinePlan> lines;   // by the new site's line
  std::vector<size_t> dropped;   // running lines with no place in the new site
  std::vector<std::string> added, removed, changed;  // unit names
  size_t unchanged = 0;
  // The site's name or MQTT settings differ: those are not reloaded.
  bool site_settings_changed = false;
  // Set by a reload that changed nothing at all (a new line's port could not be opened).
  bool refused = false;

  bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
};

SiteDiff diff_sites(const SiteConfig& running, const SiteConfig& next);

}  // namespace site
