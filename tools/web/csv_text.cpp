#include "tools/web/csv_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace web {

namespace {

// "-12", "3.5", "-0.25": what a spreadsheet reads as a number and nothing else.
bool plain_number(const std::string& text) {
  size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t fraction = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++fraction;
    if (fraction == 0) return false;
  }
  return i == text.size();
}

// A cell a spreadsheet would take for a formula (=, +, -, @, a tab or a CR first): a unit named
// "-A1" or "=HYPERLINK(...)" must stay text, so it is led by a single quote. Numbers stay numbers.
bool formula_like(const std::string& text) {
  return !text.empty() && std::string("=+-@\t\r").find(text.front()) != std::string::npos &&
         !plain_number(text);
}

}  // namespace

std::string csv_field(const std::string& cell) {
  const std::string text = formula_like(cell) ? "'" + cell : cell;
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_row(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += ',';
    row += csv_field(fields[i]);
  }
  row += "\r\n";
  return row;
}

std::string iso_utc(int64_t ms) {
  const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int milli = static_cast<int>(ms - secs * 1000);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm {};
  gmtime_r(&t, &tm);
  char buf[96];  // room for any year an int holds
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

std::string fixed(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  double v = std::round(value * scale) / scale;
  if (v == 0) v = 0;  // no "-0.0"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace web
