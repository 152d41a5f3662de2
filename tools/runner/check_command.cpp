// velmora-host check --site FILE: the site file and everything it names, checked without polling,
// as the service does before it starts and before it reloads: the very checks serve runs at its
// start. One line per fault, exit 2.
#include <iostream>
#include <string>
#include <vector>

#include "tools/runner/commands.h"
#include "tools/runner/site_outputs.h"
#include "tools/runner/start_checks.h"

namespace runner {

int run_check(const Options& o) {
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;  // the file itself: one line
  const std::vector<std::string> faults = serve_faults(o, config);
  for (const std::string& fault : faults) std::cerr << "velmora-host: " + fault + "\n";
  std::cerr << std::flush;
  if (!faults.empty()) return 2;
  std::cerr << "velmora-host: site " + config.name + " (" + o.site + "): " +
                   std::to_string(config.lines.size()) + " line" +
                   (config.lines.size() == 1 ? "" : "s") + ", " +
                   std::to_string(config.unit_count()) + " unit" +
                   (config.unit_count() == 1 ? "" : "s") + ", nothing to mend\n"
            << std::flush;
  return 0;
}

}  // namespace runner
