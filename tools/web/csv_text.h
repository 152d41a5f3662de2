#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The downloads' CSV: fields quoted where RFC 4180 needs it, rows ended by CRLF, times in
// ISO 8601 UTC.
namespace web {

// The field as is, or in double quotes (its quotes doubled) when it holds a comma, a quote, a
// CR or an LF, or begins or ends with a space. A field a spreadsheet would run as a formula
// (beginning with = + - @ a tab or a CR, and not a plain number) is led by a single quote.
std::string csv_field(const std::string& text);
// The fields joined by commas, then CRLF.
std::string csv_row(const std::vector<std::string>& fields);
// "2026-12-16T16:34:31.123Z"
std::string iso_utc(int64_t ms);
// A number to `decimals` places, "-" never shown for zero.
std::string fixed(double value, int decimals);

}  // namespace web
