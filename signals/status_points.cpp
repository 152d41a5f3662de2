/*
 * Ties each status value of the unit to its place in the record, its member of the document and
 * the code table that words it. The source helpers turn a Modbus address into a record offset
 * while compiling, so a reader such as status_text() only loads the value at that offset and looks
 * it up in the row's table; a value without a text there becomes "无效值". The table is constexpr so
 * that the assertions after it can walk its rows during the build, and the extern declaration in
 * points.h still gives it external linkage. A row that breaks a rule stops compilation.
 */
#include "signals/points.h"

namespace signals {

namespace {
// Short names keep a row on one line. The unnamed namespace confines them to this source file, so
// such a common word as top cannot clash elsewhere.
constexpr Obj top = Obj::top;
// Only for bits 8101..8200. The compressor registers 8101..8138 go to the top object although
// their keys start with the same "压机系统A状态", so the key's prefix does not tell which object a row
// needs.
constexpr Obj comp = Obj::compressor;
}  // namespace

// Running states, modes and switch positions, shown as the text of a code table. Rows are in
// rendering order: block by block in record order, then by address, then by bit.
constexpr StatusPoint kStatusPoints[kStatusPointCount] = {
    // indoor_bits_1: bits 7001..7064
    {top,  "室内机状态开/关状态",        bit(7001), CodeTable::power_state,                   "indoor.power_state",                           "On/off state"},
    {top,  "室内机状态群控主从机",       bit(7002), CodeTable::slave_master,                  "indoor.group_master_slave",                    "Group control master/slave"},
    {top,  "室内机状态告警指示灯",       bit(7003), CodeTable::off_on,                        "indoor.alarm_lamp",                            "Alarm indicator lamp"},
    {top,  "室内机状态加湿水泵",         bit(7004), CodeTable::stop_on,                       "indoor.humidifier_pump",                       "Humidifier water pump"},
    {top,  "室内机状态电加热1",          bit(7005), CodeTable::stop_on,                       "indoor.heater_1",                              "Electric heater 1"},
    {top,  "室内机状态电加热2",          bit(7006), CodeTable::stop_on,                       "indoor.heater_2",                              "Electric heater 2"},
    {top,  "室内机状态送风机控制",       bit(7007), CodeTable::stop_on,                       "indoor.supply_fan_control",                    "Supply fan control"},
    {top,  "室内机状态机组风阀运行状态", bit(7008), CodeTable::stop_on,                       "indoor.air_damper_state",                      "Unit air damper state"},
    {top,  "室内机状态远程开关",         bit(7010), CodeTable::stop_on,                       "indoor.remote_switch",                         "Remote switch"},
    {top,  "室内机状态高水位开关",       bit(7011), CodeTable::stop_on,                       "indoor.high_water_switch",                     "High water level switch"},
    {top,  "室内机状态进水电磁阀",       bit(7013), CodeTable::stop_on,                       "indoor.inlet_water_valve",                     "Inlet water solenoid valve"},
    {top,  "室内机状态冷凝水水泵",       bit(7014), CodeTable::stop_on,                       "indoor.condensate_pump",                       "Condensate water pump"},
    {top,  "室内机状态加载模式",         bit(7015), CodeTable::off_on,                        "indoor.loading_mode",                          "Loading mode"},
    {top,  "室内机状态减载模式",         bit(7016), CodeTable::off_on,                        "indoor.unloading_mode",                        "Unloading mode"},
    // indoor_bits_2: bits 7065..7096
    {top,  "室内机状态除湿低温限制状态", bit(7067), CodeTable::off_on,                        "indoor.dehumidify_low_temp_limit",             "Dehumidifying low temperature limit"},
    {top,  "室内机状态功率突增调节模式", bit(7089), CodeTable::off_on,                        "indoor.power_surge_mode",                      "Power surge regulation mode"},
    {top,  "室内机状态送风高温调节模式", bit(7090), CodeTable::off_on,                        "indoor.supply_high_temp_mode",                 "Supply air high temperature regulation mode"},
    {top,  "室内机状态快启模式状态",     bit(7091), CodeTable::off_on,                        "indoor.quick_start_mode",                      "Quick start mode"},
    // compressor_bits: bits 8101..8200
    {comp, "压机系统A状态电加热带状态",   bit(8130), CodeTable::off_on,                       "compressor.heater_belt",                       "Crankcase heater belt"},
    {comp, "压机系统A状态压缩机控制",     bit(8131), CodeTable::off_on,                       "compressor.compressor_control",                "Compressor control"},
    {comp, "压机系统A状态液管电磁阀",     bit(8132), CodeTable::off_on,                       "compressor.liquid_line_valve",                 "Liquid line solenoid valve"},
    {comp, "压机系统A状态高压开关状态",   bit(8141), CodeTable::open_closed,                  "compressor.high_pressure_switch",              "High pressure switch"},
    {comp, "压机系统A状态低压开关状态",   bit(8142), CodeTable::open_closed,                  "compressor.low_pressure_switch",               "Low pressure switch"},
    {comp, "压机系统A状态室外机防冻保护", bit(8143), CodeTable::off_on,                       "compressor.outdoor_antifreeze",                "Outdoor unit anti-freeze protection"},
    // indoor_regs_1: registers 7001..7063
    // The unit packs its system run mode into register 7001, one flag per bit from bit 0, the
    // same way it packs the fan flags of register 7038.
    {top,  "室内机状态系统运行模式-制冷",       reg_bit(7001, 0), CodeTable::no_yes,          "indoor.run_mode_cooling",                      "Run mode: cooling"},
    {top,  "室内机状态系统运行模式-制热",       reg_bit(7001, 1), CodeTable::no_yes,          "indoor.run_mode_heating",                      "Run mode: heating"},
    {top,  "室内机状态系统运行模式-加湿",       reg_bit(7001, 2), CodeTable::no_yes,          "indoor.run_mode_humidifying",                  "Run mode: humidifying"},
    {top,  "室内机状态系统运行模式-除湿",       reg_bit(7001, 3), CodeTable::no_yes,          "indoor.run_mode_dehumidifying",                "Run mode: dehumidifying"},
    {top,  "室内机状态系统运行模式-通风",       reg_bit(7001, 4), CodeTable::no_yes,          "indoor.run_mode_ventilating",                  "Run mode: ventilating"},
    {top,  "室内机状态系统运行模式-故障停机",   reg_bit(7001, 5), CodeTable::fault_stop,      "indoor.run_mode_fault_stop",                   "Run mode: stopped by fault"},
    {top,  "室内机状态系统运行模式-手动关机",   reg_bit(7001, 6), CodeTable::shutdown_source, "indoor.run_mode_manual_stop",                  "Run mode: switched off by hand"},
    {top,  "室内机状态系统运行模式-群控备机",   reg_bit(7001, 7), CodeTable::no_yes,          "indoor.run_mode_group_standby",                "Run mode: group standby"},
    {top,  "室内机状态系统运行模式-断网",       reg_bit(7001, 8), CodeTable::no_yes,          "indoor.run_mode_network_lost",                 "Run mode: network lost"},
    {top,  "室内机状态系统运行模式-干接点关机", reg_bit(7001, 9), CodeTable::no_yes,          "indoor.run_mode_dry_contact_stop",             "Run mode: switched off by dry contact"},
    {top,  "室内机状态机组目标子模式",          reg(7035),        CodeTable::sub_mode,        "indoor.target_sub_mode",                       "Unit target sub-mode"},
    {top,  "室内机状态送风机1通讯故障",         reg_bit(7038, 0), CodeTable::normal_fault,    "indoor.supply_fan_1_comm_fault",               "Supply fan 1 communication fault"},
    {top,  "室内机状态低载制冷/除湿模式",       reg(7063),        CodeTable::off_on,          "indoor.low_load_mode",                         "Low-load cooling/dehumidifying mode"},
    // indoor_regs_2: registers 7064..7096
    {top,  "室内机状态防凝露运行模式", reg(7066), CodeTable::off_on,                          "indoor.anti_condensation_mode",                "Anti-condensation mode"},
    {top,  "室内机状态A路供电状态",    reg(7070), CodeTable::breaker_state,                   "indoor.supply_a_breaker",                      "Power supply A breaker"},
    {top,  "室内机状态B路供电状态",    reg(7071), CodeTable::breaker_state,                   "indoor.supply_b_breaker",                      "Power supply B breaker"},
    // indoor_regs_3: registers 7097..7120
    {top,  "室内机状态ATS工作模式", reg(7104), CodeTable::ats_mode,                           "indoor.ats_mode",                              "ATS working mode"},
    // compressor_regs: registers 8101..8138
    {top,  "压机系统A状态系统运行子模式",   reg(8123), CodeTable::sub_mode,                   "compressor.sub_mode",                          "System running sub-mode"},
    {top,  "压机系统A状态EEV-MOP保护调节",  reg(8125), CodeTable::off_on,                     "compressor.eev_mop_protection",                "EEV MOP protection"},
    {top,  "压机系统A状态压机回油保护调节", reg(8126), CodeTable::off_on,                     "compressor.oil_return_protection",             "Compressor oil return protection"},
    {top,  "压机系统A状态排气高压保护调节", reg(8127), CodeTable::off_limit_reduce,           "compressor.discharge_high_pressure_protection","Discharge high pressure protection"},
    {top,  "压机系统A状态高低压比保护调节", reg(8128), CodeTable::off_limit_raise,            "compressor.pressure_ratio_protection",         "High/low pressure ratio protection"},
    {top,  "压机系统A状态排气高温保护调节", reg(8129), CodeTable::off_limit_reduce,           "compressor.discharge_high_temp_protection",    "Discharge high temperature protection"},
    {top,  "压机系统A状态IPM过温保护调节",  reg(8130), CodeTable::off_limit_reduce,           "compressor.ipm_over_temp_protection",          "IPM over-temperature protection"},
    {top,  "压机系统A状态电流过大保护调节", reg(8131), CodeTable::off_limit_reduce,           "compressor.over_current_protection",           "Over-current protection"},
    {top,  "压机系统A状态吸气低压保护调节", reg(8132), CodeTable::off_limit_reduce,           "compressor.suction_low_pressure_protection",   "Suction low pressure protection"},
    {top,  "压机系统A状态压机驱动保护调节", reg(8133), CodeTable::off_on,                     "compressor.drive_protection",                  "Compressor drive protection"},
    {top,  "压机系统A状态氟泵低压保护调节", reg(8134), CodeTable::normal_limit_raise,         "compressor.pump_low_pressure_protection",      "Refrigerant pump low pressure protection"},
    // outdoor_bits: bits 8501..8532
    {top,  "室外机1系统A状态室外喷淋水泵状态", bit(8522), CodeTable::off_on,                  "outdoor.spray_pump",                           "Outdoor spray water pump"},
    {top,  "室外机1系统A状态喷淋进水阀状态",   bit(8523), CodeTable::off_on,                  "outdoor.spray_inlet_valve",                    "Spray water inlet valve"},
    // pump_regs: registers 8601..8632
    {top,  "泵柜1系统A状态氟泵过流保护调节", reg(8617), CodeTable::normal_limit_reduce,       "pump.over_current_protection",                 "Refrigerant pump over-current protection"},
    {top,  "泵柜1系统A状态氟泵高扬程调节",   reg(8619), CodeTable::off_limit_reduce,          "pump.high_head_protection",                    "Refrigerant pump high head protection"},
    // unit_regs: registers 3501..3518
    {top,  "开/关机",  reg(3510), CodeTable::power_state,                                     "unit.power_command",                           "Unit on/off"},
    {top,  "一键快启", reg(3511), CodeTable::off_quickstart,                                  "unit.quick_start",                             "One-touch quick start"},
};

namespace {

// Holds the rules that apply to status rows alone. The checks in points.h are shared by the point
// tables and accept a register pair, which an energy counter needs but a status text cannot use.
// Being constexpr, it runs only in the assertion below and costs nothing at run time.
constexpr bool sources_fit_status() {
  for (const StatusPoint& p : kStatusPoints) {
    // source_value() reads just the high register of a pair. A counter of 70000 is stored as high
    // 1 and low 4464, so a status row on it would show the text for 1 and ignore the low half.
    if (p.source.kind == SourceKind::reg_pair) return false;
    // A register has 16 bits, numbered 0 to 15. With bit 15 the word 0x8000 shifts down to 1; with
    // bit 16 the result would be 0 whatever the unit sends, and the row would show one text for
    // ever.
    if (p.source.kind == SourceKind::reg_bit && p.source.bit > 15) return false;
    // status_text() indexes kCodeTables with this value and does no bounds check of its own. The
    // 17 enumerators run from 0 to 16, so a row that uses an eighteenth fails here until
    // kCodeTableCount is raised along with it.
    if (static_cast<int>(p.table) >= kCodeTableCount) return false;
  }
  return true;
}

// Too many rows are already a compile error, but too few are not: the language fills the rest with
// zeroed rows whose key is null. Adding or removing a row therefore means changing
// kStatusPointCount, now 58, in the same edit.
static_assert(all_rows_filled(kStatusPoints), "fewer status rows than kStatusPointCount");
// An id needs exactly one dot with a non-empty part on each side: "indoor.ats_mode" passes,
// "indoor." and "Indoor.ats" do not. Rows are looked at one by one, so keeping a new id different
// from the others is up to whoever adds it.
static_assert(all_rows_in_english(kStatusPoints), "status row without an ASCII id or English label");
// Readers use the offset as an index into the record without testing it. An address that no block
// polls, such as bit 7097 or register 3519, gets offset -1 and is stopped here instead of reading
// before the record.
static_assert(all_sources_located(kStatusPoints), "a status source lies outside the record");
static_assert(sources_fit_status(), "a status source must be a bit, register or register bit");
// Order goes by record offset, not by address: bit 8130 at offset 129 precedes register 7001 at
// 200, and register 3510 at 814 comes near the end. Flags of one register share an offset and are
// ordered by bit number. The comparison is strict, so listing the same source twice fails as well.
static_assert(in_rendering_order(kStatusPoints), "status rows out of rendering order");
// Works in both directions: bit 8130 lies in the compressor bit block and must use comp, while
// register 8123 lies in another block and must use top.
static_assert(objects_follow_blocks(kStatusPoints), "status row in the wrong object");

}  // namespace

}  // namespace signals
