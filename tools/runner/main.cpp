// velmora-host: loads velmora.so as the host does and drives it against a unit.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/open_files.h"
#include "tools/runner/commands.h"
#include "tools/runner/options.h"
#include "tools/runner/messages.h"

int main(int argc, char** argv) {
  using namespace runner;
  tools::raise_open_file_limit();  // a large site needs more descriptors than the usual 1 024
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!parse_options(args, options, error)) return fail(2, error);
  try {
    if (options.command == "help") {
      std::cout << options.help << std::flush;
      return 0;
    }
    int rc = 0;
    // One unit given by flags is a site of one: every command drives it through the engine.
    if (options.command == "poll")
      rc = run_poll(options);
    else if (options.command == "control")
      rc = run_control(options);
    else if (options.command == "serve")
      rc = run_site_serve(options);
    else if (options.command == "check")
      rc = run_check(options);
    else if (options.command == "decode")
      rc = run_decode(options);
    else
      rc = run_simulate(options);
    // Whatever the command printed must have reached stdout.
    if (stdout_lost()) return 1;
    return rc;
  } catch (const std::exception& e) {
    return fail(1, std::string("stopped by an error: ") + e.what());
  }
}
