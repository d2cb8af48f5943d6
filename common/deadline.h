#ifndef DEADLINE_H
#define DEADLINE_H

// Absolute deadlines for the timed waits (mq_timedsend, mq_timedreceive,
// sem_clockwait, pthread_cond_timedwait) and for deadlines kept as numbers. Header-only: the engine, the
// watchdog and the tests take it alike.

#include <stdint.h>
#include <time.h>

const long long NS_PER_SECOND = 1000000000LL;

// The moment ns nanoseconds (not negative) from now on clock.
inline timespec DeadlineAfterNs(clockid_t clock, long long ns)
{
    timespec ts;
    clock_gettime(clock, &ts);
    const long long total = static_cast<long long>(ts.tv_nsec) + ns;
    ts.tv_sec += static_cast<time_t>(total / NS_PER_SECOND);
    ts.tv_nsec = static_cast<long>(total % NS_PER_SECOND);
    return ts;
}

// Now on the monotonic clock in whole milliseconds, for deadlines kept as
// numbers (now + ms).
inline int64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Now on the monotonic clock in nanoseconds.
inline int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

// The moment ms milliseconds from now on clock.
inline timespec DeadlineAfterMs(clockid_t clock, long ms)
{
    return DeadlineAfterNs(clock, static_cast<long long>(ms) * 1000000LL);
}

#endif
