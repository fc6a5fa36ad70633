// Conditional request headers, judged for content that has neither an entity tag nor a
// modification time: only "*" can match, and dates never decide anything.
#pragma once

#include <string_view>

namespace staticfiles {

// Header values as received; "" stands for an absent header.
struct ConditionalHeaders {
    std::string_view ifMatch = {};
    std::string_view ifNoneMatch = {};
    std::string_view range = {};
    std::string_view ifRange = {};
};

struct PreconditionOutcome {
    enum class Kind { proceed, notModified, failed };
    Kind kind;
    std::string_view range; // proceed: the "Range" value still in force, "" for none
};

// `safeMethod` is true for GET and HEAD.
PreconditionOutcome checkPreconditions(bool safeMethod, const ConditionalHeaders& headers);

} // namespace staticfiles
