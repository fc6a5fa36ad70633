// The header fields of a response, in the order set. Plain strings of any length: nothing
// here can fail on a value built from what a client sent (a long redirect target, say).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http {

class ResponseHeaders {
public:
    struct Header {
        std::string name;
        std::string value;
    };

    // Replaces every header named `name` (ASCII case ignored) with one at the end.
    void set(std::string_view name, std::string_view value);
    // Adds one more header of that name at the end, keeping the others.
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    bool contains(std::string_view name) const;

    auto begin() const { return headers_.begin(); }
    auto end() const { return headers_.end(); }

private:
    std::vector<Header> headers_;
};

} // namespace http
