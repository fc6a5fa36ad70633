/*
 * Keeps response headers in a plain list that is scanned by name without regard to case, so
 * duplicates and order survive until a header is set again or erased.
 */
#include "http/response_headers.hpp"

#include <algorithm>

#include "http/request.hpp"

namespace http {

void ResponseHeaders::set(std::string_view name, std::string_view value)
{
    // Without this, set() would leave earlier values beside the new one.
    erase(name);
    add(name, value);
}

void ResponseHeaders::add(std::string_view name, std::string_view value)
{
    headers_.push_back({std::string(name), std::string(value)});
}

void ResponseHeaders::erase(std::string_view name)
{
    std::erase_if(headers_, [&](const Header& header) { return equalsIgnoringCase(header.name, name); });
}

bool ResponseHeaders::contains(std::string_view name) const
{
    return std::any_of(headers_.begin(), headers_.end(),
                       [&](const Header& header) { return equalsIgnoringCase(header.name, name); });
}

} // namespace http
