// The metrics as Prometheus reads them: escaping, names by its rules, one family per name,
// histogram buckets cumulative, the values and alarms of the latest cycle, the outputs' queues.
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/metrics/exposition.h"
#include "tools/metrics/metric_names.h"
#include "tools/metrics/metrics_output.h"
#include "tools/site/event_bus.h"

namespace {

using metrics::Family;

// getline drops the line ends, and a closing newline gives no extra element. An empty line inside
// the text does come back as "", which parse_sample refuses.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One sample line read back: name, labels (unescaped) and value text.
struct Parsed {
  std::string name;
  // Keyed by label name, so the order on the line is lost and a label written twice keeps only its
  // last value.
  std::map<std::string, std::string> labels;
  // Everything after the space, kept as text so that a test can tell "23.7" from a longer spelling
  // of nearly the same number.
  std::string value;
};

// Walks the line once with i: the name, the optional label block, one space, the value. For
// example velmora_x{site="s\"1"} 2.5 gives velmora_x, site as s"1, and 2.5. On false, p may be
// partly filled.
bool parse_sample(const std::string& line, Parsed& p) {
  size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  p.name = line.substr(0, i);
  // Lets a caller reuse one Parsed without labels of an earlier line staying in it.
  p.labels.clear();
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      const size_t eq = line.find('=', i);
      // The bound is tested before line[eq + 1] is read, so a line cut off right after '=' is
      // refused rather than read past.
      if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return false;
      const std::string name = line.substr(i, eq - i);
      std::string value;
      // eq is the '=' and eq + 1 the opening quote, so the value starts at eq + 2.
      size_t k = eq + 2;
      for (; k < line.size() && line[k] != '"'; ++k) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value. Only n changes meaning, to a line feed; an escaped quote or backslash stands for
        // itself.
        if (line[k] == '\\' && k + 1 < line.size()) {
          ++k;
          value += line[k] == 'n' ? '\n' : line[k];
        } else {
          value += line[k];
        }
      }
      // The line ended before the closing quote.
      if (k >= line.size()) return false;
      p.labels[name] = value;
      // k stands on the closing quote. The comma after it is optional here, so the last label
      // needs none and the loop ends on '}'.
      i = k + 1;
      if (i < line.size() && line[i] == ',') ++i;
    }
    // The loop also stops at the end of the line; without this check a block that is never closed
    // would pass.
    if (i >= line.size()) return false;
    ++i;
  }
  if (i >= line.size() || line[i] != ' ') return false;
  p.value = line.substr(i + 1);
  return true;
}

// Every line of an exposition checked by the format's rules; the samples returned.
std::vector<Parsed> check_exposition(const std::string& text) {
  std::vector<Parsed> samples;
  std::set<std::string> families;
  // Carried from line to line: HELP sets current, TYPE sets type, and the samples after them are
  // judged by both.
  std::string current, type;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // "# HELP " is seven characters, so the name runs from position 7 to the next space.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      // insert reports false for a name already seen, which catches a family whose samples are
      // split over two groups.
      EXPECT_TRUE(families.insert(name).second) << "family twice: " << name;
      EXPECT_TRUE(metrics::valid_metric_name(name)) << name;
      current = name;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      // TYPE has to name the family of the latest HELP line, so a TYPE that comes first or belongs
      // to another family fails here.
      EXPECT_EQ(line.substr(7, current.size()), current) << line;
      // Seven characters of "# TYPE ", the name, and one space come before the type.
      type = line.substr(8 + current.size());
      EXPECT_TRUE(type == "gauge" || type == "counter" || type == "histogram") << line;
      if (type == "counter") {
        EXPECT_GE(current.size(), 6u);
        EXPECT_EQ(current.substr(current.size() - 6), "_total") << current;
      }
      continue;
    }
    Parsed p;
    EXPECT_TRUE(parse_sample(line, p)) << line;
    // A sample belongs to the family declared just before it.
    const std::string base = p.name.substr(0, current.size());
    // Compares only the leading part, because a histogram's samples add _bucket, _sum or _count to
    // the family name. Other types must match in full, which the next check sees to.
    EXPECT_EQ(base, current) << line;
    if (type != "histogram") {
      EXPECT_EQ(p.name, current) << line;
    }
    for (const auto& [label, value] : p.labels) EXPECT_TRUE(metrics::valid_label_name(label)) << line;
    samples.push_back(p);
  }
  return samples;
}

