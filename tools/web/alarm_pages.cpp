// The alarm log's and the downloads' answers of the live page.
#include <chrono>

#include "tools/web/csv_text.h"
#include "tools/web/pages.h"
#include "tools/web/range_query.h"
#include "tools/web/request.h"
#include "tools/web/trend_range.h"

namespace web {

namespace {

constexpr size_t kMaxAlarmRows = 5000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             site::WallClock::now().time_since_epoch())
      .count();
}

// The body is taken by value and moved along, which spares a copy of a long table.
Reply csv_reply(std::string body, const std::string& filename) {
  Reply r;
  r.type = "text/csv; charset=utf-8";
  r.body = std::move(body);
  // Unit names and point ids are plain ASCII of [A-Za-z0-9_.-], nothing to escape.
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  return r;
}

}  // namespace

// The clock is read once, so the range, the durations of alarms still active and the reply's
// now_ms all refer to the same instant. The CSV and the JSON are built from the same entries under
// the same row cap.
Reply Pages::alarms(const std::string& target, const std::string& unit, bool csv) const {
  const auto& log = options_.alarm_log;
  if (!log) return refusal(503, "this server keeps no alarm log", true);
  const int64_t now = now_ms();
  RangeQuery q;
  std::string error;
  if (!parse_range_query(raw_query(target), now, false, q, error)) return refusal(400, error, true);
  const std::vector<alarm_log::Entry> entries = log->entries(unit, q.from_ms, q.to_ms, kMaxAlarmRows);
  if (csv) {
    // An alarm still active has an empty cleared cell, and its duration is worked out with the
    // request's `now`.
    std::string body = csv_row({"unit", "alarm", "alarm_id", "raised", "cleared", "duration_s", "active"});
    for (const alarm_log::Entry& e : entries)
      body += csv_row({e.unit, e.name, e.id, iso_utc(e.raised_ms),
                       e.active() ? "" : iso_utc(e.cleared_ms), fixed(e.duration_s(now), 3),
                       e.active() ? "yes" : "no"});
    return csv_reply(std::move(body), unit + "-alarms.csv");
  }
  Json::Value v;
  if (!unit.empty()) v["unit"] = unit;
  v["from_ms"] = static_cast<Json::Int64>(q.from_ms);
  v["to_ms"] = static_cast<Json::Int64>(q.to_ms);
  v["now_ms"] = static_cast<Json::Int64>(now);
  // Made an array from the start, so that a range without alarms answers [] and not null.
  Json::Value list(Json::arrayValue);
  for (const alarm_log::Entry& e : entries) {
    Json::Value a;
    a["unit"] = e.unit;
    a["name"] = e.name;
    a["id"] = e.id;
    a["raised_ms"] = static_cast<Json::Int64>(e.raised_ms);
    // Null while the alarm is active, so the key is present in every row.
    a["cleared_ms"] = e.active() ? Json::Value() : Json::Value(static_cast<Json::Int64>(e.cleared_ms));
    a["active"] = e.active();
    a["duration_s"] = e.duration_s(now);
    list.append(a);
  }
  v["alarms"] = list;
  // Judged by the count alone: 5000 rows read as truncated even when the range held exactly that
  // many.
  v["truncated"] = entries.size() >= kMaxAlarmRows;
  return json(v);
}

// Gives one analogue point over a time range, from the unit's history file when it has one, else
// from the points held in memory. Both sources fill the same list, so the rows are written in one
// way whichever was used.
Reply Pages::trend_csv(const std::string& target, const std::string& unit) const {
  RangeQuery q;
  std::string error;
  if (!parse_range_query(raw_query(target), now_ms(), true, q, error)) return refusal(400, error, true);
  const int s = find_signal(q.signal);
  // The negative index of an unknown id has to be caught first, before it is used on the catalog.
  if (s < 0 || signal_catalog()[s].kind != SignalKind::analogue)
    return refusal(400, "signal must be the id of an analogue point (see /api/signals)", true);
  const SignalInfo& info = signal_catalog()[s];
  const std::string history = output_.history_of(unit);

  std::vector<TrendPoint> points;
  if (!history.empty()) {
    std::vector<std::vector<uint8_t>> records;
    if (!history_range(history, q.from_ms, q.to_ms, kMaxTrendCsvRows, records, error))
      return refusal(500, error, true);
    // Each record is raw bytes; only its time and this one point are decoded from it.
    for (const auto& r : records)
      points.emplace_back(record_time_ms(r.data()), analogue_value(info, r.data()));
  } else {
    // No history file: the cycles this run has followed.
    std::vector<TrendPoint> run;
    if (!output_.trend_points(unit, s, static_cast<int>(kTrendCapacity), run, error))
      return refusal(500, error, true);
    // trend_points() is given no range, so the requested one is applied here, both ends included.
    for (const TrendPoint& p : run)
      if (p.first >= q.from_ms && p.first <= q.to_ms) points.push_back(p);
  }
  // Decimals follow the divisor up to two: 1 gives 0, 10 gives 1, 100 and 1000 both give 2. A
  // counter is written whole whatever its divisor.
  const int decimals = info.counter ? 0 : info.divisor >= 100 ? 2 : info.divisor >= 10 ? 1 : 0;
  // The value column is headed by the point's id, which is also part of the file name.
  std::string body = csv_row({"time", "epoch_ms", info.id});
  for (const TrendPoint& p : points)
    body += csv_row({iso_utc(p.first), std::to_string(p.first), fixed(p.second, decimals)});
  return csv_reply(std::move(body), unit + "-" + info.id + ".csv");
}

}  // namespace web
