#pragma once
#include <string>
#include <utility>
#include <vector>

// Prometheus's text exposition format (version 0.0.4): metric families, each with its HELP and
// TYPE lines and then all of its samples together, one per line. Pure text, no state.
namespace metrics {

// The Content-Type a scrape is answered with.
extern const char* const kContentType;

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  Sample() = default;
  Sample(std::string suffix_, Labels labels_, double value_, std::string text_ = {})
      : suffix(std::move(suffix_)), labels(std::move(labels_)), value(value_),
        text(std::move(text_)) {}
  std::string suffix;  // "", or "_bucket", "_sum", "_count" of a histogram
  Labels labels;
  double value = 0;
  std::string text;  // when not empty, written as it is instead of `value` (a point's decimals)
};

struct Family {
  std::string name;
  std::string type;  // "gauge", "counter" or "histogram"
  std::string help;
  std::vector<Sample> samples;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool valid_metric_name(const std::string& name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (kept for Prometheus itself).
bool valid_label_name(const std::string& name);

// A label value inside its quotes: backslash, double quote and line feed escaped.
std::string escape_label_value(const std::string& value);
// A HELP text: backslash and line feed escaped.
std::string escape_help(const std::string& text);
// The shortest text that reads back as the same double; "NaN", "+Inf", "-Inf".
std::string format_value(double value);

// Every family in turn; families without samples are left out.
void render(const std::vector<Family>& families, std::string& out);

}  // namespace metrics
