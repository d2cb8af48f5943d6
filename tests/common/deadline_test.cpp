// Deadlines carry whole seconds out of the nanoseconds, however far ahead.
#include <gtest/gtest.h>

#include "deadline.h"

namespace {
// Checks deadlines and the millisecond clock against readings of the same clock taken around the
// calls, compared as single nanosecond counts, so that a slow machine widens the allowed span
// instead of failing the test.
long long toNs(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * NS_PER_SECOND + t.tv_nsec;
}
} // namespace

TEST(Deadline, LiesAheadByTheAskedTimeWithNanosecondsInRange)
{
    for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC}) {
        // 999999999 overflows the nanosecond field unless the clock stands exactly on a second, so
        // it exercises the carry.
        for (long long ns : {0LL, 1LL, 250000000LL, 999999999LL, NS_PER_SECOND, 2500000000LL}) {
            SCOPED_TRACE(std::to_string(clock) + " " + std::to_string(ns));
            timespec before;
            clock_gettime(clock, &before);
            const timespec d = DeadlineAfterNs(clock, ns);
            timespec after;
            clock_gettime(clock, &after);
            EXPECT_GE(d.tv_nsec, 0);
            EXPECT_LT(d.tv_nsec, NS_PER_SECOND);
            EXPECT_GE(toNs(d), toNs(before) + ns);
            EXPECT_LE(toNs(d), toNs(after) + ns);
        }
    }
    timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const timespec d = DeadlineAfterMs(CLOCK_MONOTONIC, 1500);
    EXPECT_GE(toNs(d), toNs(before) + 1500000000LL);
    EXPECT_LT(d.tv_nsec, NS_PER_SECOND);
}

TEST(Deadline, MonotonicMillisecondsFollowTheClock)
{
    timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const int64_t ms = MonotonicMs();
    timespec after;
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Division rounds the bounds down to whole milliseconds, so equality must pass: both readings
    // often fall in the same millisecond.
    EXPECT_GE(ms, toNs(before) / 1000000);
    EXPECT_LE(ms, toNs(after) / 1000000);
}
