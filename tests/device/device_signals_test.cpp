// The device communicator's signal handling, in-process: its own faults end
// it with the fault's signal; the same signals sent by another process, and
// every other listed signal but SIGINT, are ignored.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "TARVOVoIP.h"
#include "faults.h"

namespace {

void installAndSend(int signal)
{
    InstallSignalHandlers();
    kill(getpid(), signal);
    exit(StopRequested() ? 2 : 0);
}

} // namespace

TEST(DeviceSignals, OwnFaultsEndTheProgram)
{
    EXPECT_EXIT(testsupport::InstallThenFault(InstallSignalHandlers, testsupport::FaultSegv),
                ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(testsupport::InstallThenFault(InstallSignalHandlers, testsupport::FaultDivideByZero),
                ::testing::KilledBySignal(SIGFPE), "");
}

TEST(DeviceSignals, SentSignalsAreIgnoredAndSigintAsksForTheStop)
{
    for (int signal : {SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE})
        EXPECT_EXIT(installAndSend(signal), ::testing::ExitedWithCode(0), "") << strsignal(signal);
    EXPECT_EXIT(installAndSend(SIGINT), ::testing::ExitedWithCode(2), "");
}
