#pragma once
#include <string>

#include "host/runtime/modbus_link.h"
#include "tools/runner/options.h"
#include "tools/site/site_file.h"

namespace runner {

// Lays the command line's link flags over the settings and checks the result.
bool apply_link_flags(const Options& options, SerialSettings& serial, std::string& error);

// The one unit the flags describe, as a site: site "velmora", unit "unit".
bool site_from_options(const Options& options, site::SiteConfig& site, std::string& error);

}  // namespace runner
