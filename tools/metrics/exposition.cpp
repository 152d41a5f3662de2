/*
 * Turns metric families the caller has filled into the text of a scrape, appended to one string in
 * the order given. render() runs help texts and label values through the escape functions and
 * numbers through format_value(). It does not call the two name checks, so metric and label names
 * go out as they are and must be valid beforehand.
 */
#include "tools/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace metrics {

const char* const kContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// Plain ASCII ranges, so the locale plays no part and a byte of a UTF-8 letter is refused.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool valid_metric_name(const std::string& name) {
  if (name.empty() || !(letter(name[0]) || name[0] == ':')) return false;
  for (char c : name)
    if (!letter(c) && !digit(c) && c != ':') return false;
  return true;
}

bool valid_label_name(const std::string& name) {
  // A lone "_" passes: compare() sees one character against two and finds them different.
  if (name.empty() || !letter(name[0]) || name.compare(0, 2, "__") == 0) return false;
  for (char c : name)
    if (!letter(c) && !digit(c)) return false;
  return true;
}

std::string escape_label_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string escape_help(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // to_chars ignores the locale and writes no terminating zero, hence the string built from two
  // pointers. The longest double takes 24 characters, so the buffer always suffices.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

void render(const std::vector<Family>& families, std::string& out) {
  for (const Family& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " " + escape_help(f.help) + "\n";
    out += "# TYPE " + f.name + " " + f.type + "\n";
    for (const Sample& s : f.samples) {
      out += f.name;
      out += s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].first + "=\"" + escape_label_value(s.labels[i].second) + "\"";
        }
        out += '}';
      }
      out += ' ';
      // A sample's own text is neither checked nor escaped, so it must already read as a number.
      out += s.text.empty() ? format_value(s.value) : s.text;
      out += '\n';
    }
  }
}

}  // namespace metrics
