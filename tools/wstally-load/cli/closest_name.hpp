// "Did you mean ...?" for a mistyped option or metric: the known name nearest by edits.
// It knows nothing of what the names mean; callers add their own aliases first.
#pragma once

#include <span>
#include <string_view>

namespace wsload {

// The name in `known` that `given` most likely misspells, compared without case: the
// nearest by edits (a letter added, dropped, changed, or two neighbours swapped) when that
// takes at most one edit per three letters of `given`, rounded up (the first in `known` on
// a tie); else the only name that `given` begins, when it has three letters or more; else "".
std::string_view closestName(std::string_view given, std::span<const std::string_view> known);

} // namespace wsload
