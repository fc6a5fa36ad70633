// Test names from the case tables' descriptions: "path without WebSocket" becomes
// "PathWithoutWebSocket", as GoogleTest wants (letters and digits only).
#pragma once

#include <cctype>
#include <string>

namespace tooltest {

inline std::string caseName(const char* description)
{
    std::string name;
    bool upper = true;
    for (const char* c = description; *c != '\0'; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c))) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        upper = false;
    }
    return name;
}

} // namespace tooltest
