// velmora-host: loads velmora.so as the host does and drives it against a unit.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/runner/commands.h"
#include "tools/runner/options.h"
#include "tools/runner/session.h"

int main(int argc, char** argv) {
  using namespace runner;
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!parse_options(args, options, error)) return fail(2, error);
  try {
    if (options.command == "help") {
      std::cout << options.help << std::flush;
      return 0;
    }
    if (options.command == "poll")
      return options.site.empty() ? run_poll(options) : run_site_poll(options);
    if (options.command == "control")
      return options.site.empty() ? run_control(options) : run_site_control(options);
    if (options.command == "decode") return run_decode(options);
    return run_simulate(options);
  } catch (const std::exception& e) {
    return fail(1, std::string("stopped by an error: ") + e.what());
  }
}
