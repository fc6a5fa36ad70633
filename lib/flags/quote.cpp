// %q quoting of option values and defaults: UTF-8 decoding, a printability test and the
// escape forms \", \\, \n..., \xNN, \uNNNN and \UNNNNNNNN.
#include "flags/quote.hpp"

#include <cstdint>
#include <optional>

namespace flags {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

struct Decoded {
    char32_t rune;
    std::size_t width;
};

// Decodes one well-formed UTF-8 sequence (no overlong forms, no surrogates, nothing
// above U+10FFFF); nothing for any other byte sequence.
std::optional<Decoded> decodeRune(std::string_view text)
{
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(0);
    std::size_t width = 0;
    char32_t rune = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2, rune = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3, rune = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4, rune = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < width) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < width; ++i) {
        if ((byteAt(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        rune = (rune << 6) | (byteAt(i) & 0x3F);
    }
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{rune, width};
}

// Close to Unicode's graphic characters plus the ASCII space: control, format,
// separator-space, private-use and noncharacter code points are not printable.
// Unassigned code points are treated as printable.
bool isPrintable(char32_t rune)
{
    if (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) {
        return false;
    }
    if (rune < 0xA0) {
        return true;
    }
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range notPrintable[] = {
        {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    if ((rune & 0xFFFE) == 0xFFFE) {
        return false; // U+xxFFFE and U+xxFFFF in every plane
    }
    for (const Range& range : notPrintable) {
        if (rune >= range.first && rune <= range.last) {
            return false;
        }
    }
    return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hexDigits[(value >> shift) & 0xF];
    }
}

void appendEscapedByte(std::string& out, unsigned char byte)
{
    out += "\\x";
    appendHex(out, byte, 2);
}

void appendAscii(std::string& out, char c)
{
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
        appendEscapedByte(out, static_cast<unsigned char>(c));
    } else {
        out += c;
    }
}

} // namespace

std::string quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        if (lead < 0x80) {
            appendAscii(out, text.front());
            text.remove_prefix(1);
            continue;
        }
        const std::optional<Decoded> decoded = decodeRune(text);
        if (!decoded) {
            appendEscapedByte(out, lead);
            text.remove_prefix(1);
            continue;
        }
        if (isPrintable(decoded->rune)) {
            out.append(text.substr(0, decoded->width));
        } else if (decoded->rune < 0x10000) {
            out += "\\u";
            appendHex(out, decoded->rune, 4);
        } else {
            out += "\\U";
            appendHex(out, decoded->rune, 8);
        }
        text.remove_prefix(decoded->width);
    }
    out += '"';
    return out;
}

} // namespace flags