// Builds a record as long as the catalog, in which a value's position is its signal's catalog
// index. Signals not named in the map keep the default SignalValue.
std::vector<site::SignalValue> values_with(const std::map<std::string, double>& set) {
  std::vector<site::SignalValue> v(site::signal_catalog().size());
  for (const auto& [id, number] : set) {
    const int i = site::find_signal(id);
    EXPECT_GE(i, 0) << id;
    // EXPECT_GE records an unknown id but does not stop the function, so the index is tested again
    // before it is used.
    if (i >= 0) v[i].number = number;
  }
  return v;
}

// A finished cycle as the output receives it. values may be null, which stands for a cycle that
// brought no values; seconds is what the duration histogram counts.
site::UnitEvent completed(const std::string& unit, double seconds,
                          std::shared_ptr<const std::vector<site::SignalValue>> values) {
  site::UnitEvent e;
  e.kind = site::UnitEvent::Kind::cycle_completed;
  e.unit = unit;
  e.time = site::WallClock::now();
  e.seconds = seconds;
  e.values = std::move(values);
  return e;
}

double number(const std::string& text) { return std::stod(text); }

// Returns the first sample of that name carrying at least the given labels; others on it are
// ignored. With only a unit given, null therefore proves that the unit has no series in that
// family. The pointer goes into all, which must outlive it.
const Parsed* find(const std::vector<Parsed>& all, const std::string& name,
                   const std::map<std::string, std::string>& labels) {
  for (const Parsed& p : all) {
    if (p.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) {
      const auto it = p.labels.find(k);
      // The && chain stops before it->second when the label is absent, so end() is never
      // dereferenced.
      match = match && it != p.labels.end() && it->second == v;
    }
    if (match) return &p;
  }
  return nullptr;
}

}  // namespace

