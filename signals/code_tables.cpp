#include "signals/points.h"

namespace signals {

// Texts for the values 0, 1 and 2, one row per CodeTable in enum order.
constexpr CodeTexts kCodeTables[kCodeTableCount] = {
    {{"关机", "开机", nullptr}},               // power_state
    {{"从机", "主机", nullptr}},               // slave_master
    {{"关闭", "开启", nullptr}},               // off_on
    {{"停止", "开启", nullptr}},               // stop_on
    {{"否", "是", nullptr}},                   // no_yes
    {{"断开", "闭合", nullptr}},               // open_closed
    {{"正常", "故障", nullptr}},               // normal_fault
    {{"无停机故障", "有停机故障", nullptr}},   // fault_stop
    {{"远程关机", "面板关机", nullptr}},       // shutdown_source
    {{"关闭", "快启", nullptr}},               // off_quickstart
    {{"压机", "氟泵", "混合"}},                // sub_mode
    {{"分闸", "合闸", "脱扣"}},                // breaker_state
    {{"自投自复", "自投不自复", "互为备用"}},  // ats_mode
    {{"关闭", "限频", "降频"}},                // off_limit_reduce
    {{"关闭", "限频", "升频"}},                // off_limit_raise
    {{"正常", "限频", "降频"}},                // normal_limit_reduce
    {{"正常", "限频", "升频"}},                // normal_limit_raise
};

namespace {

constexpr bool every_table_names_0_and_1() {
  for (const CodeTexts& t : kCodeTables)
    if (t.text[0] == nullptr || t.text[1] == nullptr) return false;
  return true;
}
static_assert(every_table_names_0_and_1(), "a code table row is missing");

}  // namespace

}  // namespace signals
