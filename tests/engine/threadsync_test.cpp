// The engine's thread primitives: timed waits bounded by the monotonic
// clock, and wake-ups that end them early. A condition left on the wall
// clock reads a monotonic deadline (time since boot) as long past and
// returns at once.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "deadline.h"
#include "threadsync.h"

namespace {

double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// How long a wait took on the monotonic clock.
template <typename Wait>
double measure(Wait wait)
{
    const double start = monotonicSeconds();
    wait();
    return monotonicSeconds() - start;
}

const long WAIT_MS = 300;

} // namespace

TEST(ThreadSync, PrimitivesInitialise)
{
    CMutex mutex;
    CMonotonicCondition condition;
    CSemaphore semaphore;
    EXPECT_EQ(mutex.InitError(), 0);
    EXPECT_EQ(condition.InitError(), 0);
    EXPECT_EQ(semaphore.InitError(), 0);
}

TEST(ThreadSync, ConditionTimesOutAtItsMonotonicDeadline)
{
    CMutex mutex;
    CMonotonicCondition condition;
    bool woken = true;
    const double t = measure([&] {
        const timespec deadline = DeadlineAfterMs(CLOCK_MONOTONIC, WAIT_MS);
        CLock lock(mutex);
        // Spurious wake-ups are allowed; the deadline is what ends the wait.
        while ((woken = condition.WaitUntil(mutex, deadline))) {
        }
    });
    EXPECT_FALSE(woken);
    EXPECT_GE(t, WAIT_MS / 1000.0 * 0.95);
    EXPECT_LT(t, 10.0);
}

TEST(ThreadSync, ConditionSignalEndsTheWaitEarly)
{
    CMutex mutex;
    CMonotonicCondition condition;
    bool ready = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CLock lock(mutex);
        ready = true;
        condition.Signal();
    });
    const double t = measure([&] {
        const timespec deadline = DeadlineAfterMs(CLOCK_MONOTONIC, 20000);
        CLock lock(mutex);
        while (!ready && condition.WaitUntil(mutex, deadline)) {
        }
    });
    signaller.join();
    EXPECT_TRUE(ready);
    EXPECT_LT(t, 10.0);
}

TEST(ThreadSync, SemaphoreWaitIsBoundedByMonotonicTimeAndTakesPosts)
{
    CSemaphore semaphore;
    bool taken = true;
    const double t = measure([&] { taken = semaphore.WaitMs(WAIT_MS); });
    EXPECT_FALSE(taken);
    EXPECT_GE(t, WAIT_MS / 1000.0 * 0.95);
    EXPECT_LT(t, 10.0);

    // A post taken at once; posts drained are gone.
    semaphore.Post();
    EXPECT_TRUE(semaphore.WaitMs(20000));
    semaphore.Post();
    semaphore.Post();
    semaphore.Drain();
    EXPECT_FALSE(semaphore.WaitMs(10));
}

TEST(ThreadSync, SleepLastsItsMonotonicTime)
{
    const double t = measure([] { SleepMicroseconds(WAIT_MS * 1000); });
    EXPECT_GE(t, WAIT_MS / 1000.0 * 0.95);
    EXPECT_LT(t, 10.0);
}
