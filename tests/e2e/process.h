#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <json/json.h>

#include "tests/support/temp_dir.h"

// Runs velmora-host (and other programs) as a person would, for the end-to-end tests.
namespace e2e {

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// The environment every program under test gets: this process's, without any VELMORA_* variable
// (a token or password exported in the tester's shell must not reach the runner), then `set`
// ("NAME=value") added or replacing.
std::vector<std::string> clean_environment(const std::vector<std::string>& set = {});

// Runs a program to the end (killed after timeout_s), capturing stdout and stderr apart; `env`
// is its whole environment.
Result run(const std::vector<std::string>& argv, double timeout_s = 30,
           const std::vector<std::string>& env = clean_environment());
// The same with velmora-host as the program.
Result host(const std::vector<std::string>& args, double timeout_s = 30);

// A velmora-host simulate in the background, its unit linked at `link`; stopped with Ctrl-C
// (SIGINT) when it goes out of scope.
class Simulator {
 public:
  Simulator(const std::string& link, const std::vector<std::string>& options = {});
  ~Simulator();
  bool ready() const { return ready_; }
  // Stops it and returns its stderr.
  std::string stop();

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool ready_ = false;
  std::string err_;
};

// velmora-host run in the background, its stdout and stderr kept in files.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& out_file,
             const std::string& err_file);
  ~Background();
  // Sends `signal` and waits for the end (killed after timeout_s).
  Result stop(int signal, double timeout_s = 10);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string out_file_;
  std::string err_file_;
};

using test_support::TempDir;
using test_support::read_file;

std::vector<std::string> lines(const std::string& text);
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);
// The documents of an output: each line that starts with '{', parsed.
std::vector<Json::Value> documents(const std::string& out);
// The address a velmora-host server printed on stderr after `mark` ("serving http://" for the
// page, "metrics on http://" for poll's metrics, "Modbus TCP on "), up to the next '/' or blank:
// "127.0.0.1:PORT" of a listener on port 0. Waited for in `err_file` while `alive` holds (when
// given); "" when it did not come.
std::string served_address(const std::string& err_file, const std::string& mark = "serving http://",
                           const std::function<bool()>& alive = nullptr);
// The same, read from a text once.
std::string address_in(const std::string& text, const std::string& mark = "serving http://");
// The port of such an address; 0 when there is none.
int port_of(const std::string& address);
// The whole answer (status line, headers, body) to GET `path` from "127.0.0.1:PORT"; "" when
// nothing answers.
std::string http_get(const std::string& address, const std::string& path);

}  // namespace e2e
