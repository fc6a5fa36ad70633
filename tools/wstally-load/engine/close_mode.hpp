// How held connections are closed at the end: a close handshake, or a reset.
#pragma once

#include <cstdint>

namespace wsload {

enum class CloseMode : std::uint8_t { graceful, abort };

} // namespace wsload
