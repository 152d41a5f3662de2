// The console as a site's output: stdout and stderr are shared with the plug-in's lines and the
// lines' notices, written on other threads, so each line must reach the stream in one piece.
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/console/console_output.h"
#include "tools/console/whole_lines.h"

namespace {

// Keeps every piece the stream hands over, as it would reach a file descriptor.
class Pieces : public std::streambuf {
 public:
  std::vector<std::string> pieces;

 protected:
  // No put area is ever set, so nothing is gathered here: each sputn call becomes one entry, and a
  // line sent in two calls shows as two.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pieces.emplace_back(s, static_cast<size_t>(n));
    return n;
  }
  // Single characters put on the stream land here, so a newline sent apart from its text counts as
  // a piece of its own.
  int overflow(int c) override {
    if (c != traits_type::eof()) pieces.emplace_back(1, static_cast<char>(c));
    return traits_type::not_eof(c);
  }
};

}  // namespace

TEST(ConsoleOutput, EachStderrLineIsWrittenInOnePiece) {
  Pieces out_pieces, err_pieces;
  std::ostream out(&out_pieces), err(&err_pieces);
  console::ConsoleOutput console("room", true, out, err);
  using Kind = site::UnitEvent::Kind;
  std::vector<site::UnitEvent> events(5);
  events[0].kind = Kind::cycle_completed;
  events[0].document = std::make_shared<const std::string>("{\"a\":1}\n");
  events[1].kind = Kind::cycle_broken;
  events[1].reason = "timeout";
  events[1].errors = 1;
  events[1].requests = 4;
  events[2].kind = Kind::cycle_broken;
  events[2].reason = "stopped";
  events[3].kind = Kind::alarm;
  events[3].raised = true;
  events[3].alarm_name = "high return air";
  events[4].kind = Kind::control_result;
  events[4].command = "on";
  events[4].reason = "the unit did not answer the write (timeout)";
  for (site::UnitEvent& e : events) {
    e.unit = "crac-1";
    e.cycle = 7;
    console.handle(e);
  }
  // One piece for each event: a line written in parts would raise the count.
  ASSERT_EQ(err_pieces.pieces.size(), events.size());
  for (const std::string& piece : err_pieces.pieces) {
    EXPECT_EQ(piece.rfind("unit crac-1 ", 0), 0u) << piece;
    // The first newline is also the last character, so a piece holds exactly one complete line.
    EXPECT_EQ(piece.find('\n'), piece.size() - 1) << piece;
  }
  EXPECT_NE(err_pieces.pieces[1].find("cycle 7: broken at request 4 (timeout), 4 requests, 1 error"),
            std::string::npos)
      << err_pieces.pieces[1];
  // Only the first event carries a document, so stdout gets a single piece.
  ASSERT_EQ(out_pieces.pieces.size(), 1u);
  EXPECT_EQ(out_pieces.pieces[0].back(), '\n');
}

TEST(WholeLines, LinesWrittenInPiecesOnSeveralThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // The reader must run alongside the writers: 4 x 2000 lines of 27 bytes is 216,000 bytes, and a
  // full pipe would block them.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  });
  constexpr int kThreads = 4, kLines = 2000;
  {
    // The inner scope destroys the buffer while its descriptor is still open, after every writer
    // has been joined.
    console::WholeLines buffer(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&buffer, t] {
        // Each thread formats through its own ostream, so the shared buffer is the only point of
        // contention.
        std::ostream out(&buffer);
        // As the plug-in writes its lines: a word, a number, then std::endl.
        for (int i = 0; i < kLines; ++i) out << "Velmora::DeviceIoControl " << t << std::endl;
      });
    for (std::thread& w : writers) w.join();
  }
  // Closing the write end gives the reader its end of file; joining first would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::istringstream in(got);
  int lines[kThreads] = {};
  for (std::string line; std::getline(in, line);) {
    // 25 characters of prefix with its space, plus one thread digit, which holds while kThreads is
    // at most 10.
    ASSERT_EQ(line.size(), 26u) << line;
    ASSERT_EQ(line.rfind("Velmora::DeviceIoControl ", 0), 0u) << line;
    ++lines[line.back() - '0'];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lines[t], kLines) << t;
}
