/*
 * Defines the table of alarm points: for each of the 216 rows, the object it belongs to, its
 * Chinese key, the bit or register bit that holds its state, an ASCII id and an English label.
 * Code such as alarm_list walks it by index and reads each row's source from a record, so adding
 * an alarm is a matter of data, not logic. Row n is element n - 1. The static assertions at the
 * end check the table while it compiles, so a misplaced, missing or malformed row stops the build
 * instead of showing up as a wrong alarm at run time.
 */
#include "signals/points.h"

namespace signals {

namespace {
// Short name that keeps the object column narrow. It marks 171 rows: those from the indoor,
// outdoor and pump blocks, so the outdoor unit and the pump cabinet get no object of their own and
// are told apart only by their key and by the id prefix "outdoor." or "pump.".
constexpr Obj top = Obj::top;
// Marks the 45 rows taken from the two compressor blocks: 74 to 102 from the compressor bits and
// 166 to 181 from register 8115. The two runs are apart because the table goes block by block and
// the indoor registers lie between them, so rows of one object need not be adjacent.
constexpr Obj comp = Obj::compressor;
}  // namespace

// Alarm points, rows 1..216 (trailing comment), in the order that both the document pass and the
// alarm checks walk them. Fan 1's communication fault is register 7038 bit 0, a status point, so
// the communication alarms of that register start at bit 1 (fan 2). The drive fault word 8115 is
// named "压机系统A..." without "状态", and bit 7064 carries no section word at all; the unit's
// texts are kept as they are.
constexpr AlarmPoint kAlarmPoints[kAlarmPointCount] = {
    // indoor_bits_1: bits 7001..7064
    {top,  "室内机状态A路电源逆相告警",             bit(7018),      "indoor.supply_a_reverse_phase",             "Power supply A reverse phase"},                            // 1
    {top,  "室内机状态A路电源缺相告警",             bit(7019),      "indoor.supply_a_phase_loss",                "Power supply A phase loss"},                               // 2
    {top,  "室内机状态电加热故障告警",              bit(7020),      "indoor.heater_fault",                       "Electric heater fault"},                                   // 3
    {top,  "室内机状态电极加湿器故障",              bit(7021),      "indoor.humidifier_fault",                   "Electrode humidifier fault"},                              // 4
    {top,  "室内机状态机组烟雾告警",                bit(7022),      "indoor.smoke",                              "Smoke"},                                                   // 5
    {top,  "室内机状态机组水浸绳告警",              bit(7023),      "indoor.water_leak",                         "Water leak"},                                              // 6
    {top,  "室内机状态湿膜低水位告警",              bit(7024),      "indoor.wet_film_low_water",                 "Wet film low water level"},                                // 7
    {top,  "室内机状态湿膜水位开关故障",            bit(7025),      "indoor.wet_film_level_switch_fault",        "Wet film water level switch fault"},                       // 8
    {top,  "室内机状态室内机主控EEPROM故障",        bit(7026),      "indoor.eeprom_fault",                       "Indoor controller EEPROM fault"},                          // 9
    {top,  "室内机状态远程通讯故障",                bit(7027),      "indoor.remote_comm_fault",                  "Remote communication fault"},                              // 10
    {top,  "室内机状态触摸屏通讯故障",              bit(7028),      "indoor.touch_screen_comm_fault",            "Touch screen communication fault"},                        // 11
    {top,  "室内机状态本地联网通讯故障",            bit(7029),      "indoor.local_network_comm_fault",           "Local network communication fault"},                       // 12
    {top,  "室内机状态内机主板与B路电源板通讯故障", bit(7030),      "indoor.supply_b_board_comm_fault",          "Main board to power supply B board communication fault"},  // 13
    {top,  "室内机状态电加热故障锁定",              bit(7031),      "indoor.heater_fault_lockout",               "Electric heater fault, locked out"},                       // 14
    {top,  "室内机状态滤网堵塞告警",                bit(7032),      "indoor.filter_clogged",                     "Filter clogged"},                                          // 15
    {top,  "室内机状态B路电源逆相告警",             bit(7033),      "indoor.supply_b_reverse_phase",             "Power supply B reverse phase"},                            // 16
    {top,  "室内机状态B路电源缺相告警",             bit(7034),      "indoor.supply_b_phase_loss",                "Power supply B phase loss"},                               // 17
    {top,  "室内机状态B路电源欠压告警",             bit(7035),      "indoor.supply_b_under_voltage",             "Power supply B under-voltage"},                            // 18
    {top,  "室内机状态B路电源过压告警",             bit(7036),      "indoor.supply_b_over_voltage",              "Power supply B over-voltage"},                             // 19
    {top,  "室内机状态B路防雷器故障",               bit(7037),      "indoor.supply_b_surge_protector_fault",     "Power supply B surge protector fault"},                    // 20
    {top,  "室内机状态送风低湿告警",                bit(7038),      "indoor.supply_air_low_humidity",            "Supply air low humidity"},                                 // 21
    {top,  "室内机状态送风机1反转告警",             bit(7039),      "indoor.supply_fan_1_reversed",              "Supply fan 1 running in reverse"},                         // 22
    {top,  "室内机状态送风机2反转告警",             bit(7040),      "indoor.supply_fan_2_reversed",              "Supply fan 2 running in reverse"},                         // 23
    {top,  "室内机状态送风高湿告警",                bit(7041),      "indoor.supply_air_high_humidity",           "Supply air high humidity"},                                // 24
    {top,  "室内机状态气流丢失告警",                bit(7042),      "indoor.airflow_loss",                       "Airflow loss"},                                            // 25
    {top,  "室内机状态回风高温告警",                bit(7043),      "indoor.return_air_high_temp",               "Return air high temperature"},                             // 26
    {top,  "室内机状态回风低温告警",                bit(7044),      "indoor.return_air_low_temp",                "Return air low temperature"},                              // 27
    {top,  "室内机状态回风高湿告警",                bit(7045),      "indoor.return_air_high_humidity",           "Return air high humidity"},                                // 28
    {top,  "室内机状态回风低湿告警",                bit(7046),      "indoor.return_air_low_humidity",            "Return air low humidity"},                                 // 29
    {top,  "室内机状态送风高温告警",                bit(7047),      "indoor.supply_air_high_temp",               "Supply air high temperature"},                             // 30
    {top,  "室内机状态送风低温告警",                bit(7048),      "indoor.supply_air_low_temp",                "Supply air low temperature"},                              // 31
    {top,  "室内机状态回风温度传感器1故障",         bit(7049),      "indoor.return_air_temp_sensor_1_fault",     "Return air temperature sensor 1 fault"},                   // 32
    {top,  "室内机状态回风温度传感器2故障",         bit(7050),      "indoor.return_air_temp_sensor_2_fault",     "Return air temperature sensor 2 fault"},                   // 33
    {top,  "室内机状态回风温度传感器3故障",         bit(7051),      "indoor.return_air_temp_sensor_3_fault",     "Return air temperature sensor 3 fault"},                   // 34
    {top,  "室内机状态回风湿度传感器1故障",         bit(7052),      "indoor.return_air_humidity_sensor_1_fault", "Return air humidity sensor 1 fault"},                      // 35
    {top,  "室内机状态送风温度传感器1故障",         bit(7053),      "indoor.supply_air_temp_sensor_1_fault",     "Supply air temperature sensor 1 fault"},                   // 36
    {top,  "室内机状态送风温度传感器2故障",         bit(7054),      "indoor.supply_air_temp_sensor_2_fault",     "Supply air temperature sensor 2 fault"},                   // 37
    {top,  "室内机状态送风温度传感器3故障",         bit(7055),      "indoor.supply_air_temp_sensor_3_fault",     "Supply air temperature sensor 3 fault"},                   // 38
    {top,  "室内机状态送风湿度传感器1故障",         bit(7056),      "indoor.supply_air_humidity_sensor_1_fault", "Supply air humidity sensor 1 fault"},                      // 39
    {top,  "室内机状态远程温湿度传感器1故障",       bit(7057),      "indoor.remote_temp_humidity_sensor_1_fault","Remote temperature/humidity sensor 1 fault"},              // 40
    {top,  "室内机状态远程温湿度传感器2故障",       bit(7058),      "indoor.remote_temp_humidity_sensor_2_fault","Remote temperature/humidity sensor 2 fault"},              // 41
    {top,  "室内机状态远程温湿度传感器3故障",       bit(7059),      "indoor.remote_temp_humidity_sensor_3_fault","Remote temperature/humidity sensor 3 fault"},              // 42
    {top,  "室内机状态远程温湿度传感器4故障",       bit(7060),      "indoor.remote_temp_humidity_sensor_4_fault","Remote temperature/humidity sensor 4 fault"},              // 43
    {top,  "室内机状态远程温湿度传感器5故障",       bit(7061),      "indoor.remote_temp_humidity_sensor_5_fault","Remote temperature/humidity sensor 5 fault"},              // 44
    {top,  "室内机状态远程温湿度传感器6故障",       bit(7062),      "indoor.remote_temp_humidity_sensor_6_fault","Remote temperature/humidity sensor 6 fault"},              // 45
    {top,  "室内机状态冷凝水排水故障",              bit(7063),      "indoor.condensate_drain_fault",             "Condensate drain fault"},                                  // 46
    {top,  "风压差传感器故障",                      bit(7064),      "indoor.air_pressure_diff_sensor_fault",     "Air differential pressure sensor fault"},                  // 47
    // indoor_bits_2: bits 7065..7096
    {top,  "室内机状态冷凝水高水位保护",            bit(7066),      "indoor.condensate_high_water",              "Condensate high water level protection"},                  // 48
    {top,  "室内机状态滤网维护",                    bit(7068),      "indoor.filter_maintenance",                 "Filter maintenance due"},                                  // 49
    {top,  "室内机状态智能电表通讯故障",            bit(7069),      "indoor.meter_comm_fault",                   "Smart meter communication fault"},                         // 50
    {top,  "室内机状态压机驱动选择错误",            bit(7070),      "indoor.drive_selection_error",              "Compressor drive selection error"},                        // 51
    {top,  "室内机状态A路电源欠压告警",             bit(7071),      "indoor.supply_a_under_voltage",             "Power supply A under-voltage"},                            // 52
    {top,  "室内机状态A路电源过压告警",             bit(7072),      "indoor.supply_a_over_voltage",              "Power supply A over-voltage"},                             // 53
    {top,  "室内机状态气流丢失告警锁定",            bit(7073),      "indoor.airflow_loss_lockout",               "Airflow loss, locked out"},                                // 54
    {top,  "室内机状态A路电源故障",                 bit(7074),      "indoor.supply_a_fault",                     "Power supply A fault"},                                    // 55
    {top,  "室内机状态B路电源故障",                 bit(7075),      "indoor.supply_b_fault",                     "Power supply B fault"},                                    // 56
    {top,  "室内机状态内机扩展板通讯故障",          bit(7076),      "indoor.extension_board_comm_fault",         "Indoor extension board communication fault"},              // 57
    {top,  "室内机状态内机主板与A路电源板通讯故障", bit(7077),      "indoor.supply_a_board_comm_fault",          "Main board to power supply A board communication fault"},  // 58
    {top,  "室内机状态ATS通讯故障",                 bit(7078),      "indoor.ats_comm_fault",                     "ATS communication fault"},                                 // 59
    {top,  "室内机状态A路防雷器故障",               bit(7079),      "indoor.supply_a_surge_protector_fault",     "Power supply A surge protector fault"},                    // 60
    {top,  "室内机状态异常掉电告警",                bit(7080),      "indoor.abnormal_power_loss",                "Abnormal power loss"},                                     // 61
    {top,  "室内机状态凝露告警",                    bit(7081),      "indoor.condensation",                       "Condensation"},                                            // 62
    {top,  "室内机状态温度波动超限告警",            bit(7082),      "indoor.temp_fluctuation",                   "Temperature fluctuation out of limits"},                   // 63
    {top,  "室内机状态湿度波动超限告警",            bit(7083),      "indoor.humidity_fluctuation",               "Humidity fluctuation out of limits"},                      // 64
    {top,  "室内机状态回风湿度传感器2故障",         bit(7084),      "indoor.return_air_humidity_sensor_2_fault", "Return air humidity sensor 2 fault"},                      // 65
    {top,  "室内机状态送风湿度传感器2故障",         bit(7085),      "indoor.supply_air_humidity_sensor_2_fault", "Supply air humidity sensor 2 fault"},                      // 66
    {top,  "室内机状态无可用备机告警",              bit(7086),      "indoor.no_standby_unit",                    "No standby unit available"},                               // 67
    {top,  "室内机状态ATS故障告警",                 bit(7088),      "indoor.ats_fault",                          "ATS fault"},                                               // 68
    {top,  "室内机状态送风温度传感器4故障",         bit(7092),      "indoor.supply_air_temp_sensor_4_fault",     "Supply air temperature sensor 4 fault"},                   // 69
    {top,  "室内机状态远程高温告警",                bit(7093),      "indoor.remote_high_temp",                   "Remote high temperature"},                                 // 70
    {top,  "室内机状态HFIA6扩展板通讯故障",         bit(7094),      "indoor.hfia6_board_comm_fault",             "HFIA6 extension board communication fault"},               // 71
    {top,  "室内机状态室外机A/B配置不一致",         bit(7095),      "indoor.outdoor_ab_config_mismatch",         "Outdoor unit A/B configuration mismatch"},                 // 72
    {top,  "室内机状态泵柜A/B配置不一致",           bit(7096),      "indoor.pump_ab_config_mismatch",            "Pump cabinet A/B configuration mismatch"},                 // 73
    // compressor_bits: bits 8101..8200
    {comp, "压机系统A状态排气高压告警",         bit(8101),          "compressor.discharge_high_pressure",        "Discharge high pressure"},                                 // 74
    {comp, "压机系统A状态吸气低压告警",         bit(8102),          "compressor.suction_low_pressure",           "Suction low pressure"},                                    // 75
    {comp, "压机系统A状态高压开关故障",         bit(8103),          "compressor.high_pressure_switch_fault",     "High pressure switch fault"},                              // 76
    {comp, "压机系统A状态低压开关故障",         bit(8104),          "compressor.low_pressure_switch_fault",      "Low pressure switch fault"},                               // 77
    {comp, "压机系统A状态液管温度传感器故障",   bit(8105),          "compressor.liquid_line_temp_sensor_fault",  "Liquid line temperature sensor fault"},                    // 78
    {comp, "压机系统A状态排气温度传感器故障",   bit(8106),          "compressor.discharge_temp_sensor_fault",    "Discharge temperature sensor fault"},                      // 79
    {comp, "压机系统A状态变频器驱动故障",       bit(8107),          "compressor.inverter_drive_fault",           "Inverter drive fault"},                                    // 80
    {comp, "压机系统A状态压缩机驱动通讯故障",   bit(8108),          "compressor.drive_comm_fault",               "Compressor drive communication fault"},                    // 81
    {comp, "压机系统A状态吸气压力传感器故障",   bit(8109),          "compressor.suction_pressure_sensor_fault",  "Suction pressure sensor fault"},                           // 82
    {comp, "压机系统A状态2161",                 bit(8110),          "compressor.bit_8110",                       "Bit 8110 (unnamed, 2161)"},                                // 83
    {comp, "压机系统A状态排气过热度低告警",     bit(8112),          "compressor.discharge_superheat_low",        "Discharge superheat low"},                                 // 84
    {comp, "压机系统A状态排气高温告警",         bit(8113),          "compressor.discharge_high_temp",            "Discharge high temperature"},                              // 85
    {comp, "压机系统A状态吸气压力过高告警",     bit(8114),          "compressor.suction_pressure_high",          "Suction pressure too high"},                               // 86
    {comp, "压机系统A状态高低压比过低告警",     bit(8115),          "compressor.pressure_ratio_low",             "High/low pressure ratio too low"},                         // 87
    {comp, "压机系统A状态2169",                 bit(8116),          "compressor.bit_8116",                       "Bit 8116 (unnamed, 2169)"},                                // 88
    {comp, "压机系统A状态盘管防冻结告警",       bit(8117),          "compressor.coil_freeze",                    "Coil anti-freeze alarm"},                                  // 89
    {comp, "压机系统A状态排气高温告警锁定",     bit(8120),          "compressor.discharge_high_temp_lockout",    "Discharge high temperature, locked out"},                  // 90
    {comp, "压机系统A状态排气高压告警锁定",     bit(8121),          "compressor.discharge_high_pressure_lockout","Discharge high pressure, locked out"},                     // 91
    {comp, "压机系统A状态吸气低压告警锁定",     bit(8124),          "compressor.suction_low_pressure_lockout",   "Suction low pressure, locked out"},                        // 92
    {comp, "压机系统A状态高低压比过低告警锁定", bit(8126),          "compressor.pressure_ratio_low_lockout",     "High/low pressure ratio too low, locked out"},             // 93
    {comp, "压机系统A状态压机驱动故障锁定",     bit(8127),          "compressor.drive_fault_lockout",            "Compressor drive fault, locked out"},                      // 94
    {comp, "压机系统A状态低吸气过热度告警",     bit(8129),          "compressor.suction_superheat_low",          "Suction superheat low"},                                   // 95
    {comp, "压机系统A状态冷媒泄露告警",         bit(8133),          "compressor.refrigerant_leak",               "Refrigerant leak"},                                        // 96
    {comp, "压机系统A状态冷媒严重泄露",         bit(8134),          "compressor.refrigerant_leak_severe",        "Severe refrigerant leak"},                                 // 97
    {comp, "压机系统A状态室外机防雷器告警",     bit(8135),          "compressor.outdoor_surge_protector",        "Outdoor unit surge protector alarm"},                      // 98
    {comp, "压机系统A状态2204",                 bit(8137),          "compressor.bit_8137",                       "Bit 8137 (unnamed, 2204)"},                                // 99
    {comp, "压机系统A状态2206",                 bit(8138),          "compressor.bit_8138",                       "Bit 8138 (unnamed, 2206)"},                                // 100
    {comp, "压机系统A状态压机频率异常",         bit(8139),          "compressor.frequency_abnormal",             "Compressor frequency abnormal"},                           // 101
    {comp, "压机系统A状态压机频率异常锁定",     bit(8140),          "compressor.frequency_abnormal_lockout",     "Compressor frequency abnormal, locked out"},               // 102
    // indoor_regs_1: registers 7001..7063
    {top,  "室内机状态送风机2通讯故障",  reg_bit(7038, 1),          "indoor.supply_fan_2_comm_fault",            "Supply fan 2 communication fault"},                        // 103
    {top,  "室内机状态送风机3通讯故障",  reg_bit(7038, 2),          "indoor.supply_fan_3_comm_fault",            "Supply fan 3 communication fault"},                        // 104
    {top,  "室内机状态送风机4通讯故障",  reg_bit(7038, 3),          "indoor.supply_fan_4_comm_fault",            "Supply fan 4 communication fault"},                        // 105
    {top,  "室内机状态送风机5通讯故障",  reg_bit(7038, 4),          "indoor.supply_fan_5_comm_fault",            "Supply fan 5 communication fault"},                        // 106
    {top,  "室内机状态送风机6通讯故障",  reg_bit(7038, 5),          "indoor.supply_fan_6_comm_fault",            "Supply fan 6 communication fault"},                        // 107
    {top,  "室内机状态送风机7通讯故障",  reg_bit(7038, 6),          "indoor.supply_fan_7_comm_fault",            "Supply fan 7 communication fault"},                        // 108
    {top,  "室内机状态送风机8通讯故障",  reg_bit(7038, 7),          "indoor.supply_fan_8_comm_fault",            "Supply fan 8 communication fault"},                        // 109
    {top,  "室内机状态送风机9通讯故障",  reg_bit(7038, 8),          "indoor.supply_fan_9_comm_fault",            "Supply fan 9 communication fault"},                        // 110
    {top,  "室内机状态送风机10通讯故障", reg_bit(7038, 9),          "indoor.supply_fan_10_comm_fault",           "Supply fan 10 communication fault"},                       // 111
    {top,  "室内机状态送风机11通讯故障", reg_bit(7038, 10),         "indoor.supply_fan_11_comm_fault",           "Supply fan 11 communication fault"},                       // 112
    {top,  "室内机状态送风机12通讯故障", reg_bit(7038, 11),         "indoor.supply_fan_12_comm_fault",           "Supply fan 12 communication fault"},                       // 113
    {top,  "室内机状态送风机13通讯故障", reg_bit(7038, 12),         "indoor.supply_fan_13_comm_fault",           "Supply fan 13 communication fault"},                       // 114
    {top,  "室内机状态送风机14通讯故障", reg_bit(7038, 13),         "indoor.supply_fan_14_comm_fault",           "Supply fan 14 communication fault"},                       // 115
    {top,  "室内机状态送风机15通讯故障", reg_bit(7038, 14),         "indoor.supply_fan_15_comm_fault",           "Supply fan 15 communication fault"},                       // 116
    {top,  "室内机状态送风机16通讯故障", reg_bit(7038, 15),         "indoor.supply_fan_16_comm_fault",           "Supply fan 16 communication fault"},                       // 117
    // indoor_regs_2: registers 7064..7096
    {top,  "室内机状态送风机1故障",      reg_bit(7078, 0),          "indoor.supply_fan_1_fault",                 "Supply fan 1 fault"},                                      // 118
    {top,  "室内机状态送风机2故障",      reg_bit(7078, 1),          "indoor.supply_fan_2_fault",                 "Supply fan 2 fault"},                                      // 119
    {top,  "室内机状态送风机3故障",      reg_bit(7078, 2),          "indoor.supply_fan_3_fault",                 "Supply fan 3 fault"},                                      // 120
    {top,  "室内机状态送风机4故障",      reg_bit(7078, 3),          "indoor.supply_fan_4_fault",                 "Supply fan 4 fault"},                                      // 121
    {top,  "室内机状态送风机5故障",      reg_bit(7078, 4),          "indoor.supply_fan_5_fault",                 "Supply fan 5 fault"},                                      // 122
    {top,  "室内机状态送风机6故障",      reg_bit(7078, 5),          "indoor.supply_fan_6_fault",                 "Supply fan 6 fault"},                                      // 123
    {top,  "室内机状态送风机7故障",      reg_bit(7078, 6),          "indoor.supply_fan_7_fault",                 "Supply fan 7 fault"},                                      // 124
    {top,  "室内机状态送风机8故障",      reg_bit(7078, 7),          "indoor.supply_fan_8_fault",                 "Supply fan 8 fault"},                                      // 125
    {top,  "室内机状态送风机9故障",      reg_bit(7078, 8),          "indoor.supply_fan_9_fault",                 "Supply fan 9 fault"},                                      // 126
    {top,  "室内机状态送风机10故障",     reg_bit(7078, 9),          "indoor.supply_fan_10_fault",                "Supply fan 10 fault"},                                     // 127
    {top,  "室内机状态送风机11故障",     reg_bit(7078, 10),         "indoor.supply_fan_11_fault",                "Supply fan 11 fault"},                                     // 128
    {top,  "室内机状态送风机12故障",     reg_bit(7078, 11),         "indoor.supply_fan_12_fault",                "Supply fan 12 fault"},                                     // 129
    {top,  "室内机状态送风机13故障",     reg_bit(7078, 12),         "indoor.supply_fan_13_fault",                "Supply fan 13 fault"},                                     // 130
    {top,  "室内机状态送风机14故障",     reg_bit(7078, 13),         "indoor.supply_fan_14_fault",                "Supply fan 14 fault"},                                     // 131
    {top,  "室内机状态送风机15故障",     reg_bit(7078, 14),         "indoor.supply_fan_15_fault",                "Supply fan 15 fault"},                                     // 132
    {top,  "室内机状态送风机16故障",     reg_bit(7078, 15),         "indoor.supply_fan_16_fault",                "Supply fan 16 fault"},                                     // 133
    {top,  "室内机状态送风机1故障锁定",  reg_bit(7079, 0),          "indoor.supply_fan_1_fault_lockout",         "Supply fan 1 fault, locked out"},                          // 134
    {top,  "室内机状态送风机2故障锁定",  reg_bit(7079, 1),          "indoor.supply_fan_2_fault_lockout",         "Supply fan 2 fault, locked out"},                          // 135
    {top,  "室内机状态送风机3故障锁定",  reg_bit(7079, 2),          "indoor.supply_fan_3_fault_lockout",         "Supply fan 3 fault, locked out"},                          // 136
    {top,  "室内机状态送风机4故障锁定",  reg_bit(7079, 3),          "indoor.supply_fan_4_fault_lockout",         "Supply fan 4 fault, locked out"},                          // 137
    {top,  "室内机状态送风机5故障锁定",  reg_bit(7079, 4),          "indoor.supply_fan_5_fault_lockout",         "Supply fan 5 fault, locked out"},                          // 138
    {top,  "室内机状态送风机6故障锁定",  reg_bit(7079, 5),          "indoor.supply_fan_6_fault_lockout",         "Supply fan 6 fault, locked out"},                          // 139
    {top,  "室内机状态送风机7故障锁定",  reg_bit(7079, 6),          "indoor.supply_fan_7_fault_lockout",         "Supply fan 7 fault, locked out"},                          // 140
    {top,  "室内机状态送风机8故障锁定",  reg_bit(7079, 7),          "indoor.supply_fan_8_fault_lockout",         "Supply fan 8 fault, locked out"},                          // 141
    {top,  "室内机状态送风机9故障锁定",  reg_bit(7079, 8),          "indoor.supply_fan_9_fault_lockout",         "Supply fan 9 fault, locked out"},                          // 142
    {top,  "室内机状态送风机10故障锁定", reg_bit(7079, 9),          "indoor.supply_fan_10_fault_lockout",        "Supply fan 10 fault, locked out"},                         // 143
    {top,  "室内机状态送风机11故障锁定", reg_bit(7079, 10),         "indoor.supply_fan_11_fault_lockout",        "Supply fan 11 fault, locked out"},                         // 144
    {top,  "室内机状态送风机12故障锁定", reg_bit(7079, 11),         "indoor.supply_fan_12_fault_lockout",        "Supply fan 12 fault, locked out"},                         // 145
    {top,  "室内机状态送风机13故障锁定", reg_bit(7079, 12),         "indoor.supply_fan_13_fault_lockout",        "Supply fan 13 fault, locked out"},                         // 146
    {top,  "室内机状态送风机14故障锁定", reg_bit(7079, 13),         "indoor.supply_fan_14_fault_lockout",        "Supply fan 14 fault, locked out"},                         // 147
    {top,  "室内机状态送风机15故障锁定", reg_bit(7079, 14),         "indoor.supply_fan_15_fault_lockout",        "Supply fan 15 fault, locked out"},                         // 148
    {top,  "室内机状态送风机16故障锁定", reg_bit(7079, 15),         "indoor.supply_fan_16_fault_lockout",        "Supply fan 16 fault, locked out"},                         // 149
    // indoor_regs_3: registers 7097..7120
    {top,  "室内机状态送风机17故障",     reg_bit(7111, 0),          "indoor.supply_fan_17_fault",                "Supply fan 17 fault"},                                     // 150
    {top,  "室内机状态送风机18故障",     reg_bit(7111, 1),          "indoor.supply_fan_18_fault",                "Supply fan 18 fault"},                                     // 151
    {top,  "室内机状态送风机19故障",     reg_bit(7111, 2),          "indoor.supply_fan_19_fault",                "Supply fan 19 fault"},                                     // 152
    {top,  "室内机状态送风机20故障",     reg_bit(7111, 3),          "indoor.supply_fan_20_fault",                "Supply fan 20 fault"},                                     // 153
    {top,  "室内机状态送风机21故障",     reg_bit(7111, 4),          "indoor.supply_fan_21_fault",                "Supply fan 21 fault"},                                     // 154
    {top,  "室内机状态送风机22故障",     reg_bit(7111, 5),          "indoor.supply_fan_22_fault",                "Supply fan 22 fault"},                                     // 155
    {top,  "室内机状态送风机23故障",     reg_bit(7111, 6),          "indoor.supply_fan_23_fault",                "Supply fan 23 fault"},                                     // 156
    {top,  "室内机状态送风机24故障",     reg_bit(7111, 7),          "indoor.supply_fan_24_fault",                "Supply fan 24 fault"},                                     // 157
    {top,  "室内机状态送风机17故障锁定", reg_bit(7112, 0),          "indoor.supply_fan_17_fault_lockout",        "Supply fan 17 fault, locked out"},                         // 158
    {top,  "室内机状态送风机18故障锁定", reg_bit(7112, 1),          "indoor.supply_fan_18_fault_lockout",        "Supply fan 18 fault, locked out"},                         // 159
    {top,  "室内机状态送风机19故障锁定", reg_bit(7112, 2),          "indoor.supply_fan_19_fault_lockout",        "Supply fan 19 fault, locked out"},                         // 160
    {top,  "室内机状态送风机20故障锁定", reg_bit(7112, 3),          "indoor.supply_fan_20_fault_lockout",        "Supply fan 20 fault, locked out"},                         // 161
    {top,  "室内机状态送风机21故障锁定", reg_bit(7112, 4),          "indoor.supply_fan_21_fault_lockout",        "Supply fan 21 fault, locked out"},                         // 162
    {top,  "室内机状态送风机22故障锁定", reg_bit(7112, 5),          "indoor.supply_fan_22_fault_lockout",        "Supply fan 22 fault, locked out"},                         // 163
    {top,  "室内机状态送风机23故障锁定", reg_bit(7112, 6),          "indoor.supply_fan_23_fault_lockout",        "Supply fan 23 fault, locked out"},                         // 164
    {top,  "室内机状态送风机24故障锁定", reg_bit(7112, 7),          "indoor.supply_fan_24_fault_lockout",        "Supply fan 24 fault, locked out"},                         // 165
    // compressor_regs: registers 8101..8138
    {top,  "压机系统A驱动输入电源缺相", reg_bit(8115, 0),           "compressor.drive_input_phase_loss",         "Drive input supply phase loss"},                           // 166
    {top,  "压机系统A驱动输入电源逆相", reg_bit(8115, 1),           "compressor.drive_input_reverse_phase",      "Drive input supply reverse phase"},                        // 167
    {top,  "压机系统A驱动软件保护",     reg_bit(8115, 2),           "compressor.drive_software_protection",      "Drive software protection"},                               // 168
    {top,  "压机系统A驱动直流母线过压", reg_bit(8115, 3),           "compressor.drive_dc_bus_over_voltage",      "Drive DC bus over-voltage"},                               // 169
    {top,  "压机系统A驱动直流母线欠压", reg_bit(8115, 4),           "compressor.drive_dc_bus_under_voltage",     "Drive DC bus under-voltage"},                              // 170
    {top,  "压机系统A驱动IPM温度过高",  reg_bit(8115, 5),           "compressor.drive_ipm_over_temp",            "Drive IPM over-temperature"},                              // 171
    {top,  "压机系统A启动失败",         reg_bit(8115, 6),           "compressor.start_failure",                  "Compressor start failure"},                                // 172
    {top,  "压机系统A控制失步",         reg_bit(8115, 7),           "compressor.loss_of_synchronism",            "Control loss of synchronism"},                             // 173
    {top,  "压机系统A驱动IPM故障",      reg_bit(8115, 8),           "compressor.drive_ipm_fault",                "Drive IPM fault"},                                         // 174
    {top,  "压机系统A压缩机过流",       reg_bit(8115, 9),           "compressor.compressor_over_current",        "Compressor over-current"},                                 // 175
    {top,  "压机系统A驱动IPM电路故障",  reg_bit(8115, 10),          "compressor.drive_ipm_circuit_fault",        "Drive IPM circuit fault"},                                 // 176
    {top,  "压机系统A异常",             reg_bit(8115, 11),          "compressor.drive_abnormal",                 "Drive abnormal"},                                          // 177
    {top,  "压机系统A驱动过载",         reg_bit(8115, 12),          "compressor.drive_overload",                 "Drive overload"},                                          // 178
    {top,  "压机系统A驱动拨码错误",     reg_bit(8115, 13),          "compressor.drive_dip_switch_error",         "Drive DIP switch setting error"},                          // 179
    {top,  "压机系统A驱动母线电压突变", reg_bit(8115, 14),          "compressor.drive_bus_voltage_jump",         "Drive bus voltage jump"},                                  // 180
    {top,  "压机系统A其它驱动故障",     reg_bit(8115, 15),          "compressor.drive_other_fault",              "Other drive fault"},                                       // 181
    // outdoor_bits: bits 8501..8532
    {top,  "室外机1系统A状态外风机1驱动通讯故障",        bit(8504), "outdoor.fan_1_drive_comm_fault",            "Outdoor fan 1 drive communication fault"},                 // 182
    {top,  "室外机1系统A状态室外温度传感器故障",         bit(8505), "outdoor.ambient_temp_sensor_fault",         "Outdoor temperature sensor fault"},                        // 183
    {top,  "室外机1系统A状态压力传感器故障",             bit(8506), "outdoor.pressure_sensor_fault",             "Outdoor pressure sensor fault"},                           // 184
    {top,  "室外机1系统A状态外机风机1故障锁定",          bit(8512), "outdoor.fan_1_fault_lockout",               "Outdoor fan 1 fault, locked out"},                         // 185
    {top,  "室外机1系统A状态外机风机2故障锁定",          bit(8513), "outdoor.fan_2_fault_lockout",               "Outdoor fan 2 fault, locked out"},                         // 186
    {top,  "室外机1系统A状态外风机1故障",                bit(8515), "outdoor.fan_1_fault",                       "Outdoor fan 1 fault"},                                     // 187
    {top,  "室外机1系统A状态外机主控EEPROM故障",         bit(8519), "outdoor.eeprom_fault",                      "Outdoor controller EEPROM fault"},                         // 188
    {top,  "室外机1系统A状态外机扩展板通讯故障",         bit(8524), "outdoor.extension_board_comm_fault",        "Outdoor extension board communication fault"},             // 189
    {top,  "室外机1系统A状态喷淋水泵进口压力传感器故障", bit(8525), "outdoor.spray_pump_inlet_sensor_fault",     "Spray pump inlet pressure sensor fault"},                  // 190
    {top,  "室外机1系统A状态喷淋水泵出口压力传感器故障", bit(8526), "outdoor.spray_pump_outlet_sensor_fault",    "Spray pump outlet pressure sensor fault"},                 // 191
    {top,  "室外机1系统A状态喷淋水泵故障",               bit(8527), "outdoor.spray_pump_fault",                  "Spray water pump fault"},                                  // 192
    {top,  "室外机1系统A状态喷淋水泵进水压力过低",       bit(8528), "outdoor.spray_pump_inlet_pressure_low",     "Spray pump inlet water pressure too low"},                 // 193
    {top,  "室外机1系统A状态外风机2驱动通讯故障",        bit(8529), "outdoor.fan_2_drive_comm_fault",            "Outdoor fan 2 drive communication fault"},                 // 194
    {top,  "室外机1系统A状态外风机2故障",                bit(8530), "outdoor.fan_2_fault",                       "Outdoor fan 2 fault"},                                     // 195
    {top,  "室外机1系统A状态室外机通讯故障",             bit(8532), "outdoor.comm_fault",                        "Outdoor unit communication fault"},                        // 196
    // pump_bits: bits 8601..8632
    {top,  "泵柜1系统A状态泵柜环温传感器故障",     bit(8609),       "pump.ambient_temp_sensor_fault",            "Pump cabinet ambient temperature sensor fault"},           // 197
    {top,  "泵柜1系统A状态氟泵进口压力传感器故障", bit(8610),       "pump.inlet_pressure_sensor_fault",          "Refrigerant pump inlet pressure sensor fault"},            // 198
    {top,  "泵柜1系统A状态氟泵出口压力传感器故障", bit(8611),       "pump.outlet_pressure_sensor_fault",         "Refrigerant pump outlet pressure sensor fault"},           // 199
    {top,  "泵柜1系统A状态泵柜驱动器故障锁定",     bit(8614),       "pump.drive_fault_lockout",                  "Pump cabinet drive fault, locked out"},                    // 200
    {top,  "泵柜1系统A状态泵柜驱动器故障",         bit(8615),       "pump.drive_fault",                          "Pump cabinet drive fault"},                                // 201
    {top,  "泵柜1系统A状态泵柜驱动器通讯故障",     bit(8616),       "pump.drive_comm_fault",                     "Pump cabinet drive communication fault"},                  // 202
    {top,  "泵柜1系统A状态氟泵高扬程告警",         bit(8617),       "pump.high_head",                            "Refrigerant pump high head"},                              // 203
    {top,  "泵柜1系统A状态氟泵储液罐漏液告警",     bit(8618),       "pump.receiver_leak",                        "Refrigerant pump receiver leak"},                          // 204
    {top,  "泵柜1系统A状态氟泵过温告警",           bit(8619),       "pump.over_temp",                            "Refrigerant pump over-temperature"},                       // 205
    {top,  "泵柜1系统A状态氟泵高扬程告警锁定",     bit(8620),       "pump.high_head_lockout",                    "Refrigerant pump high head, locked out"},                  // 206
    {top,  "泵柜1系统A状态氟泵储液罐漏液告警锁定", bit(8621),       "pump.receiver_leak_lockout",                "Refrigerant pump receiver leak, locked out"},              // 207
    {top,  "泵柜1系统A状态氟泵过温告警锁定",       bit(8622),       "pump.over_temp_lockout",                    "Refrigerant pump over-temperature, locked out"},           // 208
    {top,  "泵柜1系统A状态氟泵进口温度传感器故障", bit(8623),       "pump.inlet_temp_sensor_fault",              "Refrigerant pump inlet temperature sensor fault"},         // 209
    {top,  "泵柜1系统A状态氟泵进口压力过低告警",   bit(8624),       "pump.inlet_pressure_low",                   "Refrigerant pump inlet pressure too low"},                 // 210
    {top,  "泵柜1系统A状态氟泵进口压力过高告警",   bit(8625),       "pump.inlet_pressure_high",                  "Refrigerant pump inlet pressure too high"},                // 211
    {top,  "泵柜1系统A状态氟泵故障告警",           bit(8626),       "pump.fault",                                "Refrigerant pump fault"},                                  // 212
    {top,  "泵柜1系统A状态氟泵过流告警",           bit(8627),       "pump.over_current",                         "Refrigerant pump over-current"},                           // 213
    {top,  "泵柜1系统A状态氟泵过流告警锁定",       bit(8628),       "pump.over_current_lockout",                 "Refrigerant pump over-current, locked out"},               // 214
    {top,  "泵柜1系统A状态氟泵故障告警锁定",       bit(8631),       "pump.fault_lockout",                        "Refrigerant pump fault, locked out"},                      // 215
    {top,  "泵柜1系统A状态泵柜与室内机通讯故障",   bit(8632),       "pump.indoor_comm_fault",                    "Pump cabinet to indoor unit communication fault"},         // 216
};

namespace {

// Tells whether each row's source is a single on/off bit. An alarm's state ends up as one bool in
// AlarmState, so a source that yields a whole number would have no meaning here. The function is
// constexpr and reads a constexpr table, which lets the static assertion below run it during
// compilation; it has to stand after the table, whose contents must be known by then. It answers
// only yes or no, so when it fails, look for the offending row among those last edited.
constexpr bool sources_are_bits() {
  // The walk covers the full array, including elements that a short initializer would leave at
  // their defaults; such gaps are the concern of the separate check on filled rows.
  for (const AlarmPoint& p : kAlarmPoints) {
    // A point from a bit block is already one bit, so its address says it all and source.bit is
    // not looked at. This covers 137 rows: 1 to 102 and 182 to 216. Row 1, for example, is bit
    // 7018 and passes here at once.
    if (p.source.kind == SourceKind::bit) continue;
    // What is left must be a bit inside a register, and a Modbus register has 16 bits, numbered 0
    // to 15. Row 117, reg_bit(7038, 15), is on the limit and passes; reg_bit(7038, 16) would stop
    // the build. That is why a series longer than 16 needs a second register: the fault of fan 16
    // is register 7078 bit 15, and fan 17 goes on at register 7111 bit 0. The kind is tested
    // first, so another kind of source fails whatever its bit number.
    if (p.source.kind != SourceKind::reg_bit || p.source.bit > 15) return false;
  }
  // Reached only when no row was rejected: the 137 bit rows were skipped and the 79 register-bit
  // rows, 103 to 181, had a bit number in range.
  return true;
}

// C++ accepts an initializer with fewer rows than the array's size and fills the remaining
// elements with defaults, so a deleted row would otherwise compile unnoticed: without row 216,
// element 215 would be an alarm with no text and no real source. Too many rows is an error of the
// language itself and needs no check. When adding or removing a row, change kAlarmPointCount with
// it and renumber the trailing comments, which nothing checks.
static_assert(all_rows_filled(kAlarmPoints), "fewer alarm rows than kAlarmPointCount");
// The key column is Chinese and stays so, which is why the requirement concerns the other two
// texts. A point whose meaning is not known still needs both: row 83 has the id
// "compressor.bit_8110" and a label built from its bit number. Copy that pattern for a new unnamed
// point rather than leaving a text empty.
static_assert(all_rows_in_english(kAlarmPoints), "alarm row without an ASCII id or English label");
// Each source is looked up in the record when the alarms are evaluated, so an address outside the
// blocks would have no data behind it. Bits and registers are numbered separately and the numbers
// overlap: bit 7038 is the low supply air humidity alarm of row 21, while register 7038 holds the
// fan communication faults of rows 103 to 117. Choosing bit or reg_bit wrongly can therefore still
// give an address that exists, and this check cannot be counted on to notice it.
static_assert(all_sources_located(kAlarmPoints), "an alarm source lies outside the record");
// Complements the check on location: that one concerns where a source lies, this one its kind and
// its bit number. A register that exists but is named as a whole value would lie inside the record
// and still be no alarm.
static_assert(sources_are_bits(), "an alarm source is neither a bit nor a register bit");
// Order is part of the table's meaning, since alarm_list gives its results by position; swapping
// two rows would swap their places in that list too. Rows go block by block, and within a block by
// rising address and then rising bit number, with gaps allowed. The blocks themselves do not
// follow the numbers: compressor bit 8140 in row 102 comes before indoor register 7038 in row 103.
// For the same reason fans 17 to 24, from a later register block, come after the lockouts of fans
// 1 to 16. Put a new row at its place in its block, not at the end.
static_assert(in_rendering_order(kAlarmPoints), "alarm rows out of rendering order");
// The object follows from the block a source is in, not from the wording of its text. Row 51
// speaks of the compressor drive selection, yet it is an indoor bit, 7070, and so belongs to top;
// row 166 is in register 8115, a compressor register, and so belongs to comp. The id prefix goes
// the same way: ids that start with "compressor." are exactly those of the comp rows. A row moved
// to another block may need all three changed together: object, source and id.
static_assert(objects_follow_blocks(kAlarmPoints), "alarm row in the wrong object");

}  // namespace

}  // namespace signals
