// Levels between stage ends are linear in time; a stage of zero duration is a step.
#include "engine/load_schedule.hpp"

#include <algorithm>
#include <cmath>

namespace wsload {

// Answers questions about a load plan, either a plain connection count or a list of timed stages,
// and cuts it into one portion per worker. The time queries walk the stages from the start,
// carrying the end time and level of the stage before, so a stage has meaning only after its
// predecessors and the first one rises from 0. LoadSchedule::share puts the count, the rate
// ceiling and the stage levels through partOf, so the portions of each add up to the whole.
// parseStages and stagesText convert between the list and its text form.
std::int64_t partOf(std::int64_t total, std::int64_t parts, std::int64_t which)
{
    // The first total % parts workers take one extra each: 10 over 3 gives 4, 3, 3. `parts` must
    // not be 0.
    return total / parts + (which < total % parts ? 1 : 0);
}

std::int64_t LoadSchedule::connectionsStarted() const
{
    if (!staged())
        return connections;
    std::int64_t started = 0, level = 0;
    for (const LoadStage& stage : stages) {
        // A fall adds nothing but lowers the base for the next rise: levels 100, 40, 90 start 100
        // + 0 + 50 = 150.
        started += std::max<std::int64_t>(0, stage.level - level);
        level = stage.level;
    }
    return started;
}

std::int64_t LoadSchedule::peakLevel() const
{
    if (!staged())
        return connections;
    std::int64_t peak = 0;
    for (const LoadStage& stage : stages)
        peak = std::max(peak, stage.level);
    return peak;
}

Micros LoadSchedule::totalDuration() const
{
    Micros total{};
    for (const LoadStage& stage : stages)
        total += stage.duration;
    return total;
}

double LoadSchedule::levelAt(Micros at) const
{
    double level = 0;
    Micros begin{};
    for (const LoadStage& stage : stages) {
        const Micros end = begin + stage.duration;
        if (at < end) {
            // For an `at` not before the start, `at` lies in [begin, end) here, so the duration is
            // above 0 and a step stage never reaches this division.
            const double done = static_cast<double>((at - begin).count()) / static_cast<double>(stage.duration.count());
            return level + (static_cast<double>(stage.level) - level) * done;
        }
        level = static_cast<double>(stage.level);
        begin = end;
    }
    return level;
}

namespace {

// The sum over the stages up to `at` of each stage's change in level, as `part` keeps it.
template <class Part>
double changeBy(const std::vector<LoadStage>& stages, Micros at, Part part)
{
    double total = 0, level = 0;
    Micros begin{};
    for (const LoadStage& stage : stages) {
        const Micros end = begin + stage.duration;
        const double change = static_cast<double>(stage.level) - level;
        if (at < end) {
            const double done = static_cast<double>((at - begin).count()) / static_cast<double>(stage.duration.count());
            // Within one stage the level moves in one direction, so filtering the partial change
            // is exact. With 10s:100,10s:40 at 15 s, 100 has risen and 30 fallen, which leaves
            // level 70.
            return total + part(change * done);
        }
        total += part(change);
        level = static_cast<double>(stage.level);
        begin = end;
    }
    return total;
}

} // namespace

double LoadSchedule::risenBy(Micros at) const
{
    return changeBy(stages, at, [](double change) { return std::max(change, 0.0); });
}

double LoadSchedule::fallenBy(Micros at) const
{
    return changeBy(stages, at, [](double change) { return std::max(-change, 0.0); });
}

std::size_t LoadSchedule::stageAt(Micros at) const
{
    Micros end{};
    for (std::size_t i = 0; i < stages.size(); ++i) {
        end += stages[i].duration;
        // A moment exactly on a boundary belongs to the next stage, so a stage of zero duration is
        // passed over.
        if (at < end)
            return i;
    }
    return stages.size();
}

LoadSchedule LoadSchedule::share(std::int64_t parts, std::int64_t which) const
{
    LoadSchedule part = *this;
    part.connections = partOf(connections, parts, which);
    if (rate > 0) {
        // Whole shares of the per-second ceiling, so that the workers' ceilings add up to it.
        const double whole = std::ceil(rate - 1e-9);
        // A rate of 2.5 over two workers has whole = 3, ceilings 2 and 1, and rates of about 1.67
        // and 0.83.
        const std::int64_t ceiling = partOf(static_cast<std::int64_t>(whole), parts, which);
        // A rate of 0 would mean no limit, so a worker left without a whole share still gets a
        // positive rate.
        part.rate = ceiling > 0 ? rate * static_cast<double>(ceiling) / whole : rate / static_cast<double>(parts);
    }
    for (LoadStage& stage : part.stages)
        stage.level = partOf(stage.level, parts, which);
    return part;
}

Outcome<std::vector<LoadStage>> parseStages(std::string_view text, std::int64_t maxLevel)
{
    std::vector<LoadStage> stages;
    const std::string want = "stages such as 30s:10000,5m:10000,30s:0 (DURATION:OPEN, comma-separated)";
    // `start` may equal the text's size: empty text or a trailing comma then gives an empty item,
    // which fails for want of a colon.
    std::size_t start = 0;
    // Each pass takes one stage.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        const std::string_view item = text.substr(start, comma - start);
        const auto colon = item.find(':');
        if (colon == std::string_view::npos)
            return Failure{"invalid stage \"" + std::string(item) + "\" in --stages: want " + want};
        auto duration = parseDuration(item.substr(0, colon));
        auto level = parseWholeNumber(item.substr(colon + 1));
        if (!duration || *duration > std::chrono::hours(24 * 365))
            return Failure{"invalid duration in stage \"" + std::string(item) + "\" of --stages: want " + want};
        if (!level || *level > maxLevel)
            return Failure{"invalid level in stage \"" + std::string(item) + "\" of --stages: want 0 to " +
                           std::to_string(maxLevel) + " open connections"};
        stages.push_back({*duration, *level});
        start = comma + 1;
    }
    // The list holds at least one stage here, since each pass either adds one or returns a
    // failure.
    if (std::all_of(stages.begin(), stages.end(), [](const LoadStage& s) { return s.level == 0; }))
        return Failure{"--stages never asks for an open connection: want at least one level above 0"};
    return stages;
}

std::string stagesText(const std::vector<LoadStage>& stages)
{
    std::string text;
    for (const LoadStage& stage : stages) {
        if (!text.empty())
            text += ',';
        text += std::to_string(stage.duration.count()) + "us:" + std::to_string(stage.level);
    }
    return text;
}

} // namespace wsload
