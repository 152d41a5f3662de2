#pragma once
#include <cstddef>
#include <cstdint>

// The raw record: everything one polling cycle reads from the unit, between the device's
// identifier and the time stamp of the cycle. The same 839-byte image is handed to the host,
// stored in its history and given back from its cache, so its layout is fixed byte for byte.
// Register blocks are kept as bytes (two per register, low byte first) so that no reader ever
// goes through a misaligned 16-bit pointer.
#pragma pack(push, 1)
namespace velmora {
// The cycle's calendar time as the host stamps it into the record: seven bytes, the year low byte
// first. The device copies the host's stamp in; this is its layout as the record keeps it.
struct RecordTime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};
}  // namespace velmora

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
  velmora::RecordTime time_stamp;
};
#pragma pack(pop)

// Packed: the same size and no padding on x86-64 and on the gateway's 32-bit ARM.
static_assert(sizeof(velmora::RecordTime) == 7, "a time stamp is 7 bytes");
static_assert(sizeof(Velmora_Data_t) == 839, "the record is 839 bytes on every target");
static_assert(alignof(Velmora_Data_t) == 1, "the record has no alignment of its own");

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

// Each field of the record sits where its block says, in polling order.
constexpr bool fields_match_blocks() {
  constexpr std::size_t kFieldOffsets[kBlockCount] = {
      offsetof(Velmora_Data_t, indoor_bits_1),   offsetof(Velmora_Data_t, indoor_bits_2),
      offsetof(Velmora_Data_t, compressor_bits), offsetof(Velmora_Data_t, indoor_regs_1),
      offsetof(Velmora_Data_t, indoor_regs_2),   offsetof(Velmora_Data_t, indoor_regs_3),
      offsetof(Velmora_Data_t, compressor_regs), offsetof(Velmora_Data_t, outdoor_bits),
      offsetof(Velmora_Data_t, outdoor_regs),    offsetof(Velmora_Data_t, pump_bits),
      offsetof(Velmora_Data_t, pump_regs),       offsetof(Velmora_Data_t, meter_regs),
      offsetof(Velmora_Data_t, unit_regs),
  };
  constexpr int kExpected[kBlockCount] = {4, 68, 100, 200, 326, 392, 440, 516, 548, 572, 604,
                                          668, 796};
  for (int i = 0; i < kBlockCount; ++i)
    if (kFieldOffsets[i] != static_cast<std::size_t>(kExpected[i]) ||
        kBlocks[i].offset != kExpected[i])
      return false;
  return true;
}
static_assert(fields_match_blocks(), "record fields sit at their blocks' offsets");
static_assert(offsetof(Velmora_Data_t, device_id) == 0, "device identifier first");
static_assert(offsetof(Velmora_Data_t, time_stamp) == kTimeStampOffset, "time stamp offset");
static_assert(offsetof(Velmora_Data_t, time_stamp) + sizeof(RecordTime) ==
                  static_cast<std::size_t>(kRecordSize),
              "the time stamp ends the record");
static_assert(static_cast<std::size_t>(kRecordSize) == sizeof(Velmora_Data_t), "record size");

// The locating rule: first, last and neighbouring points of the blocks, and points no block reads.
static_assert(locate(BlockKind::bits, 7001) == 4 && locate(BlockKind::bits, 7003) == 6 &&
                  locate(BlockKind::bits, 7064) == 67 && locate(BlockKind::bits, 7065) == 68 &&
                  locate(BlockKind::bits, 8101) == 100 && locate(BlockKind::bits, 8200) == 199 &&
                  locate(BlockKind::bits, 8501) == 516,
              "bit offsets");
static_assert(locate(BlockKind::registers, 7001) == 200 &&
                  locate(BlockKind::registers, 7120) == 438 &&
                  locate(BlockKind::registers, 8101) == 440 &&
                  locate(BlockKind::registers, 8501) == 548 &&
                  locate(BlockKind::registers, 8864) == 794 &&
                  locate(BlockKind::registers, 3510) == 814 &&
                  locate(BlockKind::registers, 3518) == 830,
              "register offsets");
static_assert(locate(BlockKind::bits, 7097) == -1 && locate(BlockKind::registers, 3519) == -1 &&
                  locate(BlockKind::bits, 3501) == -1 &&
                  locate(BlockKind::registers, 8139) == -1 &&
                  locate(BlockKind::registers, 7000) == -1,
              "addresses no block reads");

// Little-endian word at a record offset, read byte by byte.
inline uint16_t word_at(const uint8_t* bytes, int offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace velmora
