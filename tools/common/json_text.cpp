/*
 * Turns a JSON value into one line of text, and parses text under limits on size and depth. The
 * checks run on the raw characters, so text over a limit is refused before a reader is even built.
 * The result goes into a local value first, so the caller's root changes only on success.
 */
#include "tools/common/json_text.h"

#include <memory>

namespace tools {

std::string compact_json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // 15 significant digits: a value at a point's precision prints as written (24.4, not the
  // 24.399999999999999 of 17 digits).
  builder["precision"] = 15;
  return Json::writeString(builder, value);
}

namespace {

// The deepest nesting of arrays and objects in the text, strings skipped; stops counting once
// past `limit`.
int nesting_depth(const std::string& text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and brackets after it stay uncounted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
      // With a limit of 16 the seventeenth open bracket returns 17 here, without reading the rest.
      if (deepest > limit) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool parse_json_bounded(const std::string& text, const JsonBounds& bounds, Json::Value& root,
                        std::string& error) {
  if (text.size() > bounds.max_bytes) {
    error = "too large (" + std::to_string(text.size()) + " bytes, at most " +
            std::to_string(bounds.max_bytes) + ")";
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    error = "a NUL byte in the text";
    return false;
  }
  if (nesting_depth(text, bounds.max_depth) > bounds.max_depth) {
    error = "nested too deep (at most " + std::to_string(bounds.max_depth) + " levels)";
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Eight levels looser than the check above, so text that is nested too deep gets that check's
  // message, not the reader's exception.
  builder["stackLimit"] = bounds.max_depth + 8;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string reader_error;
  bool parsed = false;
  Json::Value value;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &reader_error);
  } catch (const std::exception& e) {
    reader_error = e.what();
  }
  if (!parsed) {
    // The reader's "* Line 1, Column 9\n  Syntax error: ...": its first error on one line.
    error.clear();
    for (char c : reader_error.substr(0, reader_error.find("\n*", 1))) {
      if (c == '\n') c = ' ';
      if (!(c == ' ' && (error.empty() || error.back() == ' '))) error += c;
    }
    while (!error.empty() && error.back() == ' ') error.pop_back();
    if (error.rfind("* ", 0) == 0) error.erase(0, 2);
    if (error.empty()) error = "not valid JSON";
    return false;
  }
  root = std::move(value);
  return true;
}

}  // namespace tools
