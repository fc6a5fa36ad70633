// Edit distance with swaps of neighbours (the optimal string alignment distance): short
// names only, so three rows of a table are plenty.
#include "cli/closest_name.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace wsload {
namespace {

bool sameLetter(char a, char b)
{
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

std::size_t editDistance(std::string_view a, std::string_view b)
{
    // Rows i-2, i-1 and i of the table: edits from a's first i letters to b's first j.
    std::vector<std::size_t> older(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = sameLetter(a[i - 1], b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
            if (i > 1 && j > 1 && sameLetter(a[i - 1], b[j - 2]) && sameLetter(a[i - 2], b[j - 1]))
                current[j] = std::min(current[j], older[j - 2] + 1);
        }
        std::swap(older, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

bool begins(std::string_view name, std::string_view start)
{
    return name.size() >= start.size() && std::equal(start.begin(), start.end(), name.begin(), sameLetter);
}

} // namespace

std::string_view closestName(std::string_view given, std::span<const std::string_view> known)
{
    if (given.size() < 3)
        return {};
    std::string_view nearest;
    std::size_t nearestDistance = (given.size() + 2) / 3 + 1; // one past the most allowed
    for (std::string_view name : known)
        if (const std::size_t distance = editDistance(given, name); distance < nearestDistance) {
            nearest = name;
            nearestDistance = distance;
        }
    if (!nearest.empty())
        return nearest;
    const auto begun = [&](std::string_view name) { return begins(name, given); };
    const auto first = std::find_if(known.begin(), known.end(), begun);
    if (first != known.end() && std::find_if(first + 1, known.end(), begun) == known.end())
        return *first;
    return {};
}

} // namespace wsload
