// The watchdog supervising the real TARVOVoIP: a call with itself on the
// loopback of a private network namespace, on the virtual sound card. The
// card's playback clock is stopped on demand, which starves the playback
// thread's heartbeats; the fake restart command ends the stall, as a real
// sound-system restart would free a hung device.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "alsa_config.h"
#include "emulator.h"
#include "watchdog_harness.h"

using namespace testsupport;
using wdtest::RunOptions;
using wdtest::WatchdogRun;
using Lines = std::vector<std::string>;

namespace {

const Millis LONG_WAIT(15000);

long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

class WatchdogWithCommunicator : public wdtest::WatchdogTest {
protected:
    void TearDown() override
    {
        WatchdogTest::TearDown();
        if (HasFailure())
            std::cerr << "--- communicator log:\n"
                      << ReadFile(run.path("TARVOVoIP.log")) << "--- communicator output:\n"
                      << ReadFile(run.path("comm.out"));
    }
};

TEST_F(WatchdogWithCommunicator, StalledPlaybackIsRecovered)
{
    const std::string recording = run.path("out.wav");
    RunOptions options;
    const std::string stall = wdtest::PrepareStallingCommunicator(run, options, TARVOVOIP_PROGRAM);
    run.Start(options);
    ASSERT_TRUE(run.WaitForTrace("Main loop", 1, LONG_WAIT));

    // Playback runs once the recording grows; a healthy call for a while
    // brings no recovery.
    ASSERT_TRUE(WaitUntil([&] { return fileSize(recording) > 44 + 8000; }, LONG_WAIT))
        << "no playback";
    std::this_thread::sleep_for(Millis(700));
    ASSERT_EQ(run.CountTrace("Restart ALSA"), 0u) << "recovery of a healthy call";

    // Stop the playback clock; the last write that reaches the recording is
    // the playback thread's last pass, so its last heartbeat.
    WriteFile(stall, "");
    long size = fileSize(recording);
    double lastWrite = NowMs();
    double restartSeen = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            long now = fileSize(recording);
            if (now != size) {
                size = now;
                lastWrite = NowMs();
            }
            if (run.CountTrace("Restart ALSA") > 0)
                restartSeen = NowMs();
            return restartSeen > 0;
        },
        LONG_WAIT, Millis(1)))
        << "no recovery of the stalled playback";
    const double delay = restartSeen - lastWrite;
    std::cout << "[ measured ] Restart ALSA " << delay << " ms after the last playback write\n";
    EXPECT_GE(delay, 200.0);
    EXPECT_LE(delay, 800.0);

    // The restart freed the card: the first communicator goes on and is
    // supervised again without a further recovery; the second start finds
    // the port taken and ends.
    ASSERT_TRUE(run.WaitForTrace("start", 2, LONG_WAIT));
    const long resumed = fileSize(recording);
    ASSERT_TRUE(WaitUntil([&] { return fileSize(recording) > resumed + 8000; }, LONG_WAIT))
        << "playback did not resume";
    std::this_thread::sleep_for(Millis(700));
    EXPECT_EQ(run.CountTrace("Restart ALSA"), 1u);
    EXPECT_EQ(run.Communicators().size(), 1u);

    pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    kill(wd, SIGINT);
    ASSERT_EQ(run.WaitExit(LONG_WAIT).value_or("running"), "exit 0");
    EXPECT_EQ(run.TraceLines(),
              (Lines{"WatchDog start", "Load conf", "Open mqueue", "Start TARVOVoIP communicator", "start",
                     "Main loop", "Restart ALSA", "alsactl store",
                     "cp -f /etc/asound.state /etc/asound.state.backup", "restart",
                     "Start TARVOVoIP communicator", "start", "Close mqueue", "Unlink mqueue",
                     "WatchDog end"}));
    EXPECT_EQ(run.Communicators().size(), 1u) << "the watchdog leaves the communicator running";
}

}  // namespace
