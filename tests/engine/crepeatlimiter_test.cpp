// The rate limit of repeated identical log lines, on a clock the test sets.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "crepeatlimiter.h"

namespace {

// One occurrence: its time and text, and the line that must go out ("" for
// none).
struct Step {
    // Passed to Admit as the current time, so a step an hour ahead costs no waiting.
    int64_t ms;
    const char* text;
    const char* out;
};

// The steps share one limiter, so each expected line depends on all the steps before it. A refused
// occurrence compares as an empty string, whatever Admit left in line.
void play(const std::vector<Step>& steps, CRepeatLimiter& limiter)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "step " << i << " at " << steps[i].ms << " ms");
        std::string line;
        const bool out = limiter.Admit(steps[i].text, steps[i].ms, line);
        EXPECT_EQ(std::string(steps[i].out), out ? line : std::string());
    }
}

TEST(RepeatLimiter, FirstFewAtOnceThenOneASecondWithTheCountLeftOut)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // What Flush must return after the last step: the counts still owed then.
        std::vector<std::string> flushed;
    };
    const char* E = "mq_send() error";
    // In the first case the third line goes out at 20 ms, so the next is due at 1020: the one at
    // 1019 is still held, and the three held at 30, 40 and 1019 make "(3 more)". The one held at
    // 1030 goes out with the line at 2020.
    const std::vector<Case> cases = {
        {"a burst, then one line a second carrying what was left out",
         {{0, E, E}, {10, E, E}, {20, E, E}, {30, E, ""}, {40, E, ""}, {1019, E, ""},
          {1020, E, "mq_send() error (3 more)"}, {1030, E, ""}, {2020, E, "mq_send() error (1 more)"},
          {2030, E, ""}},
         {"mq_send() error (1 more)"}},
        {"a gap just short of a second is no quiet spell",
         {{0, E, E}, {1, E, E}, {2, E, E}, {1001, E, ""}, {1002, E, "mq_send() error (1 more)"}},
         {}},
        {"the count goes before the line end of a text that has one",
         {{0, "--5: x\n", "--5: x\n"}, {1, "--5: x\n", "--5: x\n"}, {2, "--5: x\n", "--5: x\n"},
          {3, "--5: x\n", ""}, {1002, "--5: x\n", "--5: x (1 more)\n"}},
         {}},
        {"kinds are counted apart",
         {{0, "a", "a"}, {1, "a", "a"}, {2, "a", "a"}, {3, "a", ""}, {4, "b", "b"}, {5, "a", ""},
          {6, "b", "b"}, {1002, "a", "a (2 more)"}},
         {}},
        {"a kind quiet for a second with nothing owed starts afresh",
         {{0, E, E}, {1, E, E}, {2, E, E}, {2002, E, E}, {2003, E, E}, {2004, E, E}, {2005, E, ""}},
         {"mq_send() error (1 more)"}},
        {"a count owed from long ago goes out with the next line",
         {{0, E, E}, {1, E, E}, {2, E, E}, {3, E, ""}, {60000, E, "mq_send() error (1 more)"},
          {60001, E, ""}},
         {"mq_send() error (1 more)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three lines at once, then one per 1000 ms; a new limiter per case keeps counts from
        // carrying over.
        CRepeatLimiter limiter(3, 1000);
        play(c.steps, limiter);
        EXPECT_EQ(c.flushed, limiter.Flush());
        // After a flush every kind starts afresh.
        std::string line;
        // One ms after the last step is within a second of the last line written, so without the
        // flush this one would be held.
        EXPECT_TRUE(limiter.Admit(c.steps.back().text, c.steps.back().ms + 1, line));
        EXPECT_EQ(std::string(c.steps.back().text), line);
    }
}

TEST(RepeatLimiter, ManyKindsNeverLoseACount)
{
    // More kinds than are remembered, each owing a count: every occurrence
    // is either written or counted in a line of its kind, none vanishes.
    CRepeatLimiter limiter(1, 1000);
    std::string line;
    const int KINDS = 40, EACH = 3;
    int written = 0;
    // An admitted line adds one here and its text is not read, so the sum below balances only if
    // the held ones all come out of Flush.
    for (int k = 0; k < KINDS; ++k)
        for (int i = 0; i < EACH; ++i)
            written += limiter.Admit("kind " + std::to_string(k), i, line) ? 1 : 0;
    int counted = 0;
    for (const std::string& l : limiter.Flush()) {
        int kind = -1, more = -1;
        ASSERT_EQ(2, std::sscanf(l.c_str(), "kind %d (%d more)", &kind, &more)) << l;
        counted += more;
    }
    // A limiter that admitted all 120 would pass the sum below with nothing counted.
    EXPECT_LT(written, KINDS * EACH) << "nothing was limited";
    EXPECT_EQ(KINDS * EACH, written + counted);
}

TEST(RepeatLimiter, ConcurrentCallersCountEveryLine)
{
    // Every call gives time 0, so no second ever passes: of 20000 calls 3 go out and 19997 stay
    // owed, however the threads interleave.
    CRepeatLimiter limiter(3, 1000);
    const int THREADS = 4, EACH = 5000;
    std::atomic<int> out{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t)
        pool.emplace_back([&] {
            // Admit writes into this string, so each thread needs its own.
            std::string line;
            for (int i = 0; i < EACH; ++i)
                if (limiter.Admit("mq_send() error", 0, line))
                    ++out;
        });
    // Flush must wait for all threads, or later calls would be missing from its count.
    for (std::thread& th : pool)
        th.join();
    std::vector<std::string> owed = limiter.Flush();
    // Stops the test here, since owed[0] is read below.
    ASSERT_EQ(1u, owed.size());
    EXPECT_EQ(3, out.load());
    EXPECT_EQ("mq_send() error (" + std::to_string(THREADS * EACH - 3) + " more)", owed[0]);
}

} // namespace
