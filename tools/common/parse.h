#pragma once
#include <string>

#include <json/json.h>

// Parsing of the texts people hand the tools: settings and scenario files, numbers on the
// command line.
namespace tools {

// Parses a whole text as strict JSON (nothing may follow the value). False with the reader's
// first error line when it is not valid, nested deeper than the reader follows included.
bool parse_json(const std::string& text, Json::Value& root, std::string& error,
                bool reject_duplicate_keys = false);

// A JSON value that is a whole number within low..high (never throws, however large the number).
bool json_whole_number(const Json::Value& value, long long low, long long high, long long& out);

// A decimal whole number within low..high, the whole text and nothing else.
bool whole_number(const std::string& text, long long low, long long high, long long& out);

}  // namespace tools
