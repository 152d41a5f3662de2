#pragma once
#include <ostream>
#include <string>

// The human view of a signal document: the values the plug-in put in the text that code 801
// returned, labelled and grouped by the point tables. Active alarms first, then each section of
// the unit (indoor unit, compressor system A, outdoor unit 1, pump cabinet 1, electricity meter,
// unit parameters) with its points in register order; numbers rounded to their divisor's
// precision; texts as UTF-8.
namespace console {

// False with the reason when the text is not a signal document.
bool print_table(const std::string& document_text, std::ostream& out, std::string& error);

}  // namespace console
