// The CSV's first line names the columns ("# pxname,svname,qcur,..."); columns are looked
// up by name, since their order is HAProxy's to extend.
#include "fleet/haproxy_stats.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "fleet/http_get.hpp"

namespace fleettest {
namespace {

// Empty fields between commas are kept, so "a,,b" gives three fields and the positions still match
// the header's. Nothing follows a final comma: "a,b," gives two. An empty line gives none. Quotes
// have no special meaning here.
std::vector<std::string> splitCsvLine(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ','))
        fields.push_back(field);
    return fields;
}

} // namespace

std::optional<std::vector<BackendServer>> readBackendServers(std::uint16_t statsPort)
{
    const HttpReply reply = httpGet(statsPort, "/stats;csv");
    if (reply.status != 200 || !reply.body.starts_with("# "))
        return std::nullopt;
    std::istringstream lines(reply.body);
    std::string line;
    std::getline(lines, line);
    // The check above guarantees the leading "# ", which must go or the first column would be
    // named "# pxname" and never be found.
    const std::vector<std::string> columns = splitCsvLine(line.substr(2));
    auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
    };
    const std::size_t proxy = column("pxname"), server = column("svname"), status = column("status"),
                      sessions = column("scur"), checkStatus = column("check_status"), checkCode = column("check_code");
    // A name that is missing from the header gets the index columns.size(), so this one maximum
    // shows whether any of the six is absent. It is also the shortest length a row must exceed
    // before it is indexed.
    const std::size_t lastUsed = std::max({proxy, server, status, sessions, checkStatus, checkCode});
    if (lastUsed >= columns.size())
        return std::nullopt;

    std::vector<BackendServer> servers;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = splitCsvLine(line);
        // Rows of other proxies and the backend's own total are passed over, as is a blank last
        // line, which has no fields.
        if (fields.size() <= lastUsed || fields[proxy] != "wstally" || fields[server] == "BACKEND")
            continue;
        servers.push_back({fields[server], fields[status], std::atol(fields[sessions].c_str()), fields[checkStatus],
                           fields[checkCode]});
    }
    return servers;
}

} // namespace fleettest
