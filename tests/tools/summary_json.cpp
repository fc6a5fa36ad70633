// Paths split on ".", each part an object key.
#include "summary_json.hpp"

#include <gtest/gtest.h>

namespace tooltest {

boost::json::value parseJson(const std::string& text)
{
    // With an error code given, malformed text is reported through it instead of by an exception.
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(text, error);
    if (error || !value.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << text.substr(0, 300);
        // Becomes a JSON null, in which jsonAt finds no keys.
        return nullptr;
    }
    return value;
}

const boost::json::value* jsonAt(const boost::json::value& root, const std::string& path)
{
    // "run.start.late_ms" steps through run, start and late_ms. An absent key or a value that is
    // not an object gives null, which ends the loop.
    const boost::json::value* at = &root;
    std::size_t start = 0;
    // Each pass descends one key.
    while (at != nullptr && start <= path.size()) {
        const auto dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        at = at->is_object() ? at->as_object().if_contains(key) : nullptr;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return at;
}

std::optional<double> jsonNumberAt(const boost::json::value& root, const std::string& path)
{
    const boost::json::value* value = jsonAt(root, path);
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    // Converts integers as well, so 300 and 300.0 compare equal in the tests.
    return value->to_number<double>();
}

} // namespace tooltest
