#include "signals/points.h"

namespace signals {

namespace {
constexpr Obj top = Obj::top;
constexpr Obj comp = Obj::compressor;
}  // namespace

// Running states, modes and switch positions, shown as the text of a code table. Rows are in
// rendering order: block by block in record order, then by address, then by bit.
constexpr StatusPoint kStatusPoints[kStatusPointCount] = {
    // indoor_bits_1: bits 7001..7064
    {top,  "室内机状态开/关状态",        bit(7001), CodeTable::power_state},
    {top,  "室内机状态群控主从机",       bit(7002), CodeTable::slave_master},
    {top,  "室内机状态告警指示灯",       bit(7003), CodeTable::off_on},
    {top,  "室内机状态加湿水泵",         bit(7004), CodeTable::stop_on},
    {top,  "室内机状态电加热1",          bit(7005), CodeTable::stop_on},
    {top,  "室内机状态电加热2",          bit(7006), CodeTable::stop_on},
    {top,  "室内机状态送风机控制",       bit(7007), CodeTable::stop_on},
    {top,  "室内机状态机组风阀运行状态", bit(7008), CodeTable::stop_on},
    {top,  "室内机状态远程开关",         bit(7010), CodeTable::stop_on},
    {top,  "室内机状态高水位开关",       bit(7011), CodeTable::stop_on},
    {top,  "室内机状态进水电磁阀",       bit(7013), CodeTable::stop_on},
    {top,  "室内机状态冷凝水水泵",       bit(7014), CodeTable::stop_on},
    {top,  "室内机状态加载模式",         bit(7015), CodeTable::off_on},
    {top,  "室内机状态减载模式",         bit(7016), CodeTable::off_on},
    // indoor_bits_2: bits 7065..7096
    {top,  "室内机状态除湿低温限制状态", bit(7067), CodeTable::off_on},
    {top,  "室内机状态功率突增调节模式", bit(7089), CodeTable::off_on},
    {top,  "室内机状态送风高温调节模式", bit(7090), CodeTable::off_on},
    {top,  "室内机状态快启模式状态",     bit(7091), CodeTable::off_on},
    // compressor_bits: bits 8101..8200
    {comp, "压机系统A状态电加热带状态",   bit(8130), CodeTable::off_on},
    {comp, "压机系统A状态压缩机控制",     bit(8131), CodeTable::off_on},
    {comp, "压机系统A状态液管电磁阀",     bit(8132), CodeTable::off_on},
    {comp, "压机系统A状态高压开关状态",   bit(8141), CodeTable::open_closed},
    {comp, "压机系统A状态低压开关状态",   bit(8142), CodeTable::open_closed},
    {comp, "压机系统A状态室外机防冻保护", bit(8143), CodeTable::off_on},
    // indoor_regs_1: registers 7001..7063
    // The unit packs its system run mode into register 7001, one flag per bit from bit 0, the
    // same way it packs the fan flags of register 7038.
    {top,  "室内机状态系统运行模式-制冷",       reg_bit(7001, 0), CodeTable::no_yes},
    {top,  "室内机状态系统运行模式-制热",       reg_bit(7001, 1), CodeTable::no_yes},
    {top,  "室内机状态系统运行模式-加湿",       reg_bit(7001, 2), CodeTable::no_yes},
    {top,  "室内机状态系统运行模式-除湿",       reg_bit(7001, 3), CodeTable::no_yes},
    {top,  "室内机状态系统运行模式-通风",       reg_bit(7001, 4), CodeTable::no_yes},
    {top,  "室内机状态系统运行模式-故障停机",   reg_bit(7001, 5), CodeTable::fault_stop},
    {top,  "室内机状态系统运行模式-手动关机",   reg_bit(7001, 6), CodeTable::shutdown_source},
    {top,  "室内机状态系统运行模式-群控备机",   reg_bit(7001, 7), CodeTable::no_yes},
    {top,  "室内机状态系统运行模式-断网",       reg_bit(7001, 8), CodeTable::no_yes},
    {top,  "室内机状态系统运行模式-干接点关机", reg_bit(7001, 9), CodeTable::no_yes},
    {top,  "室内机状态机组目标子模式",          reg(7035),        CodeTable::sub_mode},
    {top,  "室内机状态送风机1通讯故障",         reg_bit(7038, 0), CodeTable::normal_fault},
    {top,  "室内机状态低载制冷/除湿模式",       reg(7063),        CodeTable::off_on},
    // indoor_regs_2: registers 7064..7096
    {top,  "室内机状态防凝露运行模式", reg(7066), CodeTable::off_on},
    {top,  "室内机状态A路供电状态",    reg(7070), CodeTable::breaker_state},
    {top,  "室内机状态B路供电状态",    reg(7071), CodeTable::breaker_state},
    // indoor_regs_3: registers 7097..7120
    {top,  "室内机状态ATS工作模式", reg(7104), CodeTable::ats_mode},
    // compressor_regs: registers 8101..8138
    {top,  "压机系统A状态系统运行子模式",   reg(8123), CodeTable::sub_mode},
    {top,  "压机系统A状态EEV-MOP保护调节",  reg(8125), CodeTable::off_on},
    {top,  "压机系统A状态压机回油保护调节", reg(8126), CodeTable::off_on},
    {top,  "压机系统A状态排气高压保护调节", reg(8127), CodeTable::off_limit_reduce},
    {top,  "压机系统A状态高低压比保护调节", reg(8128), CodeTable::off_limit_raise},
    {top,  "压机系统A状态排气高温保护调节", reg(8129), CodeTable::off_limit_reduce},
    {top,  "压机系统A状态IPM过温保护调节",  reg(8130), CodeTable::off_limit_reduce},
    {top,  "压机系统A状态电流过大保护调节", reg(8131), CodeTable::off_limit_reduce},
    {top,  "压机系统A状态吸气低压保护调节", reg(8132), CodeTable::off_limit_reduce},
    {top,  "压机系统A状态压机驱动保护调节", reg(8133), CodeTable::off_on},
    {top,  "压机系统A状态氟泵低压保护调节", reg(8134), CodeTable::normal_limit_raise},
    // outdoor_bits: bits 8501..8532
    {top,  "室外机1系统A状态室外喷淋水泵状态", bit(8522), CodeTable::off_on},
    {top,  "室外机1系统A状态喷淋进水阀状态",   bit(8523), CodeTable::off_on},
    // pump_regs: registers 8601..8632
    {top,  "泵柜1系统A状态氟泵过流保护调节", reg(8617), CodeTable::normal_limit_reduce},
    {top,  "泵柜1系统A状态氟泵高扬程调节",   reg(8619), CodeTable::off_limit_reduce},
    // unit_regs: registers 3501..3518
    {top,  "开/关机",  reg(3510), CodeTable::power_state},
    {top,  "一键快启", reg(3511), CodeTable::off_quickstart},
};

namespace {

constexpr bool sources_fit_status() {
  for (const StatusPoint& p : kStatusPoints) {
    if (p.source.kind == SourceKind::reg_pair) return false;
    if (p.source.kind == SourceKind::reg_bit && p.source.bit > 15) return false;
    if (static_cast<int>(p.table) >= kCodeTableCount) return false;
  }
  return true;
}

static_assert(all_rows_filled(kStatusPoints), "fewer status rows than kStatusPointCount");
static_assert(all_sources_located(kStatusPoints), "a status source lies outside the record");
static_assert(sources_fit_status(), "a status source must be a bit, register or register bit");
static_assert(in_rendering_order(kStatusPoints), "status rows out of rendering order");
static_assert(objects_follow_blocks(kStatusPoints), "status row in the wrong object");

}  // namespace

}  // namespace signals
