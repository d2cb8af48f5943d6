// The device communicator's signal handling, in-process: its own faults end
// it with the fault's signal; the same signals sent by another process, and
// every other listed signal but SIGINT, are ignored.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "TARVOVoIP.h"

namespace {

void segfault()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

void divideByZero()
{
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

void installAndFault(void (*fault)())
{
    // A handler that returned would repeat the fault until SIGXCPU ends it.
    struct rlimit cpu = {2, 2};
    setrlimit(RLIMIT_CPU, &cpu);
    InstallSignalHandlers();
    fault();
    exit(0);
}

void installAndSend(int signal)
{
    InstallSignalHandlers();
    kill(getpid(), signal);
    exit(StopRequested() ? 2 : 0);
}

} // namespace

TEST(DeviceSignals, OwnFaultsEndTheProgram)
{
    EXPECT_EXIT(installAndFault(segfault), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(installAndFault(divideByZero), ::testing::KilledBySignal(SIGFPE), "");
}

TEST(DeviceSignals, SentSignalsAreIgnoredAndSigintAsksForTheStop)
{
    for (int signal : {SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE})
        EXPECT_EXIT(installAndSend(signal), ::testing::ExitedWithCode(0), "") << strsignal(signal);
    EXPECT_EXIT(installAndSend(SIGINT), ::testing::ExitedWithCode(2), "");
}
