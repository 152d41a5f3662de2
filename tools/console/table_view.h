#pragma once
#include <cstdint>
#include <ostream>
#include <string>

// The human view of a signal document: the values the plug-in put in the text that code 801
// returned, labelled and grouped by the point tables. Active alarms first, then each section of
// the unit (indoor unit, compressor system A, outdoor unit 1, pump cabinet 1, electricity meter,
// unit parameters) with its points in register order; numbers rounded to their divisor's
// precision; texts as UTF-8. In Chinese each point is labelled with the unit's own name, its
// document key, and a status shows the document's text; in English with the point table's label,
// a value with its unit of measure, and a status's English text: ASCII only.
namespace console {

enum class Language : uint8_t { zh, en };

// The language `--lang` names ("en" or "zh"); "" follows the locale: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty. A locale of a language other than Chinese
// (en_US.UTF-8, de_DE...) gives English; a Chinese one (zh_CN...), C, POSIX or none gives Chinese,
// the unit's own names.
Language table_language(const std::string& option);
Language language_of_locale(const char* lc_all, const char* lc_messages, const char* lang);

// False with the reason when the text is not a signal document.
bool print_table(const std::string& document_text, std::ostream& out, std::string& error,
                 Language language = Language::zh);

}  // namespace console
