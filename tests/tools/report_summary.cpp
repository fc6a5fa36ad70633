/*
 * Reads and writes files as raw bytes and cuts the summary out of a report page, reporting a
 * problem as a gtest failure and still returning, so the calling test decides whether to go on.
 */
#include "report_summary.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tooltest {

std::string fileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing first flushes the buffer, so a write that fails only then still shows in the
    // stream's state.
    file.close();
    if (!file)
        ADD_FAILURE() << "cannot write " << path;
    return static_cast<bool>(file);
}

std::string reportSummary(const std::string& html)
{
    const std::string open = "<section><h2>Summary</h2><pre>", close = "</pre>";
    const auto start = html.find(open);
    const auto end = start == std::string::npos ? start : html.find(close, start);
    if (end == std::string::npos) {
        ADD_FAILURE() << "no summary in the report: " << html.substr(0, 300);
        return {};
    }
    std::string text = html.substr(start + open.size(), end - start - open.size());
    // "&amp;" comes last so that "&amp;lt;" ends as "&lt;" and not as "<". The search resumes at +
    // 1, past the character just put in.
    const std::pair<std::string, std::string> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities)
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, entity.size(), character);
    return text;
}

} // namespace tooltest
