// The watchdog supervising the real TARVOVoIP: a call with itself on the
// loopback of a private network namespace, on the virtual sound card. The
// card's playback clock is stopped on demand, which starves the playback
// thread's heartbeats; the fake restart command ends the stall, as a real
// sound-system restart would free a hung device.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "alsa_config.h"
#include "emulator.h"
#include "wav.h"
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

size_t countLogLines(const WatchdogRun& run, const std::string& text)
{
    const Lines log = SplitLines(ReadFile(run.path("TARVOVoIP.log")));
    return (size_t)std::count_if(log.begin(), log.end(), [&](const std::string& l) {
        return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    });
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
                     "Main loop", "Restart ALSA", "alsactl -f /etc/asound.state store",
                     "cp -f /etc/asound.state /etc/asound.state.backup", "restart",
                     "Start TARVOVoIP communicator", "start", "Close mqueue", "Unlink mqueue",
                     "WatchDog end"}));
    EXPECT_EQ(run.Communicators().size(), 1u) << "the watchdog leaves the communicator running";
}

// A device that fails every transfer makes no progress: its thread (capture
// or playback) sends no heartbeat while it does, and the watchdog restarts
// the sound system. The failing communicator keeps its port, so the
// recovery's communicators fail (1001) and are started again; once it has
// ended by itself (its devices kept failing past its bound, here shortened:
// exit status 4, its threads saying goodbye) and the device works again,
// the next start brings the call back, with no second recovery.
class WatchdogFailingDevice : public WatchdogWithCommunicator, public ::testing::WithParamInterface<const char*> {};