TEST(MetricsExposition, EscapesLabelValuesAndHelpAndFormatsNumbers) {
  struct Case {
    std::string raw, label, help;
  };
  // Label values stand in quotes, so a quote needs a backslash there but not in HELP text.
  // Backslash and line feed are escaped in both, and UTF-8 text passes unchanged.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"机房", "机房", "机房"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics::escape_label_value(c.raw), c.label) << c.raw;
    EXPECT_EQ(metrics::escape_help(c.raw), c.help) << c.raw;
  }
  // The text must read back as the same double and be no longer than needed: 0.1 + 0.2 takes 17
  // digits, while 100000 becomes the shorter 1e+05.
  const std::vector<std::pair<double, std::string>> numbers = {
      {23.7, "23.7"}, {0, "0"}, {-5.5, "-5.5"}, {100000, "1e+05"}, {123456, "123456"}, {0.1 + 0.2, "0.30000000000000004"},
      {NAN, "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(metrics::format_value(v), text);

  std::string out;
  // The second family has no samples and must leave nothing in the text, not even its HELP and
  // TYPE lines.
  metrics::render({{"velmora_x", "gauge", "X\nY", {{"", {{"site", "s\"1"}}, 2.5}}},
                   {"velmora_empty", "gauge", "none", {}}},
                  out);
  EXPECT_EQ(out, "# HELP velmora_x X\\nY\n# TYPE velmora_x gauge\nvelmora_x{site=\"s\\\"1\"} 2.5\n");
}

TEST(MetricsNames, TheRulesOfPrometheus) {
  const std::vector<std::pair<std::string, bool>> metric_names = {
      {"velmora_up", true}, {"a:b_c9", true}, {"_x", true}, {"9x", false},
      {"return-air", false}, {"", false}, {"temp°", false}};
  for (const auto& [n, ok] : metric_names) EXPECT_EQ(metrics::valid_metric_name(n), ok) << n;
  // Stricter than metric names: a colon is refused, and so is a name starting with two
  // underscores, which Prometheus keeps for itself.
  const std::vector<std::pair<std::string, bool>> label_names = {
      {"unit", true}, {"point_id", true}, {"__name__", false}, {"a:b", false}, {"1a", false}, {"", false}};
  for (const auto& [n, ok] : label_names) EXPECT_EQ(metrics::valid_label_name(n), ok) << n;
}

TEST(MetricsNames, AnalogueFamiliesByQuantityWithTheirUnit) {
  struct Case {
    const char* id;
    const char* family;
    double factor;
  };
  // Points of one quantity share a family whatever their number or place in the id. The factor
  // turns the catalog's unit into the family's base unit: bar times 100000 is pascals, hours times
  // 3600 is seconds.
  const std::vector<Case> cases = {
      {"indoor.return_air_temp_avg", "velmora_return_air_temperature_celsius", 1},
      {"indoor.return_air_temp_2", "velmora_return_air_temperature_celsius", 1},
      {"indoor.return_air_humidity_1", "velmora_return_air_humidity_percent", 1},
      {"compressor.suction_pressure", "velmora_suction_pressure_pascals", 100000},
      {"indoor.supply_b_voltage", "velmora_supply_voltage_volts", 1},
      {"indoor.unit_run_hours", "velmora_unit_run_time_seconds", 3600},
  };
  for (const Case& c : cases) {
    const int i = site::find_signal(c.id);
    ASSERT_GE(i, 0) << c.id;
    const metrics::AnalogueFamily f = metrics::analogue_family(site::signal_catalog()[i]);
    EXPECT_EQ(f.name, c.family) << c.id;
    EXPECT_EQ(f.factor, c.factor) << c.id;
  }
  // Every family of the catalog: a valid name, and points of one unit of measure only.
  const metrics::AnalogueFamilies& all = metrics::analogue_families();
  const auto& catalog = site::signal_catalog();
  for (size_t f = 0; f < all.families.size(); ++f) {
    EXPECT_TRUE(metrics::valid_metric_name(all.families[f].name)) << all.families[f].name;
    std::set<std::string> units;
    // members[f] belongs to families[f] and holds catalog indices, so the two lists must stay in
    // step.
    for (int s : all.members[f]) units.insert(catalog[s].unit);
    EXPECT_LE(units.size(), 2u) << all.families[f].name;  // bar and Pa at most
  }
}

// Hands events to one output in a fixed order and renders once at the end, so each expected figure
// is either a total over those events or the last state they left. Changing or moving an event
// changes the checks below.
TEST(MetricsOutput, RendersTheLatestCycleHistogramLinkAndQueues) {
  site::SiteInfo info;
  // The quote and the backslash take the escaping through the whole output, not only through
  // escape_label_value.
  info.name = "hall \"A\"\\1";
  info.units = {{"crac-1", "l", 1, 1, ""}, {"crac-2", "l", 2, 2, ""}};
  auto out = std::make_shared<metrics::MetricsOutput>(info);

  // The bus's queue figures, read as a scrape would: an output not yet started holds four
  // events and lost two of six.
  site::EventBus bus;
  bus.add(out, 4);
  // The callback holds bus by reference, so the output may render only while bus is alive.
  out->set_queues([&bus] { return bus.queues(); });
  // These events wait in the queue and are not handled, so crac-2 still counts as a unit without
  // any cycle in the checks below.
  for (int i = 0; i < 6; ++i) bus.publish(completed("crac-2", 0.1, nullptr));

  // 21.0 must be gone from the result: the next cycle replaces it with 23.7.
  auto first = std::make_shared<const std::vector<site::SignalValue>>(
      values_with({{"indoor.return_air_temp_avg", 21.0}}));
  auto latest = std::make_shared<const std::vector<site::SignalValue>>(values_with(
      {{"indoor.return_air_temp_avg", 23.7}, {"indoor.return_air_temp_1", 24.399999618530273},
       {"indoor.smoke", 1}, {"compressor.suction_pressure", 7.5}}));
  site::UnitEvent online;
  online.kind = site::UnitEvent::Kind::online;
  online.unit = "crac-1";
  out->handle(online);
  out->handle(completed("crac-1", 0.07, first));
  // The engine's alarms: the cycle's standing list and a transition after it. The record's
  // alarm points are not read again (water leak is not set in it).
  site::UnitEvent second = completed("crac-1", 0.3, latest);
  const int smoke = site::find_signal("indoor.smoke"), water = site::find_signal("indoor.water_leak");
  ASSERT_GE(water, 0);
  // Standing alarms travel as catalog indices. The water leak raised afterwards has to join smoke,
  // not replace it.
  second.active_alarms = std::make_shared<const std::vector<int>>(std::vector<int>{smoke});
  out->handle(second);
  site::UnitEvent raised;
  raised.kind = site::UnitEvent::Kind::alarm;
  raised.unit = "crac-1";
  raised.raised = true;
  raised.alarm_index = water;
  raised.alarm_id = "indoor.water_leak";
  out->handle(raised);
  // This event sets no active_alarms either, yet both alarms are still expected to stand after it.
  out->handle(completed("crac-1", 3, nullptr));  // a cycle without values keeps the last ones
  site::UnitEvent broken;
  broken.kind = site::UnitEvent::Kind::cycle_broken;
  broken.unit = "crac-1";
  out->handle(broken);
  site::UnitEvent link;
  link.kind = site::UnitEvent::Kind::link_stats;
  link.unit = "crac-1";
  site::BlockStats row;
  row.name = "indoor_regs";
  // The outcomes add up to the requests: 6 replies, 2 timeouts and 1 CRC error make 9.
  row.requests = 9;
  row.replies = 6;
  row.timeouts = 2;
  row.crc_errors = 1;
  link.link = std::make_shared<const std::vector<site::BlockStats>>(std::vector<site::BlockStats>{row});
  out->handle(link);
  // A unit the site does not list must be ignored: no series with its name, and no effect on the
  // counts of crac-1.
  site::UnitEvent stranger = completed("not-in-site", 0.1, latest);
  out->handle(stranger);

  const std::string text = out->render();
  const std::vector<Parsed> s = check_exposition(text);
  EXPECT_EQ(text.find("not-in-site"), std::string::npos);
  EXPECT_NE(text.find("site=\"hall \\\"A\\\"\\\\1\""), std::string::npos) << text.substr(0, 400);

  const std::map<std::string, std::string> c1 = {{"unit", "crac-1"}};
  const std::map<std::string, std::string> c2 = {{"unit", "crac-2"}};
  // The family holds two points of crac-1, so the point label is needed to pick one.
  const Parsed* p = find(s, "velmora_return_air_temperature_celsius", {{"unit", "crac-1"}, {"point", "indoor.return_air_temp_avg"}});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value, "23.7");
  EXPECT_EQ(p->labels.at("site"), info.name);
  // At the point's precision, as the page writes it: not the float's 24.399999618530273.
  p = find(s, "velmora_return_air_temperature_celsius", {{"unit", "crac-1"}, {"point", "indoor.return_air_temp_1"}});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value, "24.4");
  p = find(s, "velmora_suction_pressure_pascals", {{"unit", "crac-1"}, {"point", "compressor.suction_pressure"}});
  ASSERT_NE(p, nullptr);
  // 7.5 bar times the family's factor of 100000.
  EXPECT_EQ(p->value, "750000");
  // No values yet for crac-2: no analogue or alarm series of it.
  EXPECT_EQ(find(s, "velmora_return_air_temperature_celsius", c2), nullptr);
  EXPECT_EQ(find(s, "velmora_alarm_active", c2), nullptr);

  // Alarms: one series per alarm point, 1 only where the engine says one stands.
  size_t alarm_points = 0;
  // The comparison adds 1 for an alarm point and 0 for any other signal.
  for (const auto& sig : site::signal_catalog()) alarm_points += sig.kind == site::SignalKind::alarm;
  std::set<std::string> active, all;
  for (const Parsed& x : s)
    if (x.name == "velmora_alarm_active" && x.labels.at("unit") == "crac-1") {
      all.insert(x.labels.at("alarm"));
      if (x.value == "1") {
        active.insert(x.labels.at("alarm"));
      } else {
        EXPECT_EQ(x.value, "0");
      }
    }
  EXPECT_EQ(all.size(), alarm_points);
  EXPECT_EQ(active, (std::set<std::string>{"indoor.smoke", "indoor.water_leak"}));

  EXPECT_EQ(find(s, "velmora_unit_online", c1)->value, "1");
  // A unit never reported online still has its series, at 0, unlike its values and alarms, which
  // are absent.
  EXPECT_EQ(find(s, "velmora_unit_online", c2)->value, "0");
  // The two cycles with values and the one without; the broken cycle goes to its own counter.
  EXPECT_EQ(find(s, "velmora_cycles_completed_total", c1)->value, "3");
  EXPECT_EQ(find(s, "velmora_cycles_broken_total", c1)->value, "1");
  EXPECT_NE(find(s, "velmora_last_good_cycle_age_seconds", c1), nullptr);
  // Without a good cycle there is no age to give, so the series is left out.
  EXPECT_EQ(find(s, "velmora_last_good_cycle_age_seconds", c2), nullptr);

  // The histogram: cumulative buckets ending in +Inf equal to the count, and the sum.
  double last = -1;
  std::string last_le;
  for (const Parsed& x : s)
    if (x.name == "velmora_cycle_duration_seconds_bucket" && x.labels.at("unit") == "crac-1") {
      // last starts at -1, below any count, so the first bucket passes; after that no bucket may
      // hold less than the one before it.
      EXPECT_GE(number(x.value), last) << x.labels.at("le");
      last = number(x.value);
      last_le = x.labels.at("le");
      // The cycles took 0.07, 0.3 and 3 seconds. The first counts from 0.1 upwards, the second
      // from 0.5 and the third from 5. Bounds not listed here are only checked for not falling.
      const std::map<std::string, std::string> expected = {
          {"0.05", "0"}, {"0.1", "1"}, {"0.25", "1"}, {"0.5", "2"}, {"2", "2"}, {"5", "3"}};
      const auto want = expected.find(last_le);
      if (want != expected.end()) {
        EXPECT_EQ(x.value, want->second) << last_le;
      }
    }
  // Holds the bound of the last bucket in output order, which check_exposition preserves.
  EXPECT_EQ(last_le, "+Inf");
  EXPECT_EQ(last, 3);
  EXPECT_EQ(find(s, "velmora_cycle_duration_seconds_count", c1)->value, "3");
  // 0.07 + 0.3 + 3, compared with a tolerance because the sum is made in floating point.
  EXPECT_NEAR(number(find(s, "velmora_cycle_duration_seconds_sum", c1)->value), 3.37, 1e-9);

  const std::vector<std::pair<std::string, std::string>> outcomes = {
      {"reply", "6"}, {"timeout", "2"}, {"crc", "1"}, {"exception", "0"}, {"other", "0"}};
  // Outcomes that never happened must still have a series, at 0.
  for (const auto& [outcome, count] : outcomes) {
    p = find(s, "velmora_requests_total", {{"unit", "crac-1"}, {"block", "indoor_regs"}, {"outcome", outcome}});
    ASSERT_NE(p, nullptr) << outcome;
    EXPECT_EQ(p->value, count) << outcome;
  }

  p = find(s, "velmora_output_queue_depth", {{"output", "metrics"}});
  ASSERT_NE(p, nullptr) << text.substr(0, 2000);
  EXPECT_EQ(p->value, "4");
  EXPECT_EQ(find(s, "velmora_output_dropped_events_total", {{"output", "metrics"}})->value, "2");
  EXPECT_EQ(find(s, "velmora_output_queue_capacity", {{"output", "metrics"}})->value, "4");
}

