#include "signals/points.h"

namespace signals {

namespace {
constexpr Obj top = Obj::top;
constexpr Obj comp = Obj::compressor;
constexpr Rendering scaled = Rendering::scaled;
constexpr Rendering counter = Rendering::counter;
constexpr Rendering reserved_bit = Rendering::reserved_bit;
}  // namespace

// Measured values, running times, energy counters and the unit's set-points and limits, shown as
// numbers. Divisor 1 shows the register unscaled. An energy counter is a signed 32-bit count of
// hundredths in a register pair, high register first; its rendering divides by 100 itself, so its
// divisor field stays 1. The key "压机系统A状态预留" appears twice: register 8109 at top level and
// the reserved bit 8136 inside the compressor object. Rows are in rendering order.
constexpr AnaloguePoint kAnaloguePoints[kAnaloguePointCount] = {
    // compressor_bits: bits 8101..8200
    {comp, "压机系统A状态预留", bit(8136), reserved_bit, 1},
    // indoor_regs_1: registers 7001..7063
    {top,  "室内机状态室外环境平均温度",     reg(7002), scaled,  10},
    {top,  "室内机状态送风平均温度",         reg(7003), scaled,  10},
    {top,  "室内机状态氟泵进入温度",         reg(7004), scaled,  10},
    {top,  "室内机状态回风平均温度",         reg(7005), scaled,  10},
    {top,  "室内机状态机组回风1湿度",        reg(7006), scaled,  10},
    {top,  "室内机状态机组累计运行时间",     reg(7007), scaled,   1},
    {top,  "室内机状态机组送风温度1",        reg(7008), scaled,  10},
    {top,  "室内机状态机组送风温度2",        reg(7009), scaled,  10},
    {top,  "室内机状态机组送风温度3",        reg(7010), scaled,  10},
    {top,  "室内机状态机组回风温度1",        reg(7011), scaled,  10},
    {top,  "室内机状态机组回风温度2",        reg(7012), scaled,  10},
    {top,  "室内机状态机组回风温度3",        reg(7013), scaled,  10},
    {top,  "室内机状态A路电源电压",          reg(7014), scaled,   1},
    {top,  "室内机状态机组送风1湿度",        reg(7015), scaled,  10},
    {top,  "室内机状态室内制冷需求",         reg(7016), scaled,   1},
    {top,  "室内机状态室内加热需求",         reg(7017), scaled,   1},
    {top,  "室内机状态室内加湿需求",         reg(7018), scaled,   1},
    {top,  "室内机状态室内除湿需求",         reg(7019), scaled,   1},
    {top,  "室内机状态加湿器累计运行时间",   reg(7020), scaled,   1},
    {top,  "室内机状态过滤网累计运行时间",   reg(7021), scaled,   1},
    {top,  "室内机状态送风机1目标转速",      reg(7024), scaled,   1},
    {top,  "室内机状态送风机2目标转速",      reg(7025), scaled,   1},
    {top,  "室内机状态过滤网压差值",         reg(7028), scaled,  10},
    {top,  "室内机状态送风机1累计运行时间",  reg(7029), scaled,   1},
    {top,  "室内机状态1#电加热累计运行时间", reg(7030), scaled,   1},
    {top,  "室内机状态2#电加热累计运行时间", reg(7031), scaled,   1},
    {top,  "室内机状态送回风压差值",         reg(7032), scaled,  10},
    {top,  "室内机状态机组送风量",           reg(7033), scaled,   1},
    {top,  "室内机状态机组制冷量",           reg(7034), scaled,  10},
    {top,  "室内机状态送风机2累计运行时间",  reg(7036), scaled,   1},
    {top,  "室内机状态B路电源电压",          reg(7037), scaled,   1},
    {top,  "室内机状态送风机1运行转速",      reg(7039), scaled,   1},
    {top,  "室内机状态送风机2运行转速",      reg(7040), scaled,   1},
    {top,  "室内机状态送风机3运行转速",      reg(7041), scaled,   1},
    {top,  "室内机状态送风机4运行转速",      reg(7042), scaled,   1},
    {top,  "室内机状态送风机5运行转速",      reg(7043), scaled,   1},
    {top,  "室内机状态送风机6运行转速",      reg(7044), scaled,   1},
    {top,  "室内机状态送风机7运行转速",      reg(7045), scaled,   1},
    {top,  "室内机状态送风机8运行转速",      reg(7046), scaled,   1},
    {top,  "室内机状态远程送回风温度1",      reg(7048), scaled,  10},
    {top,  "室内机状态远程送回风温度2",      reg(7049), scaled,  10},
    {top,  "室内机状态远程送回风温度3",      reg(7050), scaled,  10},
    {top,  "室内机状态远程送回风温度4",      reg(7051), scaled,  10},
    {top,  "室内机状态远程送回风温度5",      reg(7052), scaled,  10},
    {top,  "室内机状态远程送回风温度6",      reg(7053), scaled,  10},
    {top,  "室内机状态送风机9运行转速",      reg(7054), scaled,   1},
    {top,  "室内机状态送风机10运行转速",     reg(7055), scaled,   1},
    {top,  "室内机状态送风机11运行转速",     reg(7056), scaled,   1},
    {top,  "室内机状态送风机12运行转速",     reg(7057), scaled,   1},
    {top,  "室内机状态送风机13运行转速",     reg(7058), scaled,   1},
    {top,  "室内机状态送风机14运行转速",     reg(7059), scaled,   1},
    {top,  "室内机状态送风机15运行转速",     reg(7060), scaled,   1},
    {top,  "室内机状态送风机16运行转速",     reg(7061), scaled,   1},
    // indoor_regs_2: registers 7064..7096
    {top,  "室内机状态室内空气含湿量",     reg(7064), scaled,  10},
    {top,  "室内机状态目标空气含湿量",     reg(7065), scaled,  10},
    {top,  "室内机状态压机子模式运行时间", reg(7067), scaled,   1},
    {top,  "室内机状态混合子模式运行时间", reg(7068), scaled,   1},
    {top,  "室内机状态氟泵子模式运行时间", reg(7069), scaled,   1},
    {top,  "室内机状态远程送回风湿度1",    reg(7072), scaled,  10},
    {top,  "室内机状态远程送回风湿度2",    reg(7073), scaled,  10},
    {top,  "室内机状态远程送回风湿度3",    reg(7074), scaled,  10},
    {top,  "室内机状态远程送回风湿度4",    reg(7075), scaled,  10},
    {top,  "室内机状态远程送回风湿度5",    reg(7076), scaled,  10},
    {top,  "室内机状态远程送回风湿度6",    reg(7077), scaled,  10},
    {top,  "室内机状态室内回风露点",       reg(7080), scaled,  10},
    {top,  "室内机状态A相电压",            reg(7081), scaled,  10},
    {top,  "室内机状态B相电压",            reg(7082), scaled,  10},
    {top,  "室内机状态C相电压",            reg(7083), scaled,  10},
    {top,  "室内机状态A相电流",            reg(7084), scaled,  10},
    {top,  "室内机状态B相电流",            reg(7085), scaled,  10},
    {top,  "室内机状态C相电流",            reg(7086), scaled,  10},
    {top,  "室内机状态整机消耗功率",       reg(7087), scaled,  10},
    {top,  "室内机状态制冷输出比",         reg(7088), scaled,   1},
    {top,  "室内机状态送风机功率",         reg(7089), scaled,   1},
    {top,  "室内机状态回风温度显示值",     reg(7090), scaled,  10},
    {top,  "室内机状态送风温度显示值",     reg(7091), scaled,  10},
    {top,  "室内机状态氟泵目标扬程",       reg(7093), scaled,  10},
    {top,  "室内机状态低载目标低压压力",   reg(7094), scaled,  10},
    {top,  "室内机状态低载目标压力偏差",   reg(7095), scaled,  10},
    {top,  "室内机状态低载目标吸气过热度", reg(7096), scaled,  10},
    // indoor_regs_3: registers 7097..7120
    {top,  "室内机状态机组回风湿度2",         reg(7097), scaled,  10},
    {top,  "室内机状态机组送风湿度2",         reg(7098), scaled,  10},
    {top,  "室内机状态总功率因数",            reg(7099), scaled, 100},
    {top,  "室内机状态制冷/除湿累计运行时间", reg(7100), scaled,   1},
    {top,  "室内机状态本次轮值累计运行时间",  reg(7101), scaled,   1},
    {top,  "室内机状态本次轮值累计停机时间",  reg(7102), scaled,   1},
    {top,  "室内机状态供电电源频率",          reg(7103), scaled, 100},
    {top,  "室内机状态回风平均湿度",          reg(7105), scaled,  10},
    {top,  "室内机状态送风平均湿度",          reg(7106), scaled,  10},
    {top,  "室内机状态机组送风温度4",         reg(7107), scaled,  10},
    {top,  "室内机状态送风机电流",            reg(7110), scaled,  10},
    {top,  "室内机状态送风机17运行转速",      reg(7113), scaled,   1},
    {top,  "室内机状态送风机18运行转速",      reg(7114), scaled,   1},
    {top,  "室内机状态送风机19运行转速",      reg(7115), scaled,   1},
    {top,  "室内机状态送风机20运行转速",      reg(7116), scaled,   1},
    {top,  "室内机状态送风机21运行转速",      reg(7117), scaled,   1},
    {top,  "室内机状态送风机22运行转速",      reg(7118), scaled,   1},
    {top,  "室内机状态送风机23运行转速",      reg(7119), scaled,   1},
    {top,  "室内机状态送风机24运行转速",      reg(7120), scaled,   1},
    // compressor_regs: registers 8101..8138
    {top,  "压机系统A状态吸气温度值1",         reg(8101), scaled,  10},
    {top,  "压机系统A状态排气温度值",          reg(8102), scaled,  10},
    {top,  "压机系统A状态EEV1开度",            reg(8103), scaled,   1},
    {top,  "压机系统A状态吸气过热度1",         reg(8104), scaled,  10},
    {top,  "压机系统A状态压缩机运行频率",      reg(8105), scaled,   1},
    {top,  "压机系统A状态吸气压力值",          reg(8107), scaled,  10},
    {top,  "压机系统A状态氟泵累计运行时间",    reg(8108), scaled,   1},
    {top,  "压机系统A状态预留",                reg(8109), scaled,   1},
    {top,  "压机系统A状态压机累计运行时间",    reg(8110), scaled,   1},
    {top,  "压机系统A状态压缩机运行电流值",    reg(8111), scaled,  10},
    {top,  "压机系统A状态压缩机目标频率",      reg(8112), scaled,   1},
    {top,  "压机系统A状态变频器输出电压",      reg(8113), scaled,  10},
    {top,  "压机系统A状态2245",                reg(8114), scaled,  10},
    {top,  "压机系统A状态压缩机功率",          reg(8116), scaled,   1},
    {top,  "压机系统A状态外风机1累计运行时间", reg(8117), scaled,   1},
    {top,  "压机系统A状态外风机2累计运行时间", reg(8118), scaled,   1},
    {top,  "压机系统A状态排气过热度",          reg(8120), scaled,  10},
    {top,  "压机系统A状态液管温度值",          reg(8121), scaled,  10},
    {top,  "压机系统A状态阀前过冷度",          reg(8122), scaled,  10},
    {top,  "压机系统A状态吸气温度值2",         reg(8135), scaled,  10},
    {top,  "压机系统A状态泵前过冷度",          reg(8136), scaled,  10},
    {top,  "压机系统A状态EEV2开度",            reg(8137), scaled,   1},
    {top,  "压机系统A状态吸气过热度2",         reg(8138), scaled,  10},
    // outdoor_regs: registers 8501..8512
    {top,  "室外机1系统A状态外风机目标转速",   reg(8502), scaled,   1},
    {top,  "室外机1系统A状态室外环境温度",     reg(8503), scaled,  10},
    {top,  "室外机1系统A状态冷凝压力值",       reg(8505), scaled,  10},
    {top,  "室外机1系统A状态室外风机电流",     reg(8507), scaled,  10},
    {top,  "室外机1系统A状态喷淋水泵进口压力", reg(8508), scaled,  10},
    {top,  "室外机1系统A状态喷淋水泵出口压力", reg(8509), scaled,  10},
    {top,  "室外机1系统A状态室外风机功率",     reg(8510), scaled,   1},
    {top,  "室外机1系统A状态外风机1运行转速",  reg(8511), scaled,   1},
    {top,  "室外机1系统A状态外风机2运行转速",  reg(8512), scaled,   1},
    // pump_regs: registers 8601..8632
    {top,  "泵柜1系统A状态氟泵进口压力值", reg(8603), scaled,  10},
    {top,  "泵柜1系统A状态氟泵出口压力值", reg(8604), scaled,  10},
    {top,  "泵柜1系统A状态氟泵目标转速",   reg(8605), scaled,   1},
    {top,  "泵柜1系统A状态氟泵运行扬程",   reg(8613), scaled,  10},
    {top,  "泵柜1系统A状态氟泵电流",       reg(8618), scaled,  10},
    {top,  "泵柜1系统A状态氟泵运行转速",   reg(8620), scaled,   1},
    {top,  "泵柜1系统A状态氟泵进口温度",   reg(8624), scaled,  10},
    {top,  "泵柜1系统A状态氟泵功率",       reg(8625), scaled,   1},
    {top,  "泵柜1系统A状态氟泵电压",       reg(8626), scaled,  10},
    // meter_regs: registers 8801..8864
    {top,  "电量信息整机总用电量",     reg_pair(8801), counter,      1},  // 8801/8802
    {top,  "电量信息机组当日用电量",   reg_pair(8803), counter,      1},  // 8803/8804
    {top,  "电量信息机组前1日用电量",  reg_pair(8805), counter,      1},  // 8805/8806
    {top,  "电量信息机组前2日用电量",  reg_pair(8807), counter,      1},  // 8807/8808
    {top,  "电量信息机组前3日用电量",  reg_pair(8809), counter,      1},  // 8809/8810
    {top,  "电量信息机组前4日用电量",  reg_pair(8811), counter,      1},  // 8811/8812
    {top,  "电量信息机组前5日用电量",  reg_pair(8813), counter,      1},  // 8813/8814
    {top,  "电量信息机组前6日用电量",  reg_pair(8815), counter,      1},  // 8815/8816
    {top,  "电量信息机组前7日用电量",  reg_pair(8817), counter,      1},  // 8817/8818
    {top,  "电量信息机组前8日用电量",  reg_pair(8819), counter,      1},  // 8819/8820
    {top,  "电量信息机组前9日用电量",  reg_pair(8821), counter,      1},  // 8821/8822
    {top,  "电量信息机组前10日用电量", reg_pair(8823), counter,      1},  // 8823/8824
    {top,  "电量信息机组前11日用电量", reg_pair(8825), counter,      1},  // 8825/8826
    {top,  "电量信息机组前12日用电量", reg_pair(8827), counter,      1},  // 8827/8828
    {top,  "电量信息机组前13日用电量", reg_pair(8829), counter,      1},  // 8829/8830
    {top,  "电量信息机组前14日用电量", reg_pair(8831), counter,      1},  // 8831/8832
    {top,  "电量信息机组前15日用电量", reg_pair(8833), counter,      1},  // 8833/8834
    {top,  "电量信息机组前16日用电量", reg_pair(8835), counter,      1},  // 8835/8836
    {top,  "电量信息机组前17日用电量", reg_pair(8837), counter,      1},  // 8837/8838
    {top,  "电量信息机组前18日用电量", reg_pair(8839), counter,      1},  // 8839/8840
    {top,  "电量信息机组前19日用电量", reg_pair(8841), counter,      1},  // 8841/8842
    {top,  "电量信息机组前20日用电量", reg_pair(8843), counter,      1},  // 8843/8844
    {top,  "电量信息机组前21日用电量", reg_pair(8845), counter,      1},  // 8845/8846
    {top,  "电量信息机组前22日用电量", reg_pair(8847), counter,      1},  // 8847/8848
    {top,  "电量信息机组前23日用电量", reg_pair(8849), counter,      1},  // 8849/8850
    {top,  "电量信息机组前24日用电量", reg_pair(8851), counter,      1},  // 8851/8852
    {top,  "电量信息机组前25日用电量", reg_pair(8853), counter,      1},  // 8853/8854
    {top,  "电量信息机组前26日用电量", reg_pair(8855), counter,      1},  // 8855/8856
    {top,  "电量信息机组前27日用电量", reg_pair(8857), counter,      1},  // 8857/8858
    {top,  "电量信息机组前28日用电量", reg_pair(8859), counter,      1},  // 8859/8860
    {top,  "电量信息机组前29日用电量", reg_pair(8861), counter,      1},  // 8861/8862
    {top,  "电量信息机组前30日用电量", reg_pair(8863), counter,      1},  // 8863/8864
    // unit_regs: registers 3501..3518
    {top,  "机组回风温度", reg(3501), scaled,  10},
    {top,  "机组送风温度", reg(3502), scaled,  10},
    {top,  "机组回风湿度", reg(3505), scaled,  10},
    {top,  "回风高温告警", reg(3506), scaled,  10},
    {top,  "回风低温告警", reg(3507), scaled,  10},
    {top,  "回风高湿告警", reg(3508), scaled,  10},
    {top,  "回风低湿告警", reg(3509), scaled,  10},
    {top,  "来电启动延时", reg(3513), scaled,   1},
    {top,  "送风高温告警", reg(3514), scaled,  10},
    {top,  "送风低温告警", reg(3515), scaled,  10},
    {top,  "机组送风湿度", reg(3516), scaled,  10},
    {top,  "送风高湿告警", reg(3517), scaled,  10},
    {top,  "送风低湿告警", reg(3518), scaled,  10},
};

namespace {

constexpr bool renderings_fit_sources() {
  for (const AnaloguePoint& p : kAnaloguePoints) {
    switch (p.rendering) {
      case Rendering::scaled:
        if (p.source.kind != SourceKind::reg) return false;
        if (p.divisor != 1 && p.divisor != 10 && p.divisor != 100) return false;
        break;
      case Rendering::counter:
        // The low register is the next address, in the same block.
        if (p.source.kind != SourceKind::reg_pair || p.divisor != 1) return false;
        if (velmora::locate(velmora::BlockKind::registers, p.source.address + 1) !=
            p.source.offset + 2)
          return false;
        break;
      case Rendering::reserved_bit:
        if (p.source.kind != SourceKind::bit || p.divisor != 1) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

constexpr std::size_t count_of(Rendering r) {
  std::size_t n = 0;
  for (const AnaloguePoint& p : kAnaloguePoints)
    if (p.rendering == r) ++n;
  return n;
}

static_assert(all_rows_filled(kAnaloguePoints), "fewer analogue rows than kAnaloguePointCount");
static_assert(all_sources_located(kAnaloguePoints), "an analogue source lies outside the record");
static_assert(renderings_fit_sources(), "an analogue rendering does not fit its source");
static_assert(in_rendering_order(kAnaloguePoints), "analogue rows out of rendering order");
static_assert(objects_follow_blocks(kAnaloguePoints), "analogue row in the wrong object");
static_assert(count_of(Rendering::scaled) == 153 && count_of(Rendering::counter) == 32 &&
                  count_of(Rendering::reserved_bit) == 1,
              "153 scaled registers, 32 energy counters and one reserved bit");

}  // namespace

}  // namespace signals
