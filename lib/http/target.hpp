// Request text helpers: split a target into its path and raw query, decode percent-escapes,
// trim header values. Pure functions; no normalisation beyond what each one says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct TargetParts {
    std::string_view path;  // still percent-encoded; empty for an authority-form target
    std::string_view query; // the raw query, without "?"
};

// Origin-form ("/p?q"), absolute-form ("http://host/p?q") and, for CONNECT,
// authority-form ("host:port", giving an empty path). Anything else: nullopt.
std::optional<TargetParts> splitTarget(std::string_view target, bool isConnect);

// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> decodePercent(std::string_view text);

// `text` without the leading and trailing characters found in `characters` (by default the
// optional whitespace around header values).
std::string_view trim(std::string_view text, std::string_view characters = " \t");

// Escapes the five HTML special characters, for texts placed in attribute values.
std::string escapeHtml(std::string_view text);

} // namespace http
