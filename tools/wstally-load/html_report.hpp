// The --report page: one self-contained HTML file with inline SVG charts of the run.
#pragma once

#include <string>

#include "run_result.hpp"

namespace wsload {

// Returns an empty string when written, else why not.
std::string writeHtmlReport(const std::string& path, const RunResult& result);

} // namespace wsload
