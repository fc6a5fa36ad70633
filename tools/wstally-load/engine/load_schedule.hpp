// How many connections a run (or one worker's share of it) wants open over time: the simple
// form (N connections, at most R new ones a second, then held), or stages that ramp the
// number of open connections linearly to a level over each stage's duration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/outcome.hpp"
#include "values/value_parsers.hpp"

namespace wsload {

struct LoadStage {
    Micros duration{};
    std::int64_t level = 0; // open connections wanted at the stage's end

    bool operator==(const LoadStage&) const = default;
};

struct LoadSchedule {
    std::int64_t connections = 0; // the simple form; with stages, the highest level
    double rate = 0;              // the simple form: new connections a second, 0 for no limit
    std::vector<LoadStage> stages;

    bool staged() const { return !stages.empty(); }
    // Connections started over the whole run: the simple form's count, or the sum of every
    // rise between stages (closed connections are not reopened, new ones are started).
    std::int64_t connectionsStarted() const;
    // The highest level the schedule reaches.
    std::int64_t peakLevel() const;
    Micros totalDuration() const;
    // Staged form only: the level wanted `at` after the start, rising or falling linearly
    // within a stage; the last stage's level after the end.
    double levelAt(Micros at) const;
    // Staged form only: how far the level has risen in all (every rise counted, falls not)
    // and fallen in all, from the start to `at`. levelAt() is their difference; connections
    // to have started by then are the rises, connections a ramp down has closed the falls,
    // so a trough passed between two looks at the clock is not missed.
    double risenBy(Micros at) const;
    double fallenBy(Micros at) const;
    // Which stage (0-based) runs `at` after the start; stages.size() once all are over.
    std::size_t stageAt(Micros at) const;

    // This worker's part: every level (or the count and rate) split over `parts` workers,
    // the parts differing by at most one connection; the rate in shares whose ceilings
    // (each rounded up) add up to the whole rate's.
    LoadSchedule share(std::int64_t parts, std::int64_t which) const;
};

// "30s:10000,5m:10000,30s:0": comma-separated DURATION:LEVEL, at least one, each level from
// 0 to `maxLevel`. Fails with a one-line message.
Outcome<std::vector<LoadStage>> parseStages(std::string_view text, std::int64_t maxLevel);

// The same form again, durations in microseconds ("30000000us:10000"), for the workers.
std::string stagesText(const std::vector<LoadStage>& stages);

// The part of `total` that worker `which` of `parts` gets.
std::int64_t partOf(std::int64_t total, std::int64_t parts, std::int64_t which);

} // namespace wsload
