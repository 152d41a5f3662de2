/*
 * Builds the constant table that ties registers and bits of the unit's record to named readings,
 * and checks it while compiling. A row is filled by position: object, Chinese key, source,
 * rendering, divisor, ASCII id, English label and unit. The constexpr helpers after the table walk
 * the finished array, and static_asserts test their results together with those of helpers from
 * the header, so a bad row stops the build and the checks cost nothing at run time. The table must
 * stay above the asserts, because constant evaluation needs its initialiser first.
 */
#include "signals/points.h"

namespace signals {

namespace {
// The short names keep one table row on one line, and the unnamed namespace confines such common
// words to this source file. Every register row uses top, even where its id begins with
// "compressor.", "outdoor." or "pump.". The id prefix therefore does not tell which object a row
// belongs to: register 8101 has the id compressor.suction_temp_1 but sits at top level. Do not
// switch such rows to comp to match their ids.
constexpr Obj top = Obj::top;
// One row uses this, the bit 8136 that opens the table. Its key is the same as that of register
// 8109, so the object is what separates the two: moving the bit row to top would leave two rows
// with one key in one object.
constexpr Obj comp = Obj::compressor;
// For a single register divided by the row's divisor. A raw 235 in register 7003 with divisor 10
// reads as 23.5 degC, and a raw 5000 in register 7103 with divisor 100 reads as 50 Hz. The unit
// does not settle the divisor, so take it from the register and not from a similar row: register
// 7014 holds whole volts with divisor 1 while 7081 holds tenths of a volt with divisor 10, and
// register 8105 holds whole hertz while 7103 holds hundredths.
constexpr Rendering scaled = Rendering::scaled;
// For a pair of registers joined into one number as high * 65536 + low. With 1 in register 8801
// and 34464 in 8802 the count is 65536 + 34464 = 100000 hundredths, which is 1000 kWh. The largest
// positive count, 2147483647, stands for 21474836.47 kWh. A row names just the high register, and
// the starts run from 8801 to 8863 in steps of two, so that no register belongs to two counters.
constexpr Rendering counter = Rendering::counter;
// For a source that is one bit and not a register. Bits and registers are numbered separately:
// bit(8136) is this reserved flag, while reg(8136) further down is the subcooling before the pump.
// The number alone does not identify a source, so the choice of bit, reg or reg_pair in the row
// matters as much as the address.
constexpr Rendering reserved_bit = Rendering::reserved_bit;
}  // namespace

// Measured values, running times, energy counters and the unit's set-points and limits, shown as
// numbers. Divisor 1 shows the register unscaled. An energy counter is a signed 32-bit count of
// hundredths in a register pair, high register first; its rendering divides by 100 itself, so its
// divisor field stays 1. The key "压机系统A状态预留" appears twice: register 8109 at top level and
// the reserved bit 8136 inside the compressor object. Rows are in rendering order.
constexpr AnaloguePoint kAnaloguePoints[kAnaloguePointCount] = {
    // compressor_bits: bits 8101..8200
    {comp, "压机系统A状态预留", bit(8136), reserved_bit, 1,             "compressor.reserved_bit_8136",             "Reserved (bit 8136)",                      ""},
    // indoor_regs_1: registers 7001..7063
    {top,  "室内机状态室外环境平均温度",     reg(7002), scaled,  10,    "indoor.outdoor_ambient_temp_avg",          "Outdoor ambient temperature, average",     "degC"},
    {top,  "室内机状态送风平均温度",         reg(7003), scaled,  10,    "indoor.supply_air_temp_avg",               "Supply air temperature, average",          "degC"},
    {top,  "室内机状态氟泵进入温度",         reg(7004), scaled,  10,    "indoor.refrigerant_pump_entry_temp",       "Refrigerant pump entry temperature",       "degC"},
    {top,  "室内机状态回风平均温度",         reg(7005), scaled,  10,    "indoor.return_air_temp_avg",               "Return air temperature, average",          "degC"},
    {top,  "室内机状态机组回风1湿度",        reg(7006), scaled,  10,    "indoor.return_air_humidity_1",             "Return air humidity 1",                    "%RH"},
    {top,  "室内机状态机组累计运行时间",     reg(7007), scaled,   1,    "indoor.unit_run_hours",                    "Unit running time, total",                 "h"},
    {top,  "室内机状态机组送风温度1",        reg(7008), scaled,  10,    "indoor.supply_air_temp_1",                 "Supply air temperature 1",                 "degC"},
    {top,  "室内机状态机组送风温度2",        reg(7009), scaled,  10,    "indoor.supply_air_temp_2",                 "Supply air temperature 2",                 "degC"},
    {top,  "室内机状态机组送风温度3",        reg(7010), scaled,  10,    "indoor.supply_air_temp_3",                 "Supply air temperature 3",                 "degC"},
    {top,  "室内机状态机组回风温度1",        reg(7011), scaled,  10,    "indoor.return_air_temp_1",                 "Return air temperature 1",                 "degC"},
    {top,  "室内机状态机组回风温度2",        reg(7012), scaled,  10,    "indoor.return_air_temp_2",                 "Return air temperature 2",                 "degC"},
    {top,  "室内机状态机组回风温度3",        reg(7013), scaled,  10,    "indoor.return_air_temp_3",                 "Return air temperature 3",                 "degC"},
    {top,  "室内机状态A路电源电压",          reg(7014), scaled,   1,    "indoor.supply_a_voltage",                  "Power supply A voltage",                   "V"},
    {top,  "室内机状态机组送风1湿度",        reg(7015), scaled,  10,    "indoor.supply_air_humidity_1",             "Supply air humidity 1",                    "%RH"},
    {top,  "室内机状态室内制冷需求",         reg(7016), scaled,   1,    "indoor.cooling_demand",                    "Indoor cooling demand",                    "%"},
    {top,  "室内机状态室内加热需求",         reg(7017), scaled,   1,    "indoor.heating_demand",                    "Indoor heating demand",                    "%"},
    {top,  "室内机状态室内加湿需求",         reg(7018), scaled,   1,    "indoor.humidifying_demand",                "Indoor humidifying demand",                "%"},
    {top,  "室内机状态室内除湿需求",         reg(7019), scaled,   1,    "indoor.dehumidifying_demand",              "Indoor dehumidifying demand",              "%"},
    {top,  "室内机状态加湿器累计运行时间",   reg(7020), scaled,   1,    "indoor.humidifier_run_hours",              "Humidifier running time, total",           "h"},
    {top,  "室内机状态过滤网累计运行时间",   reg(7021), scaled,   1,    "indoor.filter_run_hours",                  "Filter running time, total",               "h"},
    {top,  "室内机状态送风机1目标转速",      reg(7024), scaled,   1,    "indoor.supply_fan_1_target_speed",         "Supply fan 1 target speed",                "rpm"},
    {top,  "室内机状态送风机2目标转速",      reg(7025), scaled,   1,    "indoor.supply_fan_2_target_speed",         "Supply fan 2 target speed",                "rpm"},
    {top,  "室内机状态过滤网压差值",         reg(7028), scaled,  10,    "indoor.filter_pressure_drop",              "Filter differential pressure",             "Pa"},
    {top,  "室内机状态送风机1累计运行时间",  reg(7029), scaled,   1,    "indoor.supply_fan_1_run_hours",            "Supply fan 1 running time, total",         "h"},
    {top,  "室内机状态1#电加热累计运行时间", reg(7030), scaled,   1,    "indoor.heater_1_run_hours",                "Electric heater 1 running time, total",    "h"},
    {top,  "室内机状态2#电加热累计运行时间", reg(7031), scaled,   1,    "indoor.heater_2_run_hours",                "Electric heater 2 running time, total",    "h"},
    {top,  "室内机状态送回风压差值",         reg(7032), scaled,  10,    "indoor.supply_return_pressure_diff",       "Supply/return air differential pressure",  "Pa"},
    {top,  "室内机状态机组送风量",           reg(7033), scaled,   1,    "indoor.supply_airflow",                    "Unit supply airflow",                      "m3/h"},
    {top,  "室内机状态机组制冷量",           reg(7034), scaled,  10,    "indoor.cooling_capacity",                  "Unit cooling capacity",                    "kW"},
    {top,  "室内机状态送风机2累计运行时间",  reg(7036), scaled,   1,    "indoor.supply_fan_2_run_hours",            "Supply fan 2 running time, total",         "h"},
    {top,  "室内机状态B路电源电压",          reg(7037), scaled,   1,    "indoor.supply_b_voltage",                  "Power supply B voltage",                   "V"},
    {top,  "室内机状态送风机1运行转速",      reg(7039), scaled,   1,    "indoor.supply_fan_1_speed",                "Supply fan 1 running speed",               "rpm"},
    {top,  "室内机状态送风机2运行转速",      reg(7040), scaled,   1,    "indoor.supply_fan_2_speed",                "Supply fan 2 running speed",               "rpm"},
    {top,  "室内机状态送风机3运行转速",      reg(7041), scaled,   1,    "indoor.supply_fan_3_speed",                "Supply fan 3 running speed",               "rpm"},
    {top,  "室内机状态送风机4运行转速",      reg(7042), scaled,   1,    "indoor.supply_fan_4_speed",                "Supply fan 4 running speed",               "rpm"},
    {top,  "室内机状态送风机5运行转速",      reg(7043), scaled,   1,    "indoor.supply_fan_5_speed",                "Supply fan 5 running speed",               "rpm"},
    {top,  "室内机状态送风机6运行转速",      reg(7044), scaled,   1,    "indoor.supply_fan_6_speed",                "Supply fan 6 running speed",               "rpm"},
    {top,  "室内机状态送风机7运行转速",      reg(7045), scaled,   1,    "indoor.supply_fan_7_speed",                "Supply fan 7 running speed",               "rpm"},
    {top,  "室内机状态送风机8运行转速",      reg(7046), scaled,   1,    "indoor.supply_fan_8_speed",                "Supply fan 8 running speed",               "rpm"},
    {top,  "室内机状态远程送回风温度1",      reg(7048), scaled,  10,    "indoor.remote_air_temp_1",                 "Remote supply/return air temperature 1",   "degC"},
    {top,  "室内机状态远程送回风温度2",      reg(7049), scaled,  10,    "indoor.remote_air_temp_2",                 "Remote supply/return air temperature 2",   "degC"},
    {top,  "室内机状态远程送回风温度3",      reg(7050), scaled,  10,    "indoor.remote_air_temp_3",                 "Remote supply/return air temperature 3",   "degC"},
    {top,  "室内机状态远程送回风温度4",      reg(7051), scaled,  10,    "indoor.remote_air_temp_4",                 "Remote supply/return air temperature 4",   "degC"},
    {top,  "室内机状态远程送回风温度5",      reg(7052), scaled,  10,    "indoor.remote_air_temp_5",                 "Remote supply/return air temperature 5",   "degC"},
    {top,  "室内机状态远程送回风温度6",      reg(7053), scaled,  10,    "indoor.remote_air_temp_6",                 "Remote supply/return air temperature 6",   "degC"},
    {top,  "室内机状态送风机9运行转速",      reg(7054), scaled,   1,    "indoor.supply_fan_9_speed",                "Supply fan 9 running speed",               "rpm"},
    {top,  "室内机状态送风机10运行转速",     reg(7055), scaled,   1,    "indoor.supply_fan_10_speed",               "Supply fan 10 running speed",              "rpm"},
    {top,  "室内机状态送风机11运行转速",     reg(7056), scaled,   1,    "indoor.supply_fan_11_speed",               "Supply fan 11 running speed",              "rpm"},
    {top,  "室内机状态送风机12运行转速",     reg(7057), scaled,   1,    "indoor.supply_fan_12_speed",               "Supply fan 12 running speed",              "rpm"},
    {top,  "室内机状态送风机13运行转速",     reg(7058), scaled,   1,    "indoor.supply_fan_13_speed",               "Supply fan 13 running speed",              "rpm"},
    {top,  "室内机状态送风机14运行转速",     reg(7059), scaled,   1,    "indoor.supply_fan_14_speed",               "Supply fan 14 running speed",              "rpm"},
    {top,  "室内机状态送风机15运行转速",     reg(7060), scaled,   1,    "indoor.supply_fan_15_speed",               "Supply fan 15 running speed",              "rpm"},
    {top,  "室内机状态送风机16运行转速",     reg(7061), scaled,   1,    "indoor.supply_fan_16_speed",               "Supply fan 16 running speed",              "rpm"},
    // indoor_regs_2: registers 7064..7096
    {top,  "室内机状态室内空气含湿量",     reg(7064), scaled,  10,      "indoor.indoor_moisture_content",           "Indoor air moisture content",              "g/kg"},
    {top,  "室内机状态目标空气含湿量",     reg(7065), scaled,  10,      "indoor.target_moisture_content",           "Target air moisture content",              "g/kg"},
    {top,  "室内机状态压机子模式运行时间", reg(7067), scaled,   1,      "indoor.compressor_submode_run_hours",      "Compressor sub-mode running time",         "h"},
    {top,  "室内机状态混合子模式运行时间", reg(7068), scaled,   1,      "indoor.mixed_submode_run_hours",           "Mixed sub-mode running time",              "h"},
    {top,  "室内机状态氟泵子模式运行时间", reg(7069), scaled,   1,      "indoor.pump_submode_run_hours",            "Refrigerant pump sub-mode running time",   "h"},
    {top,  "室内机状态远程送回风湿度1",    reg(7072), scaled,  10,      "indoor.remote_air_humidity_1",             "Remote supply/return air humidity 1",      "%RH"},
    {top,  "室内机状态远程送回风湿度2",    reg(7073), scaled,  10,      "indoor.remote_air_humidity_2",             "Remote supply/return air humidity 2",      "%RH"},
    {top,  "室内机状态远程送回风湿度3",    reg(7074), scaled,  10,      "indoor.remote_air_humidity_3",             "Remote supply/return air humidity 3",      "%RH"},
    {top,  "室内机状态远程送回风湿度4",    reg(7075), scaled,  10,      "indoor.remote_air_humidity_4",             "Remote supply/return air humidity 4",      "%RH"},
    {top,  "室内机状态远程送回风湿度5",    reg(7076), scaled,  10,      "indoor.remote_air_humidity_5",             "Remote supply/return air humidity 5",      "%RH"},
    {top,  "室内机状态远程送回风湿度6",    reg(7077), scaled,  10,      "indoor.remote_air_humidity_6",             "Remote supply/return air humidity 6",      "%RH"},
    {top,  "室内机状态室内回风露点",       reg(7080), scaled,  10,      "indoor.return_air_dew_point",              "Indoor return air dew point",              "degC"},
    {top,  "室内机状态A相电压",            reg(7081), scaled,  10,      "indoor.phase_a_voltage",                   "Phase A voltage",                          "V"},
    {top,  "室内机状态B相电压",            reg(7082), scaled,  10,      "indoor.phase_b_voltage",                   "Phase B voltage",                          "V"},
    {top,  "室内机状态C相电压",            reg(7083), scaled,  10,      "indoor.phase_c_voltage",                   "Phase C voltage",                          "V"},
    {top,  "室内机状态A相电流",            reg(7084), scaled,  10,      "indoor.phase_a_current",                   "Phase A current",                          "A"},
    {top,  "室内机状态B相电流",            reg(7085), scaled,  10,      "indoor.phase_b_current",                   "Phase B current",                          "A"},
    {top,  "室内机状态C相电流",            reg(7086), scaled,  10,      "indoor.phase_c_current",                   "Phase C current",                          "A"},
    {top,  "室内机状态整机消耗功率",       reg(7087), scaled,  10,      "indoor.unit_power",                        "Unit power consumption",                   "kW"},
    {top,  "室内机状态制冷输出比",         reg(7088), scaled,   1,      "indoor.cooling_output_ratio",              "Cooling output ratio",                     "%"},
    {top,  "室内机状态送风机功率",         reg(7089), scaled,   1,      "indoor.supply_fan_power",                  "Supply fan power",                         "W"},
    {top,  "室内机状态回风温度显示值",     reg(7090), scaled,  10,      "indoor.return_air_temp_display",           "Return air temperature, displayed",        "degC"},
    {top,  "室内机状态送风温度显示值",     reg(7091), scaled,  10,      "indoor.supply_air_temp_display",           "Supply air temperature, displayed",        "degC"},
    {top,  "室内机状态氟泵目标扬程",       reg(7093), scaled,  10,      "indoor.refrigerant_pump_target_head",      "Refrigerant pump target head",             "bar"},
    {top,  "室内机状态低载目标低压压力",   reg(7094), scaled,  10,      "indoor.low_load_target_suction_pressure",  "Low-load target low-side pressure",        "bar"},
    {top,  "室内机状态低载目标压力偏差",   reg(7095), scaled,  10,      "indoor.low_load_target_pressure_offset",   "Low-load target pressure deviation",       "bar"},
    {top,  "室内机状态低载目标吸气过热度", reg(7096), scaled,  10,      "indoor.low_load_target_suction_superheat", "Low-load target suction superheat",        "K"},
    // indoor_regs_3: registers 7097..7120
    {top,  "室内机状态机组回风湿度2",         reg(7097), scaled,  10,   "indoor.return_air_humidity_2",             "Return air humidity 2",                    "%RH"},
    {top,  "室内机状态机组送风湿度2",         reg(7098), scaled,  10,   "indoor.supply_air_humidity_2",             "Supply air humidity 2",                    "%RH"},
    {top,  "室内机状态总功率因数",            reg(7099), scaled, 100,   "indoor.power_factor",                      "Total power factor",                       ""},
    {top,  "室内机状态制冷/除湿累计运行时间", reg(7100), scaled,   1,   "indoor.cooling_dehumidifying_run_hours",   "Cooling/dehumidifying running time, total","h"},
    {top,  "室内机状态本次轮值累计运行时间",  reg(7101), scaled,   1,   "indoor.rotation_run_hours",                "Running time in this rotation",            "h"},
    {top,  "室内机状态本次轮值累计停机时间",  reg(7102), scaled,   1,   "indoor.rotation_stop_hours",               "Stopped time in this rotation",            "h"},
    {top,  "室内机状态供电电源频率",          reg(7103), scaled, 100,   "indoor.supply_frequency",                  "Power supply frequency",                   "Hz"},
    {top,  "室内机状态回风平均湿度",          reg(7105), scaled,  10,   "indoor.return_air_humidity_avg",           "Return air humidity, average",             "%RH"},
    {top,  "室内机状态送风平均湿度",          reg(7106), scaled,  10,   "indoor.supply_air_humidity_avg",           "Supply air humidity, average",             "%RH"},
    {top,  "室内机状态机组送风温度4",         reg(7107), scaled,  10,   "indoor.supply_air_temp_4",                 "Supply air temperature 4",                 "degC"},
    {top,  "室内机状态送风机电流",            reg(7110), scaled,  10,   "indoor.supply_fan_current",                "Supply fan current",                       "A"},
    {top,  "室内机状态送风机17运行转速",      reg(7113), scaled,   1,   "indoor.supply_fan_17_speed",               "Supply fan 17 running speed",              "rpm"},
    {top,  "室内机状态送风机18运行转速",      reg(7114), scaled,   1,   "indoor.supply_fan_18_speed",               "Supply fan 18 running speed",              "rpm"},
    {top,  "室内机状态送风机19运行转速",      reg(7115), scaled,   1,   "indoor.supply_fan_19_speed",               "Supply fan 19 running speed",              "rpm"},
    {top,  "室内机状态送风机20运行转速",      reg(7116), scaled,   1,   "indoor.supply_fan_20_speed",               "Supply fan 20 running speed",              "rpm"},
    {top,  "室内机状态送风机21运行转速",      reg(7117), scaled,   1,   "indoor.supply_fan_21_speed",               "Supply fan 21 running speed",              "rpm"},
    {top,  "室内机状态送风机22运行转速",      reg(7118), scaled,   1,   "indoor.supply_fan_22_speed",               "Supply fan 22 running speed",              "rpm"},
    {top,  "室内机状态送风机23运行转速",      reg(7119), scaled,   1,   "indoor.supply_fan_23_speed",               "Supply fan 23 running speed",              "rpm"},
    {top,  "室内机状态送风机24运行转速",      reg(7120), scaled,   1,   "indoor.supply_fan_24_speed",               "Supply fan 24 running speed",              "rpm"},
    // compressor_regs: registers 8101..8138
    {top,  "压机系统A状态吸气温度值1",         reg(8101), scaled,  10,  "compressor.suction_temp_1",                "Suction temperature 1",                    "degC"},
    {top,  "压机系统A状态排气温度值",          reg(8102), scaled,  10,  "compressor.discharge_temp",                "Discharge temperature",                    "degC"},
    {top,  "压机系统A状态EEV1开度",            reg(8103), scaled,   1,  "compressor.eev_1_opening",                 "EEV 1 opening",                            "steps"},
    {top,  "压机系统A状态吸气过热度1",         reg(8104), scaled,  10,  "compressor.suction_superheat_1",           "Suction superheat 1",                      "K"},
    {top,  "压机系统A状态压缩机运行频率",      reg(8105), scaled,   1,  "compressor.compressor_frequency",          "Compressor running frequency",             "Hz"},
    {top,  "压机系统A状态吸气压力值",          reg(8107), scaled,  10,  "compressor.suction_pressure",              "Suction pressure",                         "bar"},
    {top,  "压机系统A状态氟泵累计运行时间",    reg(8108), scaled,   1,  "compressor.refrigerant_pump_run_hours",    "Refrigerant pump running time, total",     "h"},
    {top,  "压机系统A状态预留",                reg(8109), scaled,   1,  "compressor.reserved_8109",                 "Reserved (register 8109)",                 ""},
    {top,  "压机系统A状态压机累计运行时间",    reg(8110), scaled,   1,  "compressor.compressor_run_hours",          "Compressor running time, total",           "h"},
    {top,  "压机系统A状态压缩机运行电流值",    reg(8111), scaled,  10,  "compressor.compressor_current",            "Compressor running current",               "A"},
    {top,  "压机系统A状态压缩机目标频率",      reg(8112), scaled,   1,  "compressor.compressor_target_frequency",   "Compressor target frequency",              "Hz"},
    {top,  "压机系统A状态变频器输出电压",      reg(8113), scaled,  10,  "compressor.inverter_output_voltage",       "Inverter output voltage",                  "V"},
    {top,  "压机系统A状态2245",                reg(8114), scaled,  10,  "compressor.register_8114",                 "Register 8114 (unnamed, 2245)",            ""},
    {top,  "压机系统A状态压缩机功率",          reg(8116), scaled,   1,  "compressor.compressor_power",              "Compressor power",                         "W"},
    {top,  "压机系统A状态外风机1累计运行时间", reg(8117), scaled,   1,  "compressor.outdoor_fan_1_run_hours",       "Outdoor fan 1 running time, total",        "h"},
    {top,  "压机系统A状态外风机2累计运行时间", reg(8118), scaled,   1,  "compressor.outdoor_fan_2_run_hours",       "Outdoor fan 2 running time, total",        "h"},
    {top,  "压机系统A状态排气过热度",          reg(8120), scaled,  10,  "compressor.discharge_superheat",           "Discharge superheat",                      "K"},
    {top,  "压机系统A状态液管温度值",          reg(8121), scaled,  10,  "compressor.liquid_line_temp",              "Liquid line temperature",                  "degC"},
    {top,  "压机系统A状态阀前过冷度",          reg(8122), scaled,  10,  "compressor.subcooling_before_valve",       "Subcooling before the expansion valve",    "K"},
    {top,  "压机系统A状态吸气温度值2",         reg(8135), scaled,  10,  "compressor.suction_temp_2",                "Suction temperature 2",                    "degC"},
    {top,  "压机系统A状态泵前过冷度",          reg(8136), scaled,  10,  "compressor.subcooling_before_pump",        "Subcooling before the refrigerant pump",   "K"},
    {top,  "压机系统A状态EEV2开度",            reg(8137), scaled,   1,  "compressor.eev_2_opening",                 "EEV 2 opening",                            "steps"},
    {top,  "压机系统A状态吸气过热度2",         reg(8138), scaled,  10,  "compressor.suction_superheat_2",           "Suction superheat 2",                      "K"},
    // outdoor_regs: registers 8501..8512
    {top,  "室外机1系统A状态外风机目标转速",   reg(8502), scaled,   1,  "outdoor.fan_target_speed",                 "Outdoor fan target speed",                 "rpm"},
    {top,  "室外机1系统A状态室外环境温度",     reg(8503), scaled,  10,  "outdoor.ambient_temp",                     "Outdoor ambient temperature",              "degC"},
    {top,  "室外机1系统A状态冷凝压力值",       reg(8505), scaled,  10,  "outdoor.condensing_pressure",              "Condensing pressure",                      "bar"},
    {top,  "室外机1系统A状态室外风机电流",     reg(8507), scaled,  10,  "outdoor.fan_current",                      "Outdoor fan current",                      "A"},
    {top,  "室外机1系统A状态喷淋水泵进口压力", reg(8508), scaled,  10,  "outdoor.spray_pump_inlet_pressure",        "Spray water pump inlet pressure",          "bar"},
    {top,  "室外机1系统A状态喷淋水泵出口压力", reg(8509), scaled,  10,  "outdoor.spray_pump_outlet_pressure",       "Spray water pump outlet pressure",         "bar"},
    {top,  "室外机1系统A状态室外风机功率",     reg(8510), scaled,   1,  "outdoor.fan_power",                        "Outdoor fan power",                        "W"},
    {top,  "室外机1系统A状态外风机1运行转速",  reg(8511), scaled,   1,  "outdoor.fan_1_speed",                      "Outdoor fan 1 running speed",              "rpm"},
    {top,  "室外机1系统A状态外风机2运行转速",  reg(8512), scaled,   1,  "outdoor.fan_2_speed",                      "Outdoor fan 2 running speed",              "rpm"},
    // pump_regs: registers 8601..8632
    {top,  "泵柜1系统A状态氟泵进口压力值", reg(8603), scaled,  10,      "pump.inlet_pressure",                      "Refrigerant pump inlet pressure",          "bar"},
    {top,  "泵柜1系统A状态氟泵出口压力值", reg(8604), scaled,  10,      "pump.outlet_pressure",                     "Refrigerant pump outlet pressure",         "bar"},
    {top,  "泵柜1系统A状态氟泵目标转速",   reg(8605), scaled,   1,      "pump.target_speed",                        "Refrigerant pump target speed",            "rpm"},
    {top,  "泵柜1系统A状态氟泵运行扬程",   reg(8613), scaled,  10,      "pump.head",                                "Refrigerant pump running head",            "bar"},
    {top,  "泵柜1系统A状态氟泵电流",       reg(8618), scaled,  10,      "pump.current",                             "Refrigerant pump current",                 "A"},
    {top,  "泵柜1系统A状态氟泵运行转速",   reg(8620), scaled,   1,      "pump.speed",                               "Refrigerant pump running speed",           "rpm"},
    {top,  "泵柜1系统A状态氟泵进口温度",   reg(8624), scaled,  10,      "pump.inlet_temp",                          "Refrigerant pump inlet temperature",       "degC"},
    {top,  "泵柜1系统A状态氟泵功率",       reg(8625), scaled,   1,      "pump.power",                               "Refrigerant pump power",                   "W"},
    {top,  "泵柜1系统A状态氟泵电压",       reg(8626), scaled,  10,      "pump.voltage",                             "Refrigerant pump voltage",                 "V"},
    // meter_regs: registers 8801..8864
    {top,  "电量信息整机总用电量",     reg_pair(8801), counter,      1, "meter.energy_total",                       "Unit energy, total",                       "kWh"},  // 8801/8802
    {top,  "电量信息机组当日用电量",   reg_pair(8803), counter,      1, "meter.energy_today",                       "Unit energy, today",                       "kWh"},  // 8803/8804
    {top,  "电量信息机组前1日用电量",  reg_pair(8805), counter,      1, "meter.energy_day_minus_1",                 "Unit energy, 1 day ago",                   "kWh"},  // 8805/8806
    {top,  "电量信息机组前2日用电量",  reg_pair(8807), counter,      1, "meter.energy_day_minus_2",                 "Unit energy, 2 days ago",                  "kWh"},  // 8807/8808
    {top,  "电量信息机组前3日用电量",  reg_pair(8809), counter,      1, "meter.energy_day_minus_3",                 "Unit energy, 3 days ago",                  "kWh"},  // 8809/8810
    {top,  "电量信息机组前4日用电量",  reg_pair(8811), counter,      1, "meter.energy_day_minus_4",                 "Unit energy, 4 days ago",                  "kWh"},  // 8811/8812
    {top,  "电量信息机组前5日用电量",  reg_pair(8813), counter,      1, "meter.energy_day_minus_5",                 "Unit energy, 5 days ago",                  "kWh"},  // 8813/8814
    {top,  "电量信息机组前6日用电量",  reg_pair(8815), counter,      1, "meter.energy_day_minus_6",                 "Unit energy, 6 days ago",                  "kWh"},  // 8815/8816
    {top,  "电量信息机组前7日用电量",  reg_pair(8817), counter,      1, "meter.energy_day_minus_7",                 "Unit energy, 7 days ago",                  "kWh"},  // 8817/8818
    {top,  "电量信息机组前8日用电量",  reg_pair(8819), counter,      1, "meter.energy_day_minus_8",                 "Unit energy, 8 days ago",                  "kWh"},  // 8819/8820
    {top,  "电量信息机组前9日用电量",  reg_pair(8821), counter,      1, "meter.energy_day_minus_9",                 "Unit energy, 9 days ago",                  "kWh"},  // 8821/8822
    {top,  "电量信息机组前10日用电量", reg_pair(8823), counter,      1, "meter.energy_day_minus_10",                "Unit energy, 10 days ago",                 "kWh"},  // 8823/8824
    {top,  "电量信息机组前11日用电量", reg_pair(8825), counter,      1, "meter.energy_day_minus_11",                "Unit energy, 11 days ago",                 "kWh"},  // 8825/8826
    {top,  "电量信息机组前12日用电量", reg_pair(8827), counter,      1, "meter.energy_day_minus_12",                "Unit energy, 12 days ago",                 "kWh"},  // 8827/8828
    {top,  "电量信息机组前13日用电量", reg_pair(8829), counter,      1, "meter.energy_day_minus_13",                "Unit energy, 13 days ago",                 "kWh"},  // 8829/8830
    {top,  "电量信息机组前14日用电量", reg_pair(8831), counter,      1, "meter.energy_day_minus_14",                "Unit energy, 14 days ago",                 "kWh"},  // 8831/8832
    {top,  "电量信息机组前15日用电量", reg_pair(8833), counter,      1, "meter.energy_day_minus_15",                "Unit energy, 15 days ago",                 "kWh"},  // 8833/8834
    {top,  "电量信息机组前16日用电量", reg_pair(8835), counter,      1, "meter.energy_day_minus_16",                "Unit energy, 16 days ago",                 "kWh"},  // 8835/8836
    {top,  "电量信息机组前17日用电量", reg_pair(8837), counter,      1, "meter.energy_day_minus_17",                "Unit energy, 17 days ago",                 "kWh"},  // 8837/8838
    {top,  "电量信息机组前18日用电量", reg_pair(8839), counter,      1, "meter.energy_day_minus_18",                "Unit energy, 18 days ago",                 "kWh"},  // 8839/8840
    {top,  "电量信息机组前19日用电量", reg_pair(8841), counter,      1, "meter.energy_day_minus_19",                "Unit energy, 19 days ago",                 "kWh"},  // 8841/8842
    {top,  "电量信息机组前20日用电量", reg_pair(8843), counter,      1, "meter.energy_day_minus_20",                "Unit energy, 20 days ago",                 "kWh"},  // 8843/8844
    {top,  "电量信息机组前21日用电量", reg_pair(8845), counter,      1, "meter.energy_day_minus_21",                "Unit energy, 21 days ago",                 "kWh"},  // 8845/8846
    {top,  "电量信息机组前22日用电量", reg_pair(8847), counter,      1, "meter.energy_day_minus_22",                "Unit energy, 22 days ago",                 "kWh"},  // 8847/8848
    {top,  "电量信息机组前23日用电量", reg_pair(8849), counter,      1, "meter.energy_day_minus_23",                "Unit energy, 23 days ago",                 "kWh"},  // 8849/8850
    {top,  "电量信息机组前24日用电量", reg_pair(8851), counter,      1, "meter.energy_day_minus_24",                "Unit energy, 24 days ago",                 "kWh"},  // 8851/8852
    {top,  "电量信息机组前25日用电量", reg_pair(8853), counter,      1, "meter.energy_day_minus_25",                "Unit energy, 25 days ago",                 "kWh"},  // 8853/8854
    {top,  "电量信息机组前26日用电量", reg_pair(8855), counter,      1, "meter.energy_day_minus_26",                "Unit energy, 26 days ago",                 "kWh"},  // 8855/8856
    {top,  "电量信息机组前27日用电量", reg_pair(8857), counter,      1, "meter.energy_day_minus_27",                "Unit energy, 27 days ago",                 "kWh"},  // 8857/8858
    {top,  "电量信息机组前28日用电量", reg_pair(8859), counter,      1, "meter.energy_day_minus_28",                "Unit energy, 28 days ago",                 "kWh"},  // 8859/8860
    {top,  "电量信息机组前29日用电量", reg_pair(8861), counter,      1, "meter.energy_day_minus_29",                "Unit energy, 29 days ago",                 "kWh"},  // 8861/8862
    {top,  "电量信息机组前30日用电量", reg_pair(8863), counter,      1, "meter.energy_day_minus_30",                "Unit energy, 30 days ago",                 "kWh"},  // 8863/8864
    // unit_regs: registers 3501..3518
    {top,  "机组回风温度", reg(3501), scaled,  10,                      "unit.return_air_temp_setpoint",            "Return air temperature set-point",         "degC"},
    {top,  "机组送风温度", reg(3502), scaled,  10,                      "unit.supply_air_temp_setpoint",            "Supply air temperature set-point",         "degC"},
    {top,  "机组回风湿度", reg(3505), scaled,  10,                      "unit.return_air_humidity_setpoint",        "Return air humidity set-point",            "%RH"},
    {top,  "回风高温告警", reg(3506), scaled,  10,                      "unit.return_air_high_temp_alarm_limit",    "Return air high temperature alarm limit",  "degC"},
    {top,  "回风低温告警", reg(3507), scaled,  10,                      "unit.return_air_low_temp_alarm_limit",     "Return air low temperature alarm limit",   "degC"},
    {top,  "回风高湿告警", reg(3508), scaled,  10,                      "unit.return_air_high_humidity_alarm_limit","Return air high humidity alarm limit",     "%RH"},
    {top,  "回风低湿告警", reg(3509), scaled,  10,                      "unit.return_air_low_humidity_alarm_limit", "Return air low humidity alarm limit",      "%RH"},
    {top,  "来电启动延时", reg(3513), scaled,   1,                      "unit.power_on_start_delay",                "Start delay after power returns",          "s"},
    {top,  "送风高温告警", reg(3514), scaled,  10,                      "unit.supply_air_high_temp_alarm_limit",    "Supply air high temperature alarm limit",  "degC"},
    {top,  "送风低温告警", reg(3515), scaled,  10,                      "unit.supply_air_low_temp_alarm_limit",     "Supply air low temperature alarm limit",   "degC"},
    {top,  "机组送风湿度", reg(3516), scaled,  10,                      "unit.supply_air_humidity_setpoint",        "Supply air humidity set-point",            "%RH"},
    {top,  "送风高湿告警", reg(3517), scaled,  10,                      "unit.supply_air_high_humidity_alarm_limit","Supply air high humidity alarm limit",     "%RH"},
    {top,  "送风低湿告警", reg(3518), scaled,  10,                      "unit.supply_air_low_humidity_alarm_limit", "Supply air low humidity alarm limit",      "%RH"},
};

namespace {

// Tests each row on its own: the kind of source, the divisor and, for a pair, the position of the
// second register must suit the rendering. The first row that does not fit ends the walk with
// false. The answer covers the whole table, so a failed assert says that some row is wrong but not
// which one; the cases below list the conditions to compare a new row with. Rows are not compared
// with each other here, which leaves order and counts to the other asserts.
constexpr bool renderings_fit_sources() {
  // The loop can run in a constant expression because kAnaloguePoints is constexpr and its
  // initialiser is complete at this point. Taking the rows by reference avoids copying them and
  // does not affect the result. Every element of the array is visited, including any that the
  // initialiser list left out, so a row with default contents is judged by the same rules as a
  // written one.
  for (const AnaloguePoint& p : kAnaloguePoints) {
    // The rendering is the choice that the other fields have to follow, so the switch is on it and
    // not on the kind of source. Each case returns false on a mismatch and otherwise leaves the
    // switch to go on with the next row. No case may return true, as that would end the walk
    // before the remaining rows were tested.
    switch (p.rendering) {
      case Rendering::scaled:
        // A scaled value comes from exactly one register. A pair given here by mistake, such as
        // reg_pair(8801) with scaled, fails although its address exists, and so does a bit, which
        // has no magnitude to divide.
        if (p.source.kind != SourceKind::reg) return false;
        // Only these three divisors are accepted, which limits a reading to none, one or two
        // decimal places. Zero is refused too, so an omitted divisor cannot become a division by
        // zero later on. A typing slip such as 11 or 1000 also fails here, whereas 1 in place of
        // 10 passes, because both are valid; that choice has to be checked against the register's
        // own resolution. A register with a finer step, such as thousandths, needs this line
        // extended along with its row.
        if (p.divisor != 1 && p.divisor != 10 && p.divisor != 100) return false;
        break;
      // A counter is held to stricter rules than a scaled value because it spans two registers
      // while its row names one. The kind and the divisor are tested first, so the position lookup
      // below is reached only for a real pair, whose address is known to be that of a register.
      case Rendering::counter:
        // The low register is the next address, in the same block.
        if (p.source.kind != SourceKind::reg_pair || p.divisor != 1) return false;
        // Looks up the register after the named one and requires it to lie two bytes further on,
        // since a register is 16 bits wide. For reg_pair(8801), register 8802 must be found at the
        // offset of 8801 plus 2, so that the two halves form four consecutive bytes. Consecutive
        // addresses alone are not enough: 7063 ends one group of registers and 7064 starts
        // another, and what is compared is the offset, not the address. The last pair, 8863, still
        // fits because the meter group runs to 8864; a pair starting at 8864 would need 8865. The
        // block kind is passed because bits and registers can share a number.
        if (velmora::locate(velmora::BlockKind::registers, p.source.address + 1) !=
            p.source.offset + 2)
          return false;
        break;
      // The reserved bit goes through the same kind of test as the numeric rows although there is
      // nothing to scale. A register passed with this rendering is refused, which matters for 8136
      // in particular: both bit(8136) and reg(8136) are in the table, and swapping the two helpers
      // would otherwise still name an address that exists.
      case Rendering::reserved_bit:
        // Divisor 1 is the neutral value for a rendering that does not scale. Demanding it keeps a
        // leftover 10 from a copied row out of the table, where it would suggest a scaling that
        // does not take place.
        if (p.source.kind != SourceKind::bit || p.divisor != 1) return false;
        break;
      // A rendering with no case above is refused instead of being let through untested. Whoever
      // uses another Rendering value in this table must first add a case that says which source
      // and divisor it allows. This also means that, once the assert holds, every row has one of
      // the three renderings, and the counts in the last assert together cover the whole table.
      default:
        return false;
    }
  }
  // Reached only after the loop has passed the last row, so true means that all rows fit. Keep it
  // outside the loop; inside, it would report success after the first good row.
  return true;
}

// Counts the rows with the given rendering, whatever their object, group or source. A value that
// no row uses gives 0. It takes part in the last assert only, so the full walk for each call is
// done by the compiler and costs nothing at run time.
constexpr std::size_t count_of(Rendering r) {
  // The starting value is needed for more than the sum: before C++20 a constexpr function may not
  // define a variable without initialising it.
  std::size_t n = 0;
  // The entire array is read, so the result follows the table without any bookkeeping beside it.
  // The three calls in the last assert walk the same rows three times, each picking out a
  // different share.
  for (const AnaloguePoint& p : kAnaloguePoints)
    if (p.rendering == r) ++n;
  return n;
}

// The language rejects too many initialisers for a fixed array size but accepts too few, giving
// the missing rows at the end default contents. Without this check, raising kAnaloguePointCount
// and forgetting the row would leave such a blank entry in the table. If this assert fails, others
// may fail with it because of the same blank row, so deal with this one first.
static_assert(all_rows_filled(kAnaloguePoints), "fewer analogue rows than kAnaloguePointCount");
// The key in the second column is Chinese, while the id and the label after the divisor must not
// be. The fields are filled by position and several of them are plain strings, so the compiler
// would accept a Chinese name pasted into the wrong column; this assert is what objects. Units are
// written in ASCII as well, for example degC for degrees Celsius and m3/h for airflow.
static_assert(all_rows_in_english(kAnaloguePoints), "analogue row without an ASCII id or English label");
// Catches an address that belongs to no block of the record. It shows that a source can be found,
// not that it is the intended one: 7012 typed for 7013 also lies inside a block. For a counter,
// the register after the named one is looked up separately in renderings_fit_sources.
static_assert(all_sources_located(kAnaloguePoints), "an analogue source lies outside the record");
// This needs the table above and the helper's full definition, since a constexpr function can be
// used in a constant expression only after it has been defined. It complements the check on
// sources: that one asks whether an address exists, this one whether what lies there suits the way
// it is shown.
static_assert(renderings_fit_sources(), "an analogue rendering does not fit its source");
// Rendering order is not address order over the whole table. Addresses rise inside each group, but
// the groups do not: the bit 8136 comes before register 7002, and the set-points from 3501 on come
// last although their numbers are the lowest. Put a new row at its address within its own group
// and do not sort the table as a whole.
static_assert(in_rendering_order(kAnaloguePoints), "analogue rows out of rendering order");
// Ties the first column to the block that the source comes from. In the present table, the row
// from the compressor bits is in the compressor object and all the register rows are at top level,
// the compressor registers 8101 to 8138 among them. A row copied from one kind of source to the
// other therefore needs its object changed too.
static_assert(objects_follow_blocks(kAnaloguePoints), "analogue row in the wrong object");
// Fixes the make-up of the table, 153 + 32 + 1 = 186 rows, so that a row cannot be dropped or
// change its rendering unnoticed. Turning one scaled row into a counter gives 152 and 33 and fails
// on the first comparison. Replacing one scaled row with another leaves the numbers as they are.
// For a new scaled register, add the row, raise kAnaloguePointCount and change 153 to 154, both in
// the condition and in the message, which repeats the numbers as plain text.
static_assert(count_of(Rendering::scaled) == 153 && count_of(Rendering::counter) == 32 &&
                  count_of(Rendering::reserved_bit) == 1,
              "153 scaled registers, 32 energy counters and one reserved bit");

}  // namespace

}  // namespace signals
