#pragma once
#include <cstddef>
#include <cstdint>

#include "host/ttime.h"

// The raw record: everything one polling cycle reads from the unit, between the device's
// identifier and the time stamp of the cycle. The same 839-byte image is handed to the host,
// stored in its history and given back from its cache, so its layout is fixed byte for byte.
// Register blocks are kept as bytes (two per register, low byte first) so that no reader ever
// goes through a misaligned 16-bit pointer.
#pragma pack(push, 1)
struct Velmora_Data_t {
  uint32_t device_id;
  uint8_t indoor_bits_1[64];      // bits 7001..7064
  uint8_t indoor_bits_2[32];      // bits 7065..7096
  uint8_t compressor_bits[100];   // bits 8101..8200
  uint8_t indoor_regs_1[2 * 63];  // registers 7001..7063
  uint8_t indoor_regs_2[2 * 33];  // registers 7064..7096
  uint8_t indoor_regs_3[2 * 24];  // registers 7097..7120
  uint8_t compressor_regs[2 * 38];// registers 8101..8138
  uint8_t outdoor_bits[32];       // bits 8501..8532
  uint8_t outdoor_regs[2 * 12];   // registers 8501..8512
  uint8_t pump_bits[32];          // bits 8601..8632
  uint8_t pump_regs[2 * 32];      // registers 8601..8632
  uint8_t meter_regs[2 * 64];     // registers 8801..8864
  uint8_t unit_regs[2 * 18];      // registers 3501..3518
  ttime time_stamp;
};
#pragma pack(pop)

static_assert(sizeof(Velmora_Data_t) == 839, "the record is 839 bytes on every target");

namespace velmora {

constexpr int kRecordSize = 839;
constexpr int kDataType = 5156;
constexpr int kFirstBlockOffset = 4;
constexpr int kTimeStampOffset = 832;

enum class BlockKind : uint8_t { bits, registers };

// One Modbus read of the polling cycle and where its reply lives in the record.
struct Block {
  const char* name;
  BlockKind kind;
  int first_address;
  int count;   // bits or registers
  int offset;  // record offset of the block
  constexpr int size() const { return kind == BlockKind::bits ? count : 2 * count; }
  constexpr bool holds(BlockKind k, int address) const {
    return k == kind && address >= first_address && address < first_address + count;
  }
};

// In polling order, which is also record order.
constexpr Block kBlocks[13] = {
    {"indoor_bits_1", BlockKind::bits, 7001, 64, 4},
    {"indoor_bits_2", BlockKind::bits, 7065, 32, 68},
    {"compressor_bits", BlockKind::bits, 8101, 100, 100},
    {"indoor_regs_1", BlockKind::registers, 7001, 63, 200},
    {"indoor_regs_2", BlockKind::registers, 7064, 33, 326},
    {"indoor_regs_3", BlockKind::registers, 7097, 24, 392},
    {"compressor_regs", BlockKind::registers, 8101, 38, 440},
    {"outdoor_bits", BlockKind::bits, 8501, 32, 516},
    {"outdoor_regs", BlockKind::registers, 8501, 12, 548},
    {"pump_bits", BlockKind::bits, 8601, 32, 572},
    {"pump_regs", BlockKind::registers, 8601, 32, 604},
    {"meter_regs", BlockKind::registers, 8801, 64, 668},
    {"unit_regs", BlockKind::registers, 3501, 18, 796},
};
constexpr int kBlockCount = 13;

// Index of the block that holds a Modbus point, or -1.
constexpr int block_of(BlockKind kind, int address) {
  for (int i = 0; i < kBlockCount; ++i)
    if (kBlocks[i].holds(kind, address)) return i;
  return -1;
}

// Record offset of a point: the bit's byte, or the register's low byte; -1 if no block holds it.
constexpr int locate(BlockKind kind, int address) {
  const int b = block_of(kind, address);
  if (b < 0) return -1;
  const int step = kind == BlockKind::bits ? 1 : 2;
  return kBlocks[b].offset + step * (address - kBlocks[b].first_address);
}

constexpr bool blocks_are_contiguous() {
  int at = kFirstBlockOffset;
  for (const Block& b : kBlocks) {
    if (b.offset != at) return false;
    at += b.size();
  }
  return at == kTimeStampOffset;
}
static_assert(blocks_are_contiguous(), "blocks follow one another from offset 4 to 832");
static_assert(offsetof(Velmora_Data_t, unit_regs) == 796, "unit block offset");
static_assert(offsetof(Velmora_Data_t, time_stamp) == kTimeStampOffset, "time stamp offset");

// Little-endian word at a record offset, read byte by byte.
inline uint16_t word_at(const uint8_t* bytes, int offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace velmora
