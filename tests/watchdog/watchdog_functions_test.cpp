// The watchdog's functions on their own: heartbeat ages, the clock they are
// measured on, the process table, the search and bound of a command's
// output and the handling of fault signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "faults.h"
#include "process.h"
#include "watchdog.h"

namespace {

struct AgeCase {
    const char* name;
    struct timespec last;
    struct timespec now;
    bool alive;
};

void PrintTo(const AgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeartbeatAgeTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(HeartbeatAgeTest, AliveUpTo250MsInclusive)
{
    const AgeCase& c = GetParam();
    EXPECT_EQ(HeartbeatAlive(c.last, c.now), c.alive);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, HeartbeatAgeTest,
    ::testing::Values(
        AgeCase{"Fresh", {100, 5}, {100, 5}, true},
        AgeCase{"Exactly250msSameSecond", {100, 100}, {100, 250000100}, true},
        AgeCase{"OneNsOverSameSecond", {100, 100}, {100, 250000101}, false},
        AgeCase{"Exactly250msAcrossSecond", {100, 900000000}, {101, 150000000}, true},
        AgeCase{"OneNsOverAcrossSecond", {100, 900000000}, {101, 150000001}, false},
        AgeCase{"NsAtTheSecondEdge", {100, 999999999}, {101, 249999999}, true},
        AgeCase{"OneSecond", {100, 0}, {101, 0}, false},
        AgeCase{"TwoSecondsWithLowerNs", {100, 999999999}, {102, 0}, false},
        AgeCase{"ManySeconds", {100, 0}, {5000, 0}, false},
        AgeCase{"NowASecondBefore", {101, 0}, {100, 0}, false},
        AgeCase{"NowFarBefore", {5000, 100}, {100, 100}, false},
        AgeCase{"TypicalMonotonicUptime", {86400, 999000000}, {86401, 249000000}, true}),
    [](const auto& p) { return std::string(p.param.name); });

struct timespec minusMs(struct timespec t, long ms)
{
    long long ns = (long long)t.tv_sec * 1000000000LL + t.tv_nsec - ms * 1000000LL;
    return {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
}

TEST(CheckTimeout, MeasuresOnTheMonotonicClock)
{
    SWatchSoft item{1111, MonotonicNow()};
    EXPECT_TRUE(CheckTimeout(&item));
    item.lastTime = minusMs(MonotonicNow(), 100);
    EXPECT_TRUE(CheckTimeout(&item));
    item.lastTime = minusMs(MonotonicNow(), 300);
    EXPECT_FALSE(CheckTimeout(&item));
    item.lastTime = minusMs(MonotonicNow(), 2500);
    EXPECT_FALSE(CheckTimeout(&item));
    // A stamp of the wall clock, which stands far from the monotonic one,
    // must never pass for a fresh heartbeat.
    clock_gettime(CLOCK_REALTIME, &item.lastTime);
    EXPECT_FALSE(CheckTimeout(&item));
}

// A process's name may hold blanks and parentheses: the entry is read up
// to the last ')'. A zombie is listed, but not as running.
TEST(ProcessStat, ReadsNameStateAndGroupOfAnyName)
{
    for (const char* name : {"TARVOVoIP", "a) b (c", ") Z 1 1"}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            prctl(PR_SET_NAME, name);
            setpgid(0, 0);
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        ProcessInfo info;
        ASSERT_TRUE(ReadProcessStat(child, info)) << name;
        EXPECT_EQ(info.pid, child);
        EXPECT_EQ(info.comm, name);
        EXPECT_EQ(info.pgrp, child);
        EXPECT_TRUE(IsRunning(info)) << info.state;
        bool listed = false;
        for (const ProcessInfo& p : ListProcesses())
            listed = listed || (p.pid == child && p.comm == name);
        EXPECT_TRUE(listed) << name;

        kill(child, SIGKILL);
        siginfo_t ended;
        ASSERT_EQ(waitid(P_PID, (id_t)child, &ended, WEXITED | WNOWAIT), 0);
        ASSERT_TRUE(ReadProcessStat(child, info));
        EXPECT_EQ(info.state, 'Z');
        EXPECT_FALSE(IsRunning(info)) << "a zombie counts as running";
        waitpid(child, nullptr, 0);
        EXPECT_FALSE(ReadProcessStat(child, info)) << "a reaped process is still read";
    }
}

// The failure word is found wherever it lies against the pieces the output
// comes in, and a word cut off at the end does not count; the first bytes
// up to the bound are kept, the rest counted as discarded.
TEST(OutputSink, FindsTheWordAcrossPiecesAndKeepsTheBound)
{
    const size_t piece = wd::RESTART_LOG_PIECE;
    for (size_t at : {(size_t)0, (size_t)1, piece - 6, piece - 5, piece - 3, piece - 1, piece, piece + 1,
                      2 * piece - 2, 3 * piece - 4}) {
        for (const std::string& word : {std::string("failed"), std::string("faile"), std::string("ailed")}) {
            const std::string text = std::string(at, 'x') + word + std::string(7, 'y');
            // Pieces of the reader's size, and of one and two bytes.
            for (size_t step : {piece, (size_t)1, (size_t)2}) {
                OutputSink sink(-1, 0, "failed");
                for (size_t i = 0; i < text.size(); i += step)
                    sink.Take(text.data() + i, std::min(step, text.size() - i));
                EXPECT_EQ(sink.Found(), word == "failed") << word << " at " << at << " in steps of " << step;
                EXPECT_EQ(sink.Total(), text.size());
            }
        }
    }
    OutputSink cut(-1, 0, "failed");
    const std::string end = std::string(piece - 2, 'x') + "fa";
    cut.Take(end.data(), end.size());
    EXPECT_FALSE(cut.Found()) << "a word cut off by the end of the output";

    testsupport::TempDir dir("sink");
    const std::string path = dir / "kept";
    int fd = CreateFresh(path.c_str());
    ASSERT_GE(fd, 0);
    OutputSink sink(fd, 10, "failed");
    sink.Take("0123456", 7);
    sink.Take("789abcdef", 9);
    sink.Take("failed", 6);
    close(fd);
    EXPECT_TRUE(sink.Found()) << "the word past the bound still counts";
    EXPECT_EQ(testsupport::ReadFile(path), "0123456789");
    EXPECT_EQ(sink.Kept(), 10u);
    EXPECT_EQ(sink.Discarded(), 12u);
}

// Faults of the process's own end it with the signal; the same signals
// sent with kill() are ignored.
void installAndKill(int signal)
{
    InstallSignalHandlers();
    kill(getpid(), signal);
    exit(opakuj == 1 ? 0 : 1);
}

TEST(FaultSignals, OwnFaultsEndTheProcess)
{
    EXPECT_EXIT(testsupport::InstallThenFault(InstallSignalHandlers, testsupport::FaultSegv),
                ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(testsupport::InstallThenFault(InstallSignalHandlers, testsupport::FaultDivideByZero),
                ::testing::KilledBySignal(SIGFPE), "");
#ifdef TESTSUPPORT_HAVE_FAULT_ILL
    EXPECT_EXIT(testsupport::InstallThenFault(InstallSignalHandlers, testsupport::FaultIllegalInstruction),
                ::testing::KilledBySignal(SIGILL), "");
#endif
}

TEST(FaultSignals, SentFaultSignalsAreIgnored)
{
    for (int signal : {SIGSEGV, SIGFPE, SIGILL, SIGTERM, SIGHUP})
        EXPECT_EXIT(installAndKill(signal), ::testing::ExitedWithCode(0), "") << strsignal(signal);
}

TEST(FaultSignals, SigintOnlyClearsTheFlag)
{
    EXPECT_EXIT(
        {
            InstallSignalHandlers();
            kill(getpid(), SIGINT);
            exit(opakuj == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
