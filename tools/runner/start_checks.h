#pragma once
#include <string>
#include <vector>

#include "tools/runner/options.h"
#include "tools/site/site_file.h"

// The checks serve runs before it starts, and `check --site` runs to say the same: one list, two
// callers. Each fault is one line; nothing here blocks (files are opened with O_NONBLOCK and
// checked for what they are before anything is read).
namespace runner {

// The site's faults (site_faults: plug-in, lines, units' images and histories, MQTT) and the
// page's (page_faults: listen address, token, TLS files, Host names).
std::vector<std::string> serve_faults(const Options& options, const site::SiteConfig& config);

// A serial line's port, checked without waiting on it: it exists, is a character device and
// answers as a terminal (tcgetattr), so that /dev/null or /dev/zero are refused. False with the
// reason after `at` ("lines[0].port: ...").
bool check_serial_port(const std::string& at, const std::string& device, std::string& error);

}  // namespace runner
