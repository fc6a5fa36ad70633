// The set-up rate's window is one second, taken between timeline samples (every 250 ms).
#include "run_result.hpp"

#include <algorithm>

namespace wsload {

// Derives set-up rates by differencing the timeline's cumulative handshake counts. The backward
// search takes the nearest sample at least a second older, with 1e-6 for rounding; without one,
// everything so far counts. With 1200 now and 900 then, the rate is 300.
double setupRateAt(const std::vector<TimelineSample>& timeline, std::size_t sample)
{
    const TimelineSample& now = timeline[sample];
    std::uint64_t before = 0;
    for (std::size_t i = sample; i-- > 0;)
        if (timeline[i].seconds <= now.seconds - 1.0 + 1e-6) {
            before = timeline[i].connected;
            break;
        }
    return static_cast<double>(now.connected - before);
}

std::optional<double> busiestSecond(const std::vector<TimelineSample>& timeline)
{
    std::optional<double> busiest;
    for (std::size_t i = 0; i < timeline.size(); ++i)
        if (timeline[i].connected > 0)
            busiest = std::max(busiest.value_or(0), setupRateAt(timeline, i));
    return busiest;
}

} // namespace wsload
