/*
 * Parses whole JSON texts and range-checked whole numbers, reporting bad input as false. The
 * number readers assign out only after their last check, so a default the caller put there
 * survives a refusal.
 */
#include "tools/common/parse.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tools {

bool parse_json(const std::string& text, Json::Value& root, std::string& error,
                bool reject_duplicate_keys) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  if (reject_duplicate_keys) builder["rejectDupKeys"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string reader_error;
  bool parsed = false;
  try {
    // The reader fills root directly, so its contents are not to be used after a failure.
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &reader_error);
  } catch (const Json::Exception& e) {
    // The reader throws instead of failing on text nested deeper than it will follow.
    reader_error = e.what();
  }
  if (!parsed) error = reader_error.substr(0, reader_error.find('\n'));
  return parsed;
}

bool json_whole_number(const Json::Value& value, long long low, long long high, long long& out) {
  // isInt64 first: asLargestInt throws for integers of 2^63 and more.
  if (!value.isIntegral() || !value.isInt64()) return false;
  const long long v = value.asLargestInt();
  if (v < low || v > high) return false;
  out = v;
  return true;
}

bool whole_number(const std::string& text, long long low, long long high, long long& out) {
  // strtoll would read an empty text as 0 without complaint.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // errno catches numbers beyond long long, and end catches text left over, as in "12x".
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

}  // namespace tools
