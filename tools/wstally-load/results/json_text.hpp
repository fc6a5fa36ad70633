// Writing JSON text by hand for the summary, the per-second lines and the metrics: strings
// escaped, numbers without exponents, objects built field by field in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsload {

std::string jsonString(std::string_view text);
// `decimals` digits after the point; "null" for nullopt.
std::string jsonNumber(std::optional<double> value, int decimals);
std::string jsonBool(bool value);
std::string jsonArray(const std::vector<std::string>& values); // values already JSON

class JsonObject {
public:
    // `value` is JSON text.
    JsonObject& add(std::string_view key, std::string value);
    JsonObject& add(std::string_view key, std::uint64_t value) { return add(key, std::to_string(value)); }
    std::string text() const { return body_.empty() ? "{}" : body_ + "}"; }

private:
    std::string body_;
};

} // namespace wsload
