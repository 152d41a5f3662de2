// The console as a site's output: stderr is shared with the lines' own notices, written on other
// threads, so each of its lines must reach the stream in one piece.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/site/console_output.h"

namespace {

// Keeps every piece the stream hands over, as it would reach a file descriptor.
class Pieces : public std::streambuf {
 public:
  std::vector<std::string> pieces;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pieces.emplace_back(s, static_cast<size_t>(n));
    return n;
  }
  int overflow(int c) override {
    if (c != traits_type::eof()) pieces.emplace_back(1, static_cast<char>(c));
    return traits_type::not_eof(c);
  }
};

}  // namespace

TEST(ConsoleOutput, EachStderrLineIsWrittenInOnePiece) {
  Pieces out_pieces, err_pieces;
  std::ostream out(&out_pieces), err(&err_pieces);
  site::ConsoleOutput console("room", true, out, err);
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
  ASSERT_EQ(err_pieces.pieces.size(), events.size());
  for (const std::string& piece : err_pieces.pieces) {
    EXPECT_EQ(piece.rfind("unit crac-1 ", 0), 0u) << piece;
    EXPECT_EQ(piece.find('\n'), piece.size() - 1) << piece;
  }
  EXPECT_NE(err_pieces.pieces[1].find("cycle 7: broken at request 4 (timeout), 4 requests, 1 error"),
            std::string::npos)
      << err_pieces.pieces[1];
  ASSERT_EQ(out_pieces.pieces.size(), 1u);
  EXPECT_EQ(out_pieces.pieces[0].back(), '\n');
}
