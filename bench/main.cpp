// velmora-bench: Google Benchmark's command line. The plug-in prints its diagnostic lines
// ("rvSize is ...") on standard output after every cycle; they are dropped here so that standard
// output carries only the benchmark report, in the format asked for.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::unique_ptr<benchmark::BenchmarkReporter> reporter_for(int argc, char** argv) {
  // json for scripts; anything else gets the console table (the CSV reporter is deprecated).
  std::string format = "console";
  const std::string flag = "--benchmark_format=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.compare(0, flag.size(), flag) == 0) format = arg.substr(flag.size());
  }
  if (format == "json") return std::make_unique<benchmark::JSONReporter>();
  return std::make_unique<benchmark::ConsoleReporter>(
      isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                            : benchmark::ConsoleReporter::OO_Tabular);
}

}  // namespace

int main(int argc, char** argv) {
  // Before Initialize, which takes the library's own flags out of argv.
  std::unique_ptr<benchmark::BenchmarkReporter> display = reporter_for(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::streambuf* const terminal = std::cout.rdbuf();
  std::ostream report(terminal);
  NullBuffer dropped;
  std::cout.rdbuf(&dropped);

  display->SetOutputStream(&report);
  display->SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(display.get());
  benchmark::Shutdown();
  std::cout.rdbuf(terminal);
  report.flush();
  return 0;
}
