#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include <json/json.h>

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

// A fresh directory, removed with its files at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const;
  std::string path;
};

std::vector<std::string> lines(const std::string& text);
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);
// The documents of an output: each line that starts with '{', parsed.
std::vector<Json::Value> documents(const std::string& out);
std::string read_file(const std::string& path);
// The whole answer (status line, headers, body) to GET `path` from "127.0.0.1:PORT"; "" when
// nothing answers.
std::string http_get(const std::string& address, const std::string& path);

}  // namespace e2e