// The history state of each unit that keeps one: 1, 0 from its failure, 1 again once it
// resumes; a unit without a history has no series, and a unit a reload adds has its own.
TEST(MetricsOutput, HistoryStatePerUnit) {
  site::SiteInfo info;
  info.name = "hall";
  info.units = {{"stored", "l", 1, 1, "/var/lib/velmora/stored"}, {"plain", "l", 2, 2, ""}};
  metrics::MetricsOutput out(info);
  auto event = [](site::UnitEvent::Kind kind, const std::string& unit) {
    site::UnitEvent e;
    e.kind = kind;
    e.unit = unit;
    e.reason = "No space left on device";
    return e;
  };
  // Renders afresh on each call, so it shows the state after the latest event, and "none" keeps a
  // missing series apart from a 0. Each render also goes through the format checks.
  auto state = [&out](const std::string& unit) -> std::string {
    const std::vector<Parsed> s = check_exposition(out.render());
    const Parsed* p = find(s, "velmora_unit_history_ok", {{"unit", unit}});
    return p == nullptr ? "none" : p->value;
  };
  using K = site::UnitEvent::Kind;
  // All rows act on the same output, so each expects the state left by the rows before it. A
  // failure reported for plain must neither give it a series nor change stored.
  const struct {
    K kind;
    const char* unit;
    const char* stored;
    const char* plain;
  } steps[] = {
      {K::online, "stored", "1", "none"},
      {K::history_failed, "stored", "0", "none"},
      {K::history_failed, "plain", "0", "none"},
      {K::cycle_completed, "stored", "0", "none"},  // polled on: still failing
      {K::history_resumed, "stored", "1", "none"},
  };
  for (const auto& step : steps) {
    out.handle(event(step.kind, step.unit));
    EXPECT_EQ(state("stored"), step.stored) << static_cast<int>(step.kind);
    EXPECT_EQ(state("plain"), step.plain) << static_cast<int>(step.kind);
  }
  const std::string text = out.render();
  EXPECT_NE(text.find("# TYPE velmora_unit_history_ok gauge\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP velmora_unit_history_ok "), std::string::npos);

  // The event carries a whole new site description, a copy of the old one with fresh appended;
  // info itself stays as it was.
  auto site = std::make_shared<site::SiteInfo>(info);
  site->units.push_back({"fresh", "l", 3, 3, "/var/lib/velmora/fresh"});
  site::UnitEvent added = event(K::unit_added, "fresh");
  added.site = site;
  out.handle(added);
  EXPECT_EQ(state("fresh"), "1");
  out.handle(event(K::history_failed, "fresh"));
  EXPECT_EQ(state("fresh"), "0");
  // Neither adding fresh nor its failure may touch the state of a unit that was there before.
  EXPECT_EQ(state("stored"), "1");
}
