// The watchdog's functions on their own: heartbeat ages, the clock they are
// measured on, the communicator look-up without its file and the handling
// of fault signals.

#include <gtest/gtest.h>
#include <signal.h>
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

TEST(GetCommunicatorPID, NoPidFileMeansNoCommunicator)
{
    char home[4096];
    ASSERT_NE(getcwd(home, sizeof home), nullptr);
    std::string gone;
    {
        testsupport::TempDir dir("pidfile");
        gone = dir.path();
        ASSERT_EQ(chdir(gone.c_str()), 0);
    }
    // The working directory no longer exists: the shell cannot write
    // "PID" and the file cannot be opened.
    ASSERT_FALSE(testsupport::FileExists(gone));
    EXPECT_EQ(GetCommunicatorPID(), -1);
    ASSERT_EQ(chdir(home), 0);
}

// The failure word is found wherever it lies against the pieces the log is
// read in, and a word cut off at the end of the log does not count.
TEST(StreamContains, FindsTheWordAcrossPieceBoundaries)
{
    testsupport::TempDir dir("contains");
    const std::string path = dir / "log";
    const size_t piece = wd::RESTART_LOG_PIECE;
    for (size_t at : {(size_t)0, piece - 6, piece - 5, piece - 3, piece - 1, piece, piece + 1, 2 * piece - 2,
                      3 * piece - 4}) {
        for (const std::string& word : {std::string("failed"), std::string("faile"), std::string("ailed")}) {
            testsupport::WriteFile(path, std::string(at, 'x') + word + std::string(7, 'y'));
            int fd = OpenRegularForReading(path.c_str());
            ASSERT_GE(fd, 0);
            EXPECT_EQ(StreamContains(fd, "failed"), word == "failed") << word << " at " << at;
            close(fd);
        }
    }
    testsupport::WriteFile(path, std::string(piece - 2, 'x') + "fa");
    int fd = OpenRegularForReading(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(StreamContains(fd, "failed")) << "a word cut off by the end of the log";
    close(fd);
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
