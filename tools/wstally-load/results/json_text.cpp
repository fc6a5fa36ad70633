// Control characters become \u00XX; other bytes pass through as they are (UTF-8 stays UTF-8).
#include "results/json_text.hpp"

#include <cmath>
#include <cstdio>

namespace wsload {

// Builds JSON text by plain string appending, so each piece handed on must already be finished
// JSON. jsonArray and JsonObject::add insert values unescaped; keys alone pass through jsonString
// here. An object's closing brace comes only from text().
std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, out of this
            // branch.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string jsonNumber(std::optional<double> value, int decimals)
{
    // JSON has no form for NaN or infinity, so both become null.
    if (!value || !std::isfinite(*value))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

std::string jsonBool(bool value)
{
    return value ? "true" : "false";
}

std::string jsonArray(const std::vector<std::string>& values)
{
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i == 0 ? "" : ",") + values[i];
    return out + "]";
}

JsonObject& JsonObject::add(std::string_view key, std::string value)
{
    // An empty body_ marks the first field.
    body_ += body_.empty() ? "{" : ",";
    body_ += jsonString(key);
    body_ += ':';
    body_ += value;
    return *this;
}

} // namespace wsload
