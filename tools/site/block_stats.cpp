/*
 * Passes each request on to the wrapped link, times it and counts its outcome in a table row. Rows
 * for the polling blocks are laid down at construction, and a row for any other request is
 * appended when it first occurs and found again by its text name. Printing follows that same
 * order.
 */
#include "tools/site/block_stats.h"

#include <chrono>
#include <cstdio>

#include "device/velmora_data.h"

namespace site {

namespace {

// The text is the lookup key of the rows after the blocks. It leaves out the values written, so
// two different values sent to register 3501 both count under "write 3501".
std::string name_of(const SPModbus::Request& r) {
  switch (r.function) {
    case SPModbus::Function::read_bits:
      return "bits " + std::to_string(r.address) + " x" + std::to_string(r.count);
    case SPModbus::Function::read_registers:
      return "registers " + std::to_string(r.address) + " x" + std::to_string(r.count);
    case SPModbus::Function::write_register:
      return "write " + std::to_string(r.address);
    case SPModbus::Function::write_registers:
      return "write " + std::to_string(r.address) + " x" + std::to_string(r.count);
    case SPModbus::Function::none:
      break;
  }
  return "none";
}

}  // namespace

// Row i must stay the row of kBlocks[i]: row_for() finds a block's row by that index alone.
StatsLink::StatsLink(Link& inner) : inner_(inner) {
  for (const velmora::Block& b : velmora::kBlocks) {
    Row row;
    row.name = b.name;
    rows_.push_back(row);
  }
}

// A read belongs to a block only when kind, address and count all agree; a read of part of a block
// gets a row of its own. The reference points into rows_, so a later call that appends a row can
// invalidate it.
StatsLink::Row& StatsLink::row_for(const SPModbus::Request& r) {
  const bool read_bits = r.function == SPModbus::Function::read_bits;
  if (read_bits || r.function == SPModbus::Function::read_registers) {
    const velmora::BlockKind kind = read_bits ? velmora::BlockKind::bits
                                              : velmora::BlockKind::registers;
    for (int i = 0; i < velmora::kBlockCount; ++i) {
      const velmora::Block& b = velmora::kBlocks[i];
      if (b.kind == kind && b.first_address == r.address && b.count == r.count)
        return rows_[static_cast<size_t>(i)];
    }
  }
  const std::string name = name_of(r);
  for (size_t i = velmora::kBlockCount; i < rows_.size(); ++i)
    if (rows_[i].name == name) return rows_[i];
  Row row;
  row.name = name;
  rows_.push_back(row);
  return rows_.back();
}

LinkOutcome StatsLink::perform(const SPModbus::Request& request, uint8_t* bits,
                               uint16_t* registers) {
  const auto start = std::chrono::steady_clock::now();
  const LinkOutcome outcome = inner_.perform(request, bits, registers);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Row& row = row_for(request);
  ++row.requests;
  switch (outcome.status) {
    case LinkStatus::ok:
      ++row.replies;
      // Only a good reply sets the time, so after a failure the table still shows the last
      // successful round trip.
      row.last_rtt_ms = ms;
      break;
    case LinkStatus::timeout: ++row.timeouts; break;
    case LinkStatus::crc_error: ++row.crc_errors; break;
    case LinkStatus::exception: ++row.exceptions; break;
    case LinkStatus::bad_reply:
    case LinkStatus::io_error:
    case LinkStatus::noise:
    case LinkStatus::stopped: ++row.other_errors; break;
  }
  return outcome;
}

void StatsLink::print(std::ostream& out) const {
  char line[160];
  std::snprintf(line, sizeof line, "%-18s %8s %8s %8s %8s %10s %6s %12s\n", "block", "requests",
                "replies", "timeouts", "crc", "exceptions", "other", "last rtt ms");
  out << line;
  for (const Row& r : rows_) {
    // A negative time means there is none to show, and the column prints "-".
    char rtt[32] = "-";
    if (r.last_rtt_ms >= 0) std::snprintf(rtt, sizeof rtt, "%.1f", r.last_rtt_ms);
    std::snprintf(line, sizeof line, "%-18s %8ld %8ld %8ld %8ld %10ld %6ld %12s\n",
                  r.name.c_str(), r.requests, r.replies, r.timeouts, r.crc_errors, r.exceptions,
                  r.other_errors, rtt);
    out << line;
  }
  out.flush();
}

}  // namespace site
