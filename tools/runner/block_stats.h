#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "host/runtime/link.h"

namespace runner {

// Counts what happened to each request block on the line, for the table a run ends with: one
// row for each of the thirteen blocks of the polling cycle, then one for each other request
// (the writes of control commands).
class StatsLink : public Link {
 public:
  explicit StatsLink(Link& inner);
  LinkOutcome perform(const SPModbus::Request& request, uint8_t* bits,
                      uint16_t* registers) override;

  struct Row {
    std::string name;
    long requests = 0;
    long replies = 0;
    long timeouts = 0;
    long crc_errors = 0;
    long exceptions = 0;
    long other_errors = 0;  // replies that do not answer the request, a line that failed
    double last_rtt_ms = -1;  // -1 before the first reply
  };
  const std::vector<Row>& rows() const { return rows_; }

  void print(std::ostream& out) const;

 private:
  Row& row_for(const SPModbus::Request& request);

  Link& inner_;
  std::vector<Row> rows_;
};

}  // namespace runner
