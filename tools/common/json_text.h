#pragma once
#include <cstddef>
#include <string>

#include <json/json.h>

// The one way the gateway writes JSON on a single line, and the one way it reads JSON that comes
// from outside (a command from the page or the broker, a line of a file read back at start):
// bounded in size and depth before the parser sees it, so no message can exhaust the stack or
// make the parser throw.
namespace tools {

// The value as compact JSON text on one line (no spaces, UTF-8 left as it is).
std::string compact_json(const Json::Value& value);

struct JsonBounds {
  size_t max_bytes = 4096;
  int max_depth = 16;
};

// Strict JSON: one value and nothing after it but white space, no comments, no NUL byte,
// duplicate keys refused. The size and the nesting depth are checked on the raw text first.
// False with a one-line reason ("too large", "nested too deep", or the parser's first error).
// Never throws.
bool parse_json_bounded(const std::string& text, const JsonBounds& bounds, Json::Value& root,
                        std::string& error);

}  // namespace tools
