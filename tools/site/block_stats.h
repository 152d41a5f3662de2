#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "host/runtime/link.h"
#include "tools/site/unit_event.h"

namespace site {

// Counts what happened to each request block on the line, for the table a run ends with: one
// row for each of the thirteen blocks of the polling cycle, then one for each other request
// (the writes of control commands).
class StatsLink : public Link {
 public:
  explicit StatsLink(Link& inner);
  LinkOutcome perform(const SPModbus::Request& request, uint8_t* bits,
                      uint16_t* registers) override;

  using Row = BlockStats;
  const std::vector<Row>& rows() const { return rows_; }

  void print(std::ostream& out) const;

 private:
  Row& row_for(const SPModbus::Request& request);

  Link& inner_;
  std::vector<Row> rows_;
};

}  // namespace site