TEST_P(WatchdogFailingDevice, EveryTransferFailingIsRecovered)
{
    const std::string direction = GetParam();
    RunOptions options;
    wdtest::PrepareStallingCommunicator(run, options, TARVOVOIP_PROGRAM,
                                        {{"faults", direction}, {"fail_transfers", "EIO"}});
    options.env.push_back({"TARVOVOIP_DEVICES_FAILING_EXIT_MS", "5000"});
    run.Start(options);
    ASSERT_TRUE(run.WaitForTrace("Main loop", 1, LONG_WAIT));
    const double looped = NowMs();
    ASSERT_TRUE(run.WaitForTrace("Restart ALSA", 1, Millis(5000))) << "the failing " << direction << " was not recovered";
    std::cout << "[ measured ] Restart ALSA " << NowMs() - looped << " ms after the main loop began\n";
    ASSERT_TRUE(run.WaitForTrace("start", 2, LONG_WAIT));
    const std::string failed = direction == "capture" ? "snd_pcm_readi(): Input/output error"
                                                      : "snd_pcm_writei(): Input/output error";
    EXPECT_NE(ReadFile(run.path("TARVOVoIP.log")).find(failed), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(run.path("comm.out")).find("1001") != std::string::npos; },
                          LONG_WAIT))
        << "the recovery's communicator did not fail on the held port";
    ASSERT_TRUE(WaitUntil([&] { return run.Communicators().size() == 1; }, LONG_WAIT));
    const std::vector<pid_t> failing = run.Communicators();

    // The device works again (the card's configuration without the fault,
    // read by the next communicator), and the failing one ends by itself.
    AlsaConfig card(run.dir().path());
    card.Device("default", {{"capture", "tone:440:8000"}, {"playback", run.path("out.wav")}});
    card.Write();
    const size_t established = countLogLines(run, "status: established");
    ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(failing[0]); }, Millis(20000)))
        << "the failing communicator did not end";
    const double ended = NowMs();
    EXPECT_EQ(countLogLines(run, "TARVOVoIP ends (exit status 4) for the watchdog to start it anew"), 1u);
    ASSERT_TRUE(
        WaitUntil([&] { return countLogLines(run, "status: established") > established; }, Millis(20000)))
        << "the call did not come back";
    std::cout << "[ measured ] call back " << NowMs() - ended << " ms after the failing communicator ended\n";
    EXPECT_EQ(run.Communicators().size(), 1u);
    EXPECT_EQ(run.CountTrace("Restart ALSA"), 1u);
    pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    kill(wd, SIGINT);
    ASSERT_EQ(run.WaitExit(LONG_WAIT).value_or("running"), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Devices, WatchdogFailingDevice, ::testing::Values("capture", "playback"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A device started before its network, or while its microphone cannot be
// opened: the communicator fails at once (1002, 1003) and is started again
// on the watch's growing bounds until one runs; the call is back within
// 15 s of the cause going away, with no recovery of the sound system.
struct PassingCause {
    const char* name;
    bool loopbackDown;  // no route to the peer (127.0.0.1) until removed
    bool micMissing;    // the capture source's file appears when removed
    const char* failure;  // what the communicators said meanwhile
};

class WatchdogStartRetried : public WatchdogWithCommunicator,
                             public ::testing::WithParamInterface<PassingCause> {};

TEST_P(WatchdogStartRetried, CallComesBackOnceTheCauseIsGone)
{
    const PassingCause& c = GetParam();
    const std::string recording = run.path("out.wav");
    const std::string mic = run.path("mic.wav");
    RunOptions options;
    options.loopbackDown = c.loopbackDown;
    wdtest::PrepareStallingCommunicator(run, options, TARVOVOIP_PROGRAM, {{"loop", "true"}},
                                        c.micMissing ? "wav:" + mic : "tone:440:8000");
    run.Start(options);
    ASSERT_TRUE(run.WaitForTrace("Main loop", 1, LONG_WAIT));
    std::this_thread::sleep_for(Millis(3000));
    EXPECT_LT(fileSize(recording), 44 + 8000) << "a call ran while the cause was there";

    if (c.loopbackDown) {
        ASSERT_EQ(run.RunInNetwork({"ip", "link", "set", "lo", "up"}), 0);
    }
    if (c.micMissing) {
        // Noise: a decoder that joins it mid-way hears it at once.
        std::vector<int16_t> noise(8000);
        unsigned seed = 1;
        for (int16_t& sample : noise)
            sample = (int16_t)((int)((seed = seed * 1103515245u + 12345u) >> 16) % 8000 - 4000);
        const std::string temp = mic + ".tmp";
        ASSERT_TRUE(WriteWav(temp, noise));
        ASSERT_EQ(rename(temp.c_str(), mic.c_str()), 0);
    }
    const double gone = NowMs();
    ASSERT_TRUE(WaitUntil([&] { return fileSize(recording) > 44 + 8000; }, Millis(15000)))
        << "no call within 15 s of the cause going away";
    std::cout << "[ measured ] call back " << NowMs() - gone << " ms after the cause went away, after "
              << run.CountTrace("start") << " starts\n";
    EXPECT_GE(run.CountTrace("start"), 2u) << "the failed start was not repeated";
    EXPECT_NE(ReadFile(run.path("comm.out")).find(c.failure), std::string::npos);

    // Heard: no further start, no recovery; one communicator runs.
    const size_t starts = run.CountTrace("start");
    std::this_thread::sleep_for(Millis(1500));
    EXPECT_EQ(run.CountTrace("start"), starts);
    EXPECT_EQ(run.CountTrace("Restart ALSA"), 0u);
    EXPECT_EQ(run.Communicators().size(), 1u);
    pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    kill(wd, SIGINT);
    ASSERT_EQ(run.WaitExit(LONG_WAIT).value_or("running"), "exit 0");
}

void PrintTo(const PassingCause& c, std::ostream* os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Causes, WatchdogStartRetried,
                         ::testing::Values(PassingCause{"NoRouteFor3s", true, false, "1002"},
                                           PassingCause{"MicrophoneMissingFor3s", false, true, "1003"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A communicator stopped hard (SIGSTOP) sends nothing and keeps its port:
// the recovery's communicator cannot start, and is started again, later
// and later, while it has not been heard from. The watchdog signals none
// of them; once the old one has ended (here killed, as a communicator
// whose devices keep failing ends itself), the next start brings the call
// back.
TEST_F(WatchdogWithCommunicator, CommunicatorStoppedHardIsReplacedOnceItEnds)
{
    const std::string recording = run.path("out.wav");
    RunOptions options;
    wdtest::PrepareStallingCommunicator(run, options, TARVOVOIP_PROGRAM);
    run.Start(options);
    ASSERT_TRUE(run.WaitForTrace("Main loop", 1, LONG_WAIT));
    ASSERT_TRUE(WaitUntil([&] { return fileSize(recording) > 44 + 8000; }, LONG_WAIT)) << "no playback";
    const std::vector<pid_t> first = run.Communicators();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(kill(first[0], SIGSTOP), 0);

    ASSERT_TRUE(run.WaitForTrace("start", 2, LONG_WAIT)) << "no recovery of the stopped communicator";
    ASSERT_TRUE(run.WaitForTrace("start", 3, LONG_WAIT)) << "the failed start was not repeated";
    EXPECT_EQ(run.CountTrace("--error no heartbeat 5 s after the communicator was started"), 1u);
    EXPECT_NE(ReadFile(run.path("comm.out")).find("1001: could not start UDP server"), std::string::npos)
        << "the new communicators did not fail on the held port";
    EXPECT_EQ(run.CountTrace("Restart ALSA"), 1u) << "the sound system is restarted once";
    EXPECT_TRUE(ProcessAlive(first[0])) << "the stopped communicator was ended";

    // The third start may come just after the port is free; else the
    // fourth, 10 s after it, does.
    ASSERT_EQ(kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return countLogLines(run, "Start ok") >= 2; }, Millis(20000)))
        << "the call did not come back";
    EXPECT_LE(run.CountTrace("start"), 4u);
    const std::vector<pid_t> now = run.Communicators();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], first[0]);
    EXPECT_EQ(run.CountTrace("Restart ALSA"), 1u);

    pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    kill(wd, SIGINT);
    ASSERT_EQ(run.WaitExit(LONG_WAIT).value_or("running"), "exit 0");
}

// The watchdog ends (SIGINT: it removes its queue) or is killed (its queue
// stays) and a new one is started while the call goes on: the new watchdog
// creates a new queue, the communicator finds it by name, and a playback
// stall afterwards gets the new watchdog's recovery.
struct WatchdogRestart {
    const char* name;
    int signal;
    const char* exit;
    Lines endLines;  // the first watchdog's last lines
};

void superviseAcrossRestart(WatchdogRun& r, const WatchdogRestart& c)
{
    RunOptions options;
    const std::string stall = wdtest::PrepareStallingCommunicator(r, options, TARVOVOIP_PROGRAM);
    const std::string recording = r.path("out.wav");
    auto queueOpened = [&] {
        const Lines log = SplitLines(ReadFile(r.path("TARVOVoIP.log")));
        return std::count_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.size() > 10 && l.substr(10) == "watchDog queue ok"; });
    };
    r.Start(options);
    ASSERT_TRUE(r.WaitForTrace("Main loop", 1, LONG_WAIT));
    ASSERT_TRUE(WaitUntil([&] { return fileSize(recording) > 44 + 8000; }, LONG_WAIT)) << "no playback";

    const pid_t first = r.WatchdogPid();
    ASSERT_GT(first, 0);
    kill(first, c.signal);
    ASSERT_EQ(c.exit, r.WaitExit(LONG_WAIT).value_or("running"));
    ASSERT_EQ(1, queueOpened());

    // The communicator sends into the old queue; the new watchdog's queue is
    // found by name once the sends have failed a while.
    r.StartAnotherWatchdog();
    ASSERT_TRUE(r.WaitForTrace("Main loop", 2, LONG_WAIT));
    ASSERT_TRUE(WaitUntil([&] { return queueOpened() >= 2; }, LONG_WAIT))
        << "the communicator never found the new queue";
    // A thread is supervised once the new watchdog has heard it: the playback
    // thread sends before every chunk it plays, and twice the device's buffer
    // played means new chunks written since the queue was found.
    const long found = fileSize(recording);
    ASSERT_TRUE(WaitUntil([&] { return fileSize(recording) > found + 8 * 340; }, LONG_WAIT)) << "no playback";

    WriteFile(stall, "");
    ASSERT_TRUE(r.WaitForTrace("Restart ALSA", 1, LONG_WAIT)) << "no recovery of the stalled playback";
    ASSERT_TRUE(r.WaitForTrace("start", 3, LONG_WAIT));
    const long resumed = fileSize(recording);
    EXPECT_TRUE(WaitUntil([&] { return fileSize(recording) > resumed + 8000; }, LONG_WAIT))
        << "playback did not resume";

    const pid_t second = r.AnotherWatchdogPid();
    ASSERT_GT(second, 0);
    kill(second, SIGINT);
    const std::optional<int> st = r.WaitAnotherWatchdog(LONG_WAIT);
    ASSERT_TRUE(st) << "the new watchdog does not end";
    EXPECT_EQ(0, ExitCode(*st));
    const Lines start = {"WatchDog start", "Load conf", "Open mqueue", "Start TARVOVoIP communicator", "start",
                         "Main loop"};
    Lines expected = start;
    expected.insert(expected.end(), c.endLines.begin(), c.endLines.end());
    expected.insert(expected.end(), start.begin(), start.end());
    expected.insert(expected.end(), {"Restart ALSA", "alsactl -f /etc/asound.state store", "cp -f /etc/asound.state /etc/asound.state.backup",
                                     "restart", "Start TARVOVoIP communicator", "start", "Close mqueue",
                                     "Unlink mqueue", "WatchDog end"});
    EXPECT_EQ(expected, r.TraceLines());
    EXPECT_EQ(1u, r.Communicators().size()) << "the call goes on";
    EXPECT_EQ(2, queueOpened()) << "the queue is taken over once";
}

TEST_F(WatchdogWithCommunicator, ARestartedWatchdogSupervisesTheRunningCall)
{
    const std::vector<WatchdogRestart> cases = {
        {"ended with SIGINT", SIGINT, "exit 0", {"Close mqueue", "Unlink mqueue", "WatchDog end"}},
        {"killed", SIGKILL, "signal 9", {}},
    };
    for (const WatchdogRestart& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogRun r;
        superviseAcrossRestart(r, c);
        if (HasFailure()) {
            std::cerr << r.Diagnostics() << "--- communicator log:\n" << ReadFile(r.path("TARVOVoIP.log"))
                      << "--- communicator output:\n" << ReadFile(r.path("comm.out"));
            break;
        }
    }
}

}  // namespace
