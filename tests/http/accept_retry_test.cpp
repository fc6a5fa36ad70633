// Which accept failures are retried, the pause before each retry and how it is written.
#include <cerrno>

#include <gtest/gtest.h>

#include "http/accept_retry.hpp"

namespace http {
namespace {

using std::chrono::milliseconds;

// Checks with tables which accept errors count as passing, how each delay follows from the one
// before, and how a delay is written.
TEST(AcceptRetry, RetriesOnlyPassingFailures)
{
    struct Case {
        int error;
        bool transient;
    };
    const Case cases[] = {
        {EMFILE, true},  {ENFILE, true},    {ENOBUFS, true},    {ENOMEM, true},   {EINTR, true},
        {EAGAIN, true},  {ECONNABORTED, true}, {ETIMEDOUT, true}, {EBADF, false}, {EINVAL, false},
        {ENOTSOCK, false}, {EOPNOTSUPP, false}, {ECANCELED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(isTransientAcceptError({c.error, boost::system::system_category()}), c.transient);
    }
}

TEST(AcceptRetry, DelayStartsAtFiveMillisecondsAndDoublesToOneSecond)
{
    const long expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000};
    // The caller keeps the state: each result is passed back in, and zero stands for no earlier
    // failure. After 640 doubling would give 1280, so the cap yields 1000 and stays there.
    milliseconds delay{0};
    for (long step : expected) {
        delay = nextAcceptDelay(delay);
        EXPECT_EQ(delay, milliseconds(step));
    }
    EXPECT_EQ(nextAcceptDelay(milliseconds(0)), milliseconds(5)) << "a success starts over";
}

TEST(AcceptRetry, FormatsDelaysInTheirLargestWholeUnit)
{
    struct Case {
        long ms;
        std::string_view text;
    };
    // The unit changes at 1000, where "1s" replaces "1000ms"; 640 is less than a whole second and
    // stays in milliseconds.
    const Case cases[] = {{5, "5ms"}, {10, "10ms"}, {640, "640ms"}, {1000, "1s"}, {2000, "2s"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(formatDelay(milliseconds(c.ms)), c.text);
    }
}

} // namespace
} // namespace http
