// A whole text as one number of type Number (decimal, no sign for unsigned types, nothing
// before or after): the reader of every count and slot in report lines and histograms.
#pragma once

#include <charconv>
#include <string_view>

namespace wsload {

template <class Number>
bool readNumber(std::string_view text, Number& value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace wsload
