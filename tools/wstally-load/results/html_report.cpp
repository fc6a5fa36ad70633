// Everything is inline: the page fetches nothing, runs no script, and reads the same from a
// file, a mail or an artefact store.
#include "results/html_report.hpp"

#include "results/report_charts.hpp"
#include "values/number_text.hpp"

namespace wsload {
namespace {

// Builds the report page as one string from top to bottom: style, facts, thresholds, then targets
// and first errors where there are some, the charts and the text summary. URLs, error texts and
// the run's other strings pass through escaped() on their way into the page, while the charts are
// appended as they come, being HTML already. The command line is quoted for a shell first and
// escaped for HTML second, so the reader sees the shell's quotes as they were written.
std::string escaped(const std::string& text)
{
    std::string out;
    // One pass over the input, so the ampersand of an entity just written is not escaped again.
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    return out;
}

// A word with none of the listed characters stays bare. Others go in single quotes, within which
// only the single quote needs care: it closes the quotes, adds an escaped quote and opens them
// again, so it's becomes 'it'\''s'. An empty word becomes '', as it would otherwise vanish from
// the command.
std::string quotedWord(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\"'\\$`!*?[]{}()<>|&;#~") == std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

std::string reportHtml(const RunResult& r, const Verdict& verdict)
{
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<title>wstally-load " +
                       escaped(r.url) + "</title>\n<style>body{font-family:sans-serif;margin:2em;color:#222}"
                       "section{margin-bottom:2em}pre{background:#f4f4f4;padding:1em;white-space:pre-wrap}"
                       "td{padding:0 1em 0 0}.passed{color:#176f2c}.failed{color:#b00020;font-weight:bold}"
                       "code{overflow-wrap:anywhere}"
                       "figure.chart{margin:0 0 1.8em 0}figure.chart figcaption{font-weight:bold;margin-bottom:.3em}"
                       ".legend{display:flex;flex-wrap:wrap;gap:.2em 1.4em;font-size:13px}"
                       ".legend i{display:inline-block;width:18px;vertical-align:middle;margin-right:.4em}"
                       ".note{font-size:13px;color:#555}.plot{display:flex;padding-right:16px}"
                       ".plot svg{flex:none;overflow:visible;font-family:sans-serif}.plot svg.area{flex:1 1 0;min-width:0}"
                       "</style>\n</head>\n<body>\n";
    page += "<h1>wstally-load " + escaped(r.url) + "</h1>\n<section><table>\n";
    std::string command = "wstally-load";
    for (const std::string& word : r.meta.commandLine)
        command += " " + quotedWord(word);
    // The interruption is named only when the verdict is not passed; an interrupted run that
    // passed reads just "passed".
    const std::pair<const char*, std::string> facts[] = {
        {"Started", r.meta.startedAt}, {"Host", r.meta.host},   {"Version", r.meta.version},
        {"Command", command},          {"Target", r.url},
        {"Verdict", verdict.passed ? "passed" : r.interrupted ? "failed (interrupted)" : "failed"}};
    // The verdict's row is found by its name to get its colour class, so renaming it means
    // changing both the list and this test.
    for (const auto& [name, value] : facts)
        page += std::string("<tr><td>") + name + "</td><td" +
                (std::string(name) == "Verdict" ? std::string(" class=\"") + (verdict.passed ? "passed" : "failed") + "\"" : "") +
                "><code>" + escaped(value) + "</code></td></tr>\n";
    page += "</table></section>\n<section><h2>Thresholds</h2><table>\n";
    for (const ThresholdResult& result : verdict.thresholds)
        page += std::string("<tr><td class=\"") + (result.passed ? "passed\">passed" : "failed\">FAILED") +
                "</td><td><code>" + escaped(result.threshold.text) + "</code></td><td>" + escaped(result.actual.shown) +
                "</td></tr>\n";
    page += "</table></section>\n";
    if (r.targets.size() > 1) {
        page += "<section><h2>Targets</h2><table>\n<tr><th>URL</th><th>weight</th><th>opened</th><th>open at most</th>"
                "<th>failed</th><th>dropped</th><th>closed</th><th>handshake p50</th><th>p99</th></tr>\n";
        for (std::size_t i = 0; i < r.targets.size(); ++i) {
            // A target beyond the end of the totals gets an empty tally, so it keeps its row and
            // nothing is read past the end.
            const TargetTally tally = i < r.totals.targets.size() ? r.totals.targets[i] : TargetTally{};
            page += "<tr><td><code>" + escaped(r.targets[i].url) + "</code></td>";
            // The order must follow the header cells above, from weight to closed. The weight is
            // cast because a braced list in a range-for needs one common type.
            for (std::uint64_t value : {static_cast<std::uint64_t>(r.targets[i].weight), tally.connected,
                                        r.targets[i].peakHeld, tally.failed, tally.dropped, tally.closed})
                page += "<td>" + countText(value) + "</td>";
            page += "<td>" + formatLatency(tally.handshake.quantileMicros(0.5)) + "</td><td>" +
                    formatLatency(tally.handshake.quantileMicros(0.99)) + "</td></tr>\n";
        }
        page += "</table></section>\n";
    }
    // Either list alone is enough to open the section; worker problems have no key of their own
    // and share a fixed label.
    if (!r.details.empty() || !r.workerProblems.empty()) {
        page += "<section><h2>First errors</h2><ul>\n";
        for (const FailureDetail& detail : r.details)
            page += "<li><b>" + escaped(detail.key) + "</b>: " + escaped(detail.text) + "</li>\n";
        for (const std::string& problem : r.workerProblems)
            page += "<li><b>worker</b>: " + escaped(problem) + "</li>\n";
        page += "</ul></section>\n";
    }
    page += "<section><h2>Over the run</h2>\n" + timeChartsHtml(r) + latencyChartsHtml(r) + "</section>\n";
    // The summary is plain text, so it is escaped, and the pre element keeps its line breaks and
    // runs of spaces.
    page += "<section><h2>Summary</h2><pre>" + escaped(formatSummaryText(r, verdict)) + "</pre></section>\n";
    page += "</body>\n</html>\n";
    return page;
}

} // namespace wsload
