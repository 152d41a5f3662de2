#include "signals/points.h"

namespace signals {

// Texts for the values 0, 1 and 2, in Chinese and in English, one row per CodeTable in enum order.
constexpr CodeTexts kCodeTables[kCodeTableCount] = {
    {{"关机", "开机", nullptr},              {"Off", "On", nullptr}},                                // power_state
    {{"从机", "主机", nullptr},              {"Slave", "Master", nullptr}},                          // slave_master
    {{"关闭", "开启", nullptr},              {"Off", "On", nullptr}},                                // off_on
    {{"停止", "开启", nullptr},              {"Stopped", "Running", nullptr}},                       // stop_on
    {{"否", "是", nullptr},                  {"No", "Yes", nullptr}},                                // no_yes
    {{"断开", "闭合", nullptr},              {"Open", "Closed", nullptr}},                           // open_closed
    {{"正常", "故障", nullptr},              {"Normal", "Fault", nullptr}},                          // normal_fault
    {{"无停机故障", "有停机故障", nullptr},  {"No fault stop", "Fault stop", nullptr}},              // fault_stop
    {{"远程关机", "面板关机", nullptr},      {"Remote off", "Panel off", nullptr}},                  // shutdown_source
    {{"关闭", "快启", nullptr},              {"Off", "Quick start", nullptr}},                       // off_quickstart
    {{"压机", "氟泵", "混合"},               {"Compressor", "Refrigerant pump", "Mixed"}},           // sub_mode
    {{"分闸", "合闸", "脱扣"},               {"Open", "Closed", "Tripped"}},                         // breaker_state
    {{"自投自复", "自投不自复", "互为备用"}, {"Auto return", "No auto return", "Mutual standby"}},   // ats_mode
    {{"关闭", "限频", "降频"},               {"Off", "Frequency limited", "Frequency lowered"}},     // off_limit_reduce
    {{"关闭", "限频", "升频"},               {"Off", "Frequency limited", "Frequency raised"}},      // off_limit_raise
    {{"正常", "限频", "降频"},               {"Normal", "Frequency limited", "Frequency lowered"}},  // normal_limit_reduce
    {{"正常", "限频", "升频"},               {"Normal", "Frequency limited", "Frequency raised"}},   // normal_limit_raise
};

namespace {

constexpr bool every_table_names_0_and_1() {
  for (const CodeTexts& t : kCodeTables)
    if (t.text[0] == nullptr || t.text[1] == nullptr) return false;
  return true;
}
static_assert(every_table_names_0_and_1(), "a code table row is missing");

// Every Chinese text has an English text, and no English text stands without a Chinese one.
constexpr bool every_text_in_english() {
  for (const CodeTexts& t : kCodeTables)
    for (int v = 0; v < 3; ++v)
      if ((t.text[v] == nullptr) != (t.english[v] == nullptr) ||
          (t.english[v] != nullptr && !printable_ascii(t.english[v])))
        return false;
  return printable_ascii(kInvalidTextEnglish);
}
static_assert(every_text_in_english(), "a code table text has no English text");

}  // namespace

}  // namespace signals
