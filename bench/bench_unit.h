#pragma once
#include <cstdint>
#include <vector>

#include "device/velmora.h"
#include "device/velmora_data.h"

// The replies of one polling cycle, fed straight to a device as the host's master would hand
// them over, without a link in between.
namespace bench {

struct CycleReplies {
  // Per block in polling order: one byte per bit, or one host-order word per register.
  std::vector<uint8_t> bits[velmora::kBlockCount];
  std::vector<uint16_t> registers[velmora::kBlockCount];
};

// Plausible values of a running unit; `variant` shifts every reading so that consecutive cycles
// differ, as they do on a live line (temperatures, speeds and counters move, a few alarms flip).
CycleReplies make_replies(int variant);

// RefreshStatus, then the thirteen replies through process_payload; the last one completes the
// cycle (RoundDone, alarm checks included).
void feed_cycle(Velmora& device, const CycleReplies& replies);

// A device as a host sets it up for the benchmarks: alarm checks on (mode 0), no sink attached,
// so everything handed to the host is accepted and dropped.
void configure(Velmora& device);

}  // namespace bench
