// What a run wrote to files, read back for checks: a whole file, and the summary text that
// the report page shows (the same text a run without --json prints).
#pragma once

#include <string>

namespace tooltest {

// The file's bytes; "" (and a test failure) when it cannot be read.
std::string fileText(const std::string& path);
// Replaces the file's bytes with `text`; false (and a test failure) when it cannot.
bool writeFile(const std::string& path, const std::string& text);

// The text of the report's summary, unescaped; "" (and a test failure) without one.
std::string reportSummary(const std::string& html);

} // namespace tooltest
