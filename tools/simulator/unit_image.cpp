#include "tools/simulator/unit_image.h"

#include <new>

#include <modbus/modbus.h>

namespace sim {

namespace {

struct Range {
  int first;
  int last;
};

constexpr Range kBitRanges[] = {{7001, 7096}, {8101, 8200}, {8501, 8532}, {8601, 8632}};
constexpr Range kRegisterRanges[] = {{3501, 3518}, {7001, 7120}, {8101, 8138},
                                     {8501, 8512}, {8601, 8632}, {8801, 8864}};
constexpr int kFirstBit = 7001;
constexpr int kLastBit = 8632;
constexpr int kFirstRegister = 3501;
constexpr int kLastRegister = 8864;

template <size_t N>
bool within(const Range (&ranges)[N], int first, int count) {
  if (count < 1) return false;
  const long last = static_cast<long>(first) + count - 1;
  for (const Range& r : ranges)
    if (first >= r.first && last <= r.last) return true;
  return false;
}

struct Value {
  int address;
  uint16_t value;
};

// A unit running in cooling at 24.5 °C return air: temperatures and humidities in tenths,
// fan speeds in rpm, pressures in tenths of a bar, running hours.
constexpr Value kRunningRegisters[] = {
    {7001, 0x0001},  // run mode: cooling
    {7002, 285},  {7003, 182},  {7004, 195},  {7005, 245},  {7006, 480},  {7007, 12840},
    {7008, 178},  {7009, 181},  {7010, 184},  {7011, 244},  {7012, 246},  {7013, 245},
    {7014, 398},  {7015, 520},  {7016, 65},   {7020, 2140}, {7021, 3310}, {7024, 1450},
    {7025, 1450}, {7028, 85},   {7029, 12790}, {7032, 152}, {7033, 18500}, {7034, 452},
    {7035, 0},    {7036, 12785}, {7037, 396}, {7039, 1432}, {7040, 1441}, {7041, 1437},
    {7042, 1446}, {7064, 92},   {7065, 95},   {7067, 9120}, {7068, 1870}, {7069, 1650},
    {7070, 1},    {7071, 1},    {7080, 128},  {7081, 2301}, {7082, 2298}, {7083, 2305},
    {7084, 125},  {7085, 131},  {7086, 128},  {7087, 182},  {7088, 65},   {7089, 1250},
    {7090, 245},  {7091, 182},  {7099, 96},   {7100, 11020}, {7101, 412}, {7103, 5000},
    {7105, 480},  {7106, 520},  {7107, 183},  {7110, 58},
    // compressor system A
    {8101, 85},   {8102, 725},  {8103, 320},  {8104, 62},   {8105, 58},   {8107, 82},
    {8108, 1650}, {8110, 9650}, {8111, 168},  {8112, 58},   {8113, 3800}, {8116, 7200},
    {8117, 9600}, {8118, 9580}, {8120, 285},  {8121, 352},  {8122, 45},   {8135, 87},
    {8137, 300},  {8138, 65},
    // outdoor unit 1
    {8502, 780},  {8503, 312},  {8505, 182},  {8507, 24},   {8510, 620},  {8511, 775},
    {8512, 782},
    // pump cabinet 1: the refrigerant pump stands still while the compressor runs
    {8603, 81},   {8604, 83},   {8624, 310},  {8626, 3980},
    // unit parameters: set-points and alarm limits
    {3501, 245},  {3502, 182},  {3505, 480},  {3506, 320},  {3507, 150},  {3508, 800},
    {3509, 200},  {3510, 1},    {3511, 0},    {3513, 30},   {3514, 280},  {3515, 120},
    {3516, 520},  {3517, 850},  {3518, 200},
};

// Running, fan and damper on, compressor and liquid line valve on.
constexpr int kRunningBits[] = {7001, 7007, 7008, 8131, 8132, 8141, 8142};

// Energy counters in hundredths of a kWh: the total and the last 31 days.
constexpr uint32_t kTotalEnergy = 1234567;
constexpr uint32_t kDailyEnergy[31] = {
    42150, 40980, 41230, 43870, 44120, 39870, 38750, 41100, 42330, 43050, 40770,
    41890, 42600, 43310, 40020, 39550, 41470, 42860, 43990, 44410, 41230, 40360,
    39980, 42070, 43420, 41760, 40890, 42240, 43680, 44050, 41310};

}  // namespace

UnitImage::UnitImage() {
  map_ = modbus_mapping_new_start_address(kFirstBit, kLastBit - kFirstBit + 1, 0, 0,
                                          kFirstRegister, kLastRegister - kFirstRegister + 1,
                                          0, 0);
  if (map_ == nullptr) throw std::bad_alloc();
  set_running_values();
}

UnitImage::~UnitImage() { modbus_mapping_free(map_); }

bool UnitImage::serves(velmora::BlockKind kind, int first, int count) {
  return kind == velmora::BlockKind::bits ? within(kBitRanges, first, count)
                                          : within(kRegisterRanges, first, count);
}

uint8_t UnitImage::bit(int address) const {
  if (!serves(velmora::BlockKind::bits, address, 1)) return 0;
  return map_->tab_bits[address - kFirstBit];
}

uint16_t UnitImage::reg(int address) const {
  if (!serves(velmora::BlockKind::registers, address, 1)) return 0;
  return map_->tab_registers[address - kFirstRegister];
}

bool UnitImage::set_bit(int address, uint8_t value) {
  if (!serves(velmora::BlockKind::bits, address, 1)) return false;
  // libmodbus packs the table's bytes into the reply's bits by shifting each in place: a byte
  // other than 0 or 1 would spill into the neighbouring coils. Any non-zero byte means on.
  map_->tab_bits[address - kFirstBit] = value != 0 ? 1 : 0;
  return true;
}

bool UnitImage::set_reg(int address, uint16_t value) {
  if (!serves(velmora::BlockKind::registers, address, 1)) return false;
  map_->tab_registers[address - kFirstRegister] = value;
  return true;
}

void UnitImage::set_running_values() {
  for (const Value& v : kRunningRegisters) set_reg(v.address, v.value);
  for (int b : kRunningBits) set_bit(b, 1);
  set_reg(8801, static_cast<uint16_t>(kTotalEnergy >> 16));
  set_reg(8802, static_cast<uint16_t>(kTotalEnergy & 0xFFFF));
  for (int day = 0; day < 31; ++day) {
    set_reg(8803 + 2 * day, static_cast<uint16_t>(kDailyEnergy[day] >> 16));
    set_reg(8804 + 2 * day, static_cast<uint16_t>(kDailyEnergy[day] & 0xFFFF));
  }
}

void UnitImage::load_record(const uint8_t* record) {
  for (const velmora::Block& b : velmora::kBlocks) {
    for (int i = 0; i < b.count; ++i) {
      if (b.kind == velmora::BlockKind::bits)
        set_bit(b.first_address + i, record[b.offset + i]);
      else
        set_reg(b.first_address + i, velmora::word_at(record, b.offset + 2 * i));
    }
  }
}

void UnitImage::show_running(bool on) {
  set_bit(7001, on ? 1 : 0);  // the unit's on/off status
  set_bit(7007, on ? 1 : 0);  // supply fan
  set_bit(8131, on ? 1 : 0);  // compressor
  uint16_t mode = reg(7001);
  mode = static_cast<uint16_t>(on ? ((mode | 0x0001) & ~0x0040) : ((mode & ~0x0001) | 0x0040));
  set_reg(7001, mode);  // cooling while on; "panel shutdown" while off
}

void UnitImage::after_register_write(int first, int count) {
  if (first <= 3510 && 3510 < first + count) show_running(reg(3510) != 0);
}

}  // namespace sim
