// One file compiled into the program: its name in the set and its bytes, which live for
// the whole run. embed_file() (cmake/embed_file.cmake) generates these.
#pragma once

#include <string_view>

namespace staticfiles {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};

} // namespace staticfiles
