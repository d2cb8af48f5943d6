// TARVOVoIPWatchDog run for real, each run in its own namespaces and
// working directory (see watchdog_harness.h), fed with real heartbeats on
// its real queue.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "watchdog.h"
#include "wallclock.h"
#include "watchdog_harness.h"

using namespace testsupport;
using namespace wdtest;

namespace {

// Heartbeat ids. They must differ from one another, since the sender is told by its id, and from
// 0, which Schedule puts in silentId when no thread is expected to fall silent.
const int32_t CAPTURE = 1111;
const int32_t PLAYBACK = 2222;
const int32_t OTHER = 3333;
const Millis START_TIMEOUT(10000);
const Millis EXIT_TIMEOUT(10000);


// Shared steps of the tests below, all working on the inherited run. A test first lays down its
// configuration and restart plan, then calls startAndWaitForLoop. Only after that is there a
// watchdog queue to open and a loop that judges heartbeats. One of the two stop helpers comes
// last, because the closing trace lines and the exit status exist only after the end.
class WatchdogProgram : public wdtest::WatchdogTest {
protected:
    // Starts with the default configuration unless one was written.
    void startAndWaitForLoop(const RunOptions& options = RunOptions())
    {
        // A configuration the test wrote beforehand is kept. ConfOfExactlyTheBoundIsRead depends
        // on this, as its padded file would otherwise be replaced by the default one.
        if (!FileExists(run.path("TARVOVoIP.conf")))
            run.WriteConf(WatchdogRun::DefaultConf());
        run.Start(options);
        // A failed ASSERT returns from this helper alone, not from the test that called it. That
        // is why tests check the pid or the queue again before they use them.
        ASSERT_TRUE(run.WaitForTrace("Main loop", 1, START_TIMEOUT)) << "no main loop";
    }

    // Returns a value, so it can report a failure with EXPECT but cannot use ASSERT. Callers
    // compare the result with (mqd_t)-1 themselves and close the descriptor when done.
    mqd_t openQueue()
    {
        mqd_t q = run.OpenQueueForSending();
        EXPECT_NE(q, (mqd_t)-1) << "cannot open the watchdog's queue: " << strerror(errno);
        return q;
    }

    // One heartbeat of the capture thread, then silence: the recovery it
    // leads to has started the communicator again.
    void recoverAfterOneHeartbeat()
    {
        mqd_t q = openQueue();
        ASSERT_NE(q, (mqd_t)-1);
        // This single message makes the capture thread a watched one. No second one follows, so
        // its age alone brings on the recovery.
        ASSERT_TRUE(wdtest::SendHeartbeat(q, CAPTURE, 0));
        mq_close(q);
        // The first "start" line was written by the start command at launch, so a count of 2 means
        // the recovery has got as far as starting the communicator again.
        ASSERT_TRUE(run.WaitForTrace("start", 2, START_TIMEOUT)) << "no recovery";
    }

    // SIGINT to wd, the orderly end with status 0; ms from SIGINT to exit.
    double interruptTimed(pid_t wd)
    {
        // The clock is read before the signal goes out, so the measured time can come out slightly
        // too long but not too short for the callers' upper limits.
        const double sent = NowMs();
        EXPECT_EQ(kill(wd, SIGINT), 0);
        EXPECT_EQ(run.WaitExit(EXIT_TIMEOUT).value_or("running"), "exit 0");
        const double took = NowMs() - sent;
        std::cout << "[ measured ] SIGINT to exit: " << took << " ms\n";
        return took;
    }

    // SIGINT, then the orderly end with status 0.
    void stopWatchdog()
    {
        pid_t wd = run.WatchdogPid();
        // A pid of 0 or -1 must not reach kill(): 0 would signal the test's own process group, and
        // -1 each process it may signal.
        ASSERT_GT(wd, 0);
        kill(wd, SIGINT);
        EXPECT_EQ(run.WaitExit(EXIT_TIMEOUT).value_or("running"), "exit 0");
    }
};

// ---------------------------------------------------------------- start-up

struct StartFailure {
    const char* name;
    std::optional<std::string> conf;
    RunOptions options;
    std::string status;
    Lines trace;
    Lines log;
    std::function<void(WatchdogRun&)> plant = {};  // entries laid before the start
    double minMs = 0;                              // the run takes at least this long
    double maxMs = 0;                              // and at most this long (0: no bound)
};

// googletest finds this overload through the argument's namespace and uses it to print the
// parameter. Without it a failure would show the struct as raw bytes.
void PrintTo(const StartFailure& c, std::ostream* os)
{
    *os << c.name;
}

class WatchdogStartFailure : public WatchdogProgram,
                             public ::testing::WithParamInterface<StartFailure> {};

TEST_P(WatchdogStartFailure, EndsWithItsStatusAndLines)
{
    const StartFailure& c = GetParam();
    if (c.conf)
        run.WriteConf(*c.conf);
    if (c.plant)
        c.plant(run);
    const double started = NowMs();
    run.Start(c.options);
    ASSERT_EQ(run.WaitExit(EXIT_TIMEOUT + Millis((long)c.minMs)).value_or("running"), c.status);
    const double elapsed = NowMs() - started;

    EXPECT_EQ(run.TraceLines(), c.trace);
    EXPECT_EQ(run.LogTexts(), c.log);
    ExpectStamps(run.LogLines());
    EXPECT_EQ(run.QueueOpenError(), ENOENT) << "the queue must not outlive the watchdog";
    EXPECT_FALSE(FileExists(run.path("PID"))) << "no scratch file for the look-up";
    EXPECT_GE(elapsed, c.minMs);
    if (c.maxMs > 0) {
        EXPECT_LT(elapsed, c.maxMs);
    }
}

const std::string ONLY_ALSA = "ALSA_RESTART_COMMAND \"./restart-alsa\"\n";

// The default configuration, then key-less filler lines up to size bytes.
void writeConfOfSize(WatchdogRun& r, long size)
{
    // Lines of '#' hold no key, so they change the size and not the settings. Whether the file is
    // accepted then depends on its length alone.
    std::string text = WatchdogRun::DefaultConf();
    const std::string filler = std::string(99, '#') + "\n";
    while ((long)(text.size() + filler.size()) <= size)
        text += filler;
    // The loop stops with fewer than 100 bytes to go, so left is 0 to 99. With 37 left, 36 '#' and
    // a newline are added; with 1 left, just the newline.
    const long left = size - (long)text.size();
    if (left > 0)
        text += std::string((size_t)(left - 1), '#') + "\n";
    // Also catches a size below that of the default configuration: nothing is added then, and the
    // text is longer than asked for.
    ASSERT_EQ((long)text.size(), size);
    r.WriteConf(text);
}

// With a quota of 0 bytes for message queues the kernel refuses a new queue with EMFILE, the 24 in
// the expected lines. Removing an existing queue needs no quota, so the old one can still be
// deleted.
RunOptions leftoverWithoutQuota()
{
    RunOptions o;
    o.leftoverQueue = true;
    o.rlimitMsgqueue = 0;
    return o;
}

RunOptions readonlyRun(bool lockFile)
{
    RunOptions o;
    o.readonlyRun = true;
    o.lockFile = lockFile;
    return o;
}

RunOptions withoutQuota()
{
    RunOptions o;
    o.rlimitMsgqueue = 0;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, WatchdogStartFailure,
    ::testing::Values(
        StartFailure{"NoConfFile", std::nullopt, {}, "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 2: No such file or directory"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: No such file or directory"}})},
        StartFailure{"ConfWithoutStartCommand", ONLY_ALSA, {}, "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 22: missing key COMM_START_COMMAND"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: missing key COMM_START_COMMAND"}})},
        StartFailure{"IndentedRestartCommand", " " + ONLY_ALSA + "COMM_START_COMMAND \"./start-comm\"\n", {},
                     "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 22: missing key ALSA_RESTART_COMMAND"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: missing key ALSA_RESTART_COMMAND"}})},
        StartFailure{"QueueCannotBeCreated", WatchdogRun::DefaultConf(), withoutQuota(), "exit 1",
                     Concat({CONF_READ, {"Open mqueue", "--error mq_open(): 24: Too many open files"}}),
                     Concat({CONF_READ_LOG, {"Open mqueue", "--error mq_open: Too many open files"}})},
        StartFailure{"LeftoverRemovedButNoNewQueue", WatchdogRun::DefaultConf(), leftoverWithoutQuota(),
                     "exit 1",
                     Concat({CONF_READ, {"Open mqueue", "--error mq_open(): 24: Too many open files"}}),
                     Concat({CONF_READ_LOG, {"Open mqueue", "--error mq_open: Too many open files"}})},
        // A read error is told by its own number and text.
        StartFailure{"ConfIsADirectory", std::nullopt, {}, "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 21: Is a directory"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: Is a directory"}}),
                     [](WatchdogRun& r) { ASSERT_EQ(mkdir(r.path("TARVOVoIP.conf").c_str(), 0755), 0); }},
        // Only a regular file is read: a FIFO, or a device that never ends,
        // is refused unread.
        StartFailure{"ConfIsAFifo", std::nullopt, {}, "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 22: TARVOVoIP.conf is not a regular file"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: TARVOVoIP.conf is not a regular file"}}),
                     [](WatchdogRun& r) { ASSERT_EQ(mkfifo(r.path("TARVOVoIP.conf").c_str(), 0644), 0); }},
        StartFailure{"ConfLinksToDevZero", std::nullopt, {}, "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 22: TARVOVoIP.conf is not a regular file"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: TARVOVoIP.conf is not a regular file"}}),
                     [](WatchdogRun& r) { ASSERT_EQ(symlink("/dev/zero", r.path("TARVOVoIP.conf").c_str()), 0); }},
        // Nor is a file past the bound, whatever it holds.
        StartFailure{"ConfLargerThanTheBound", std::nullopt, {}, "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 27: TARVOVoIP.conf is larger than 65536 bytes"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: TARVOVoIP.conf is larger than 65536 bytes"}}),
                     [](WatchdogRun& r) { writeConfOfSize(r, 25 * 1000 * 1000); }},
        StartFailure{"ConfOneByteOverTheBound", std::nullopt, {}, "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 27: TARVOVoIP.conf is larger than 65536 bytes"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: TARVOVoIP.conf is larger than 65536 bytes"}}),
                     [](WatchdogRun& r) { writeConfOfSize(r, wd::CONF_MAX_BYTES + 1); }},
        // Every byte read counts: a file that reads as endless zeros
        // (its size says 0) is refused at once.
        StartFailure{"ConfReadsAsEndlessZeros", std::nullopt, {}, "exit 2",
                     Concat({CONF_READ, {"--error LoadConf(): 27: TARVOVoIP.conf is larger than 65536 bytes"}}),
                     Concat({CONF_READ_LOG, {"--error Load conf file: TARVOVoIP.conf is larger than 65536 bytes"}}),
                     [](WatchdogRun& r) {
                         ASSERT_EQ(symlink("/proc/self/pagemap", r.path("TARVOVoIP.conf").c_str()), 0);
                     },
                     0, 3000},
        // The lock cannot be taken: a status of its own, and the line
        // that says why.
        StartFailure{"ReadOnlyRunWithoutALockFile", WatchdogRun::DefaultConf(), readonlyRun(false), "exit 5",
                     Concat({CONF_READ, {"--error open(/run/TARVOVoIPWatchDog.lock): 30: Read-only file system"}}),
                     Concat({CONF_READ_LOG, {"--error open(/run/TARVOVoIPWatchDog.lock): Read-only file system"}})}),
    [](const auto& p) { return std::string(p.param.name); });

// The accepting side of the limit: this size is read, while ConfOneByteOverTheBound, a single byte
// longer, ends with status 2.
TEST_F(WatchdogProgram, ConfOfExactlyTheBoundIsRead)
{
    writeConfOfSize(run, wd::CONF_MAX_BYTES);
    startAndWaitForLoop();
    EXPECT_EQ(run.TraceLines(), STARTED);
    stopWatchdog();
}

// One watchdog at a time: a second one, in the same working directory or
// another, ends with status 4 and leaves the first and its queue alone;
// the first still recovers its communicator.
TEST_F(WatchdogProgram, ASecondWatchdogRefusesToStartAndTheFirstGoesOn)
{
    const char* const REFUSED = "--error another TARVOVoIPWatchDog is running (/run/TARVOVoIPWatchDog.lock is locked)";
    startAndWaitForLoop();
    const std::string other = run.path("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // The other directory gets a valid configuration, so the lock is the one thing that can turn
    // the second watchdog away there.
    WriteFile(other + "/TARVOVoIP.conf", WatchdogRun::DefaultConf());
    // Both watchdogs write to the same trace, so the expected lines add up: each pass appends the
    // three lines of one refused start to those of the first watchdog.
    Lines expected = STARTED;
    // The empty string stands for the first watchdog's own directory.
    for (const std::string& dir : {std::string(), other}) {
        SCOPED_TRACE(dir.empty() ? "same directory" : "another directory");
        run.StartAnotherWatchdog(dir);
        const std::optional<int> status = run.WaitAnotherWatchdog(EXIT_TIMEOUT);
        ASSERT_TRUE(status) << "the second watchdog runs";
        EXPECT_EQ(ExitCode(*status), 4);
        // "Open mqueue" is missing from these lines: the refusal comes before the second watchdog
        // touches the queue, which would otherwise be replaced like a leftover one.
        expected.insert(expected.end(), {"WatchDog start", "Load conf", REFUSED});
        EXPECT_EQ(run.TraceLines(), expected);
        EXPECT_EQ(run.QueueOpenError(), 0) << "the first watchdog's queue was removed";
        EXPECT_FALSE(run.Ended());
    }
    // The log lies in the working directory, so this file holds the second watchdog's entries
    // alone. Its lines carry a date stamp, hence the search for the text within the line rather
    // than a comparison.
    const Lines log = SplitLines(ReadFile(other + "/TARVOVoIPWatchDog.log"));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[2].find(REFUSED), std::string::npos) << log[2];

    // A full recovery needs the queue, the loop and the commands, so it shows more than a live
    // process would: the first watchdog still does its work.
    recoverAfterOneHeartbeat();
    stopWatchdog();
}

// The lock is never written: on a read-only /run the lock file that is
// there serves, and a second watchdog is still refused.
TEST_F(WatchdogProgram, ALockFileOnAReadOnlyRunStillExcludes)
{
    startAndWaitForLoop(readonlyRun(true));
    run.StartAnotherWatchdog();
    const std::optional<int> status = run.WaitAnotherWatchdog(EXIT_TIMEOUT);
    ASSERT_TRUE(status) << "the second watchdog runs";
    EXPECT_EQ(ExitCode(*status), 4);
    EXPECT_EQ(run.TraceLines(),
              Concat({STARTED, CONF_READ,
                      {"--error another TARVOVoIPWatchDog is running (/run/TARVOVoIPWatchDog.lock is locked)"}}));
    stopWatchdog();
}

TEST_F(WatchdogProgram, CommunicatorStartingLateIsFoundByALaterCheck)
{
    WriteFile(run.path("start-late"),
              "#!/bin/sh\necho start >> \"$WD_TRACE\"\n(sleep 0.2; exec ./TARVOVoIP 30) &\n", 0755);
    run.WriteConf(ONLY_ALSA + "COMM_START_COMMAND \"./start-late\"\n");
    startAndWaitForLoop();
    EXPECT_EQ(run.TraceLines(), STARTED);
    EXPECT_FALSE(FileExists(run.path("PID"))) << "no scratch file for the look-up";
    stopWatchdog();
}

TEST_F(WatchdogProgram, LeftoverQueueIsReplacedByAnOwnerOnlyQueue)
{
    RunOptions options;
    options.leftoverQueue = true;
    startAndWaitForLoop(options);
    EXPECT_EQ(run.TraceLines(), STARTED) << "no error about the old queue";

    mqd_t q = openQueue();
    ASSERT_NE(q, (mqd_t)-1);
    struct mq_attr attr = {};
    ASSERT_EQ(mq_getattr(q, &attr), 0);
    // Ten messages are soon used up: two threads sending every 20 ms fill the queue in about 100
    // ms when nobody reads. The WatchdogOwnDelay tests build on that.
    EXPECT_EQ(attr.mq_maxmsg, 10);
    EXPECT_EQ(attr.mq_msgsize, 8);
    EXPECT_EQ(attr.mq_curmsgs, 0) << "the old queue's message is gone with it";
    struct stat st;
    // On Linux a queue descriptor is a file descriptor, so fstat can read the queue's mode.
    ASSERT_EQ(fstat(q, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    mq_close(q);
    stopWatchdog();
}

// ------------------------------------------------------------ supervision

// A thread's heartbeats: one message every everyMs from fromMs to toMs
// (once at fromMs when everyMs is 0).
struct Beat {
    // Times are milliseconds from the start of the test's sending loop. State 0 says the thread is
    // alive and 1 is its goodbye; 2 is sent as a value the watchdog does not know.
    int32_t id;
    int32_t state;
    double fromMs;
    double toMs;
    double everyMs;
    size_t length = sizeof(HeartbeatMessage);  // bytes of it that are sent
};

// A set of heartbeats and the verdict expected on them. durationMs has to exceed the last decisive
// message by more than the 800 ms a restart may take, or a wrong restart could come too late to be
// seen.
struct Schedule {
    const char* name;
    std::vector<Beat> beats;
    double durationMs;
    bool restart;
    int32_t silentId;  // with restart: the thread whose silence causes it
};

void PrintTo(const Schedule& c, std::ostream* os)
{
    *os << c.name;
}

class WatchdogSupervision : public WatchdogProgram,
                            public ::testing::WithParamInterface<Schedule> {};

// One thread both sends the heartbeats and watches the trace, about once a millisecond. The loop
// ends at the first "Restart ALSA" or when the schedule's time is over.
TEST_P(WatchdogSupervision, RestartsOnlyForASilentThread)
{
    const Schedule& s = GetParam();
    startAndWaitForLoop();
    mqd_t q = openQueue();
    ASSERT_NE(q, (mqd_t)-1);

    // For each beat the time its next message is due, or -1 once it has sent its last.
    std::vector<double> next;
    for (const Beat& b : s.beats)
        next.push_back(b.fromMs);
    double lastAliveOfSilent = -1;
    double restartSeen = -1;
    const double t0 = NowMs();
    for (double now = 0; now < s.durationMs && restartSeen < 0; now = NowMs() - t0) {
        for (size_t i = 0; i < s.beats.size(); ++i) {
            const Beat& b = s.beats[i];
            if (next[i] < 0 || now < next[i])
                continue;
            // Only a complete message with state 0 counts as a sign of life; goodbyes, unknown
            // states and short messages must not move this time. It is taken before the send, so
            // the delay is not measured too short.
            if (b.id == s.silentId && b.state == 0 && b.length == sizeof(HeartbeatMessage))
                lastAliveOfSilent = NowMs() - t0;
            wdtest::SendHeartbeat(q, b.id, b.state, b.length);
            // The next time follows from the planned one, not from now, so a late pass does not
            // shift the rest. With {0, 300, 20} messages are due at 0, 20 and so on up to 300; 320
            // lies past the end and gives -1.
            next[i] = (b.everyMs > 0 && next[i] + b.everyMs <= b.toMs) ? next[i] + b.everyMs : -1;
        }
        if (run.CountTrace("Restart ALSA") > 0)
            restartSeen = NowMs() - t0;
        std::this_thread::sleep_for(Millis(1));
    }
    mq_close(q);

    if (!s.restart) {
        // restartSeen keeps its initial -1 unless a restart was seen.
        EXPECT_LT(restartSeen, 0) << "Restart ALSA after " << restartSeen << " ms";
        return;
    }
    ASSERT_GE(restartSeen, 0) << "no Restart ALSA";
    const double delay = restartSeen - lastAliveOfSilent;
    std::cout << "[ measured ] Restart ALSA " << delay << " ms after the last heartbeat of "
              << s.silentId << "\n";
    // The lower bound guards against judging a thread silent too early, the upper one against
    // noticing it too late. In SilentPlaybackThread the last message is planned for 300 ms, so the
    // restart belongs between about 550 and 1100 ms, well before the schedule ends at 2000.
    EXPECT_GE(delay, 250.0);
    EXPECT_LE(delay, 800.0);
    ASSERT_TRUE(run.WaitForTrace("start", 2, START_TIMEOUT)) << "communicator not started again";
}

// The rows without a restart run long enough to expose a wrong one. In ThirdIdDropped the third id
// is sent once at 100 ms; had it been given a slot, its silence would show by about 900 ms, and
// the row lasts 1200.
INSTANTIATE_TEST_SUITE_P(
    Slots, WatchdogSupervision,
    ::testing::Values(
        // Both slots held: a third id is dropped, its silence is harmless.
        Schedule{"ThirdIdDropped",
                 {{CAPTURE, 0, 0, 1200, 20}, {PLAYBACK, 0, 0, 1200, 20}, {OTHER, 0, 100, 100, 0}},
                 1200, false, 0},
        // Goodbyes free both slots; nobody is watched any more.
        Schedule{"GoodbyesFreeTheSlots",
                 {{CAPTURE, 0, 0, 300, 20}, {PLAYBACK, 0, 0, 300, 20}, {CAPTURE, 1, 320, 320, 0},
                  {PLAYBACK, 1, 320, 320, 0}},
                 1400, false, 0},
        // A goodbye of an id not held and an unknown state neither free
        // nor refresh the capture thread's slot.
        Schedule{"UnknownGoodbyeAndStateTwoChangeNothing",
                 {{CAPTURE, 0, 0, 0, 0}, {PLAYBACK, 1, 20, 1500, 20}, {CAPTURE, 2, 20, 1500, 20},
                  {OTHER, 1, 20, 1500, 20}},
                 1500, true, CAPTURE},
        // Messages shorter than a heartbeat are dropped: they neither
        // create a record nor refresh one.
        Schedule{"FourByteMessageIsNoHeartbeat", {{CAPTURE, 0, 0, 0, 0, 4}}, 1000, false, 0},
        Schedule{"EmptyMessageIsNoHeartbeat", {{CAPTURE, 0, 0, 0, 0, 0}}, 1000, false, 0},
        Schedule{"ShortMessagesRefreshNothing", {{CAPTURE, 0, 0, 0, 0}, {CAPTURE, 0, 20, 1500, 20, 7}}, 1500,
                 true, CAPTURE},
        // The playback thread falls silent while capture goes on.
        Schedule{"SilentPlaybackThread", {{CAPTURE, 0, 0, 2000, 20}, {PLAYBACK, 0, 0, 300, 20}}, 2000, true,
                 PLAYBACK}),
    [](const auto& p) { return std::string(p.param.name); });

// A watchdog held up itself (stopped, starved of CPU) while both threads
// go on sending every 20 ms (dropped while the queue is full, as the
// engine's are): what was queued meanwhile is read before any age is
// judged, and the silence it could not watch is not held against them.
// A thread that fell silent before the delay is still recovered after it.
struct OwnDelay {
    const char* name;
    // Called on the test's thread with the watchdog's pid, while a second thread keeps sending. It
    // must return with the watchdog able to run again.
    std::function<void(pid_t watchdog)> holdUp;  // runs while the heartbeats go on
    bool playbackSilent;                         // falls silent before the delay
};

void PrintTo(const OwnDelay& c, std::ostream* os)
{
    *os << c.name;
}

// SIGSTOP can be neither caught nor ignored, so the process stands still whatever handlers it has.
// The queue lives in the kernel and goes on filling up meanwhile.
void stopFor(pid_t pid, Millis pause)
{
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(pause);
    kill(pid, SIGCONT);
}

// SCHED_IDLE on one core beside two busy threads there.
void starve(pid_t pid, Millis howLong)
{
    const int core = (int)(sysconf(_SC_NPROCESSORS_ONLN) - 1);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ASSERT_EQ(sched_setaffinity(pid, sizeof one, &one), 0);
    // SCHED_IDLE accepts no priority but 0, which the empty braces provide.
    struct sched_param idle = {};
    ASSERT_EQ(sched_setscheduler(pid, SCHED_IDLE, &idle), 0);
    // The threads start only after both ASSERTs above, which may return early: destroying a
    // std::thread that was not joined would end the whole test program.
    std::atomic<bool> busy{true};
    std::vector<std::thread> loops;
    for (int i = 0; i < 2; ++i)
        loops.emplace_back([&] {
            // Pid 0 means the calling thread, so each busy loop moves itself onto the watchdog's
            // core and leaves the sender elsewhere undisturbed.
            sched_setaffinity(0, sizeof one, &one);
            while (busy) {
            }
        });
    std::this_thread::sleep_for(howLong);
    busy = false;
    // The loops hold references to busy and one, so they must be over before this function
    // returns.
    for (std::thread& t : loops)
        t.join();
    struct sched_param normal = {};
    // Puts the watchdog back under the normal scheduler, so that what follows is timed without the
    // handicap. It stays bound to the one core.
    sched_setscheduler(pid, SCHED_OTHER, &normal);
}

class WatchdogOwnDelay : public WatchdogProgram, public ::testing::WithParamInterface<OwnDelay> {};

TEST_P(WatchdogOwnDelay, ResetsOnlyWhatFellSilent)
{
    const OwnDelay& c = GetParam();
    startAndWaitForLoop();
    const pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    mqd_t q = openQueue();
    ASSERT_NE(q, (mqd_t)-1);
    // Shared with the sender thread, which reads both flags on each round; clearing playback
    // silences one thread while the other goes on.
    std::atomic<bool> sending{true};
    std::atomic<bool> playback{true};
    std::thread sender([&] {
        while (sending) {
            wdtest::SendHeartbeat(q, CAPTURE, 0);
            if (playback)
                wdtest::SendHeartbeat(q, PLAYBACK, 0);
            std::this_thread::sleep_for(Millis(20));
        }
    });
    // Some 30 rounds, so both threads hold a slot before the delay begins.
    std::this_thread::sleep_for(Millis(600));
    if (c.playbackSilent) {
        playback = false;
        // Lets the playback thread's silence begin before the hold-up. At 100 ms it is still below
        // the 250 ms before which no restart is allowed, so the recovery has to come after the
        // delay.
        std::this_thread::sleep_for(Millis(100));
    }
    c.holdUp(wd);
    const double resumed = NowMs();
    // An expected restart ends the wait as soon as it is seen, so 5000 ms is just a limit. An
    // unwanted one must be waited for in full: 1500 ms is nearly twice the 800 ms in which silence
    // is normally noticed.
    const bool restarted = run.WaitForTrace("Restart ALSA", 1, Millis(c.playbackSilent ? 5000 : 1500));
    const double seen = NowMs() - resumed;
    // The sender has to be joined before the queue is closed, or it would send on a closed
    // descriptor. The checks follow only then, so none of them can leave the thread running.
    sending = false;
    sender.join();
    mq_close(q);
    if (c.playbackSilent) {
        EXPECT_TRUE(restarted) << "the silent playback thread was not recovered";
        std::cout << "[ measured ] Restart ALSA " << seen << " ms after the watchdog went on\n";
    } else {
        EXPECT_FALSE(restarted) << "a recovery though both threads kept sending";
    }
    stopWatchdog();
}

INSTANTIATE_TEST_SUITE_P(
    HeldUp, WatchdogOwnDelay,
    ::testing::Values(OwnDelay{"Stopped350ms", [](pid_t wd) { stopFor(wd, Millis(350)); }, false},
                      OwnDelay{"StoppedOneSecond", [](pid_t wd) { stopFor(wd, Millis(1000)); }, false},
                      OwnDelay{"StoppedAgainAndAgain",
                               [](pid_t wd) {
                                   // Five stops of 400 ms, each longer than the 250 ms lower bound
                                   // for a restart. The 30 ms between them exceed the 20 ms
                                   // sending interval, so new heartbeats arrive while the watchdog
                                   // runs.
                                   for (int i = 0; i < 5; ++i) {
                                       stopFor(wd, Millis(400));
                                       std::this_thread::sleep_for(Millis(30));
                                   }
                               },
                               false},
                      OwnDelay{"StarvedOfCpu", [](pid_t wd) { starve(wd, Millis(4000)); }, false},
                      OwnDelay{"SilentThreadStoppedOneSecond", [](pid_t wd) { stopFor(wd, Millis(1000)); }, true}),
    [](const auto& p) { return std::string(p.param.name); });

// The wall clock an hour off the kernel's (a step during a wait leaves it
// so): supervision goes on at its usual pace, the watchdog sleeps between
// heartbeats rather than spinning, and SIGINT ends it in the usual time.
class WatchdogWallClockMoved : public WatchdogProgram, public ::testing::WithParamInterface<const char*> {};

// Checks recovery time, idle processor use and time to stop under a shifted wall clock, since a
// wait computed from the wrong clock could return at once or last an hour.
TEST_P(WatchdogWallClockMoved, SupervisesAndStops)
{
    if (!WallClockUnmovable().empty())
        GTEST_SKIP() << WallClockUnmovable();
    RunOptions options;
    options.env = WallClockMovedBy(GetParam());
    run.WriteConf(WatchdogRun::DefaultConf());
    startAndWaitForLoop(options);
    const pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    // The environment is read from the watchdog process itself. Had the setting not reached it,
    // the test would pass on an unmoved clock and prove nothing.
    const std::string shifted = ReadFile("/proc/" + std::to_string(wd) + "/environ");
    ASSERT_NE(shifted.find(std::string("FAKETIME=") + GetParam()), std::string::npos);

    const double sent = NowMs();
    recoverAfterOneHeartbeat();
    std::cout << "[ measured ] recovered " << NowMs() - sent << " ms after the only heartbeat\n";

    // Idle in its main loop: four waits a second cost next to nothing.
    const double cpuBefore = CpuTimeMs(wd);
    std::this_thread::sleep_for(Millis(1000));
    const double cpu = CpuTimeMs(wd) - cpuBefore;
    std::cout << "[ measured ] processor time in 1 s of waiting: " << cpu << " ms\n";
    // A loop whose waits return at once would use close to the full 1000 ms of this second.
    EXPECT_LT(cpu, 300.0) << "the waits do not wait";

    EXPECT_LT(interruptTimed(wd), 3000.0);
    EXPECT_EQ(run.TraceLines(), Concat({STARTED, RECOVERY_BEGINS, {"restart 1"}, RECOVERY_ENDS, ENDED}));
}

// Test names may hold letters, digits and underscores but no sign, so "+3600" becomes "Ahead" and
// "-3600" becomes "Behind".
INSTANTIATE_TEST_SUITE_P(AnHour, WatchdogWallClockMoved, ::testing::Values("+3600", "-3600"),
                         [](const auto& p) { return std::string(p.param[0] == '+' ? "Ahead" : "Behind"); });

// --------------------------------------------------------------- recovery

struct Recovery {
    const char* name;
    // One entry for each attempt, in order: what the restart command prints on standard output and
    // standard error.
    std::vector<RestartOutput> plan;
    Lines outcome;  // after the backup, before the communicator starts again
    // Whether restartALSA.log is there after the run. It is false for the row whose output cannot
    // be read back.
    bool logKept;
};

void PrintTo(const Recovery& c, std::ostream* os)
{
    *os << c.name;
}

class WatchdogRecovery : public WatchdogProgram, public ::testing::WithParamInterface<Recovery> {};

// Plays the planned outputs through one recovery and checks the order of all lines, then that the
// restart log holds the last attempt's output and nothing of the earlier ones.
TEST_P(WatchdogRecovery, RunsTheCommandsInOrder)
{
    const Recovery& c = GetParam();
    run.PlanRestarts(c.plan);
    startAndWaitForLoop();
    recoverAfterOneHeartbeat();
    stopWatchdog();

    const Lines expected =
        Concat({STARTED, RECOVERY_BEGINS, c.outcome, RECOVERY_ENDS, ENDED});
    EXPECT_EQ(run.TraceLines(), expected);
    // LogTextsOf leaves out the commands' own records, such as "restart 1", which reach the trace
    // but not the watchdog's log.
    EXPECT_EQ(run.LogTexts(), LogTextsOf(expected));
    ExpectStamps(run.LogLines());
    EXPECT_FALSE(FileExists(run.path("PID")));

    const std::string restartLog = run.path("restartALSA.log");
    if (c.logKept) {
        ASSERT_TRUE(FileExists(restartLog));
        // The number of attempts comes from the expected "restart N" lines; rfind with position 0
        // tests for a prefix. FailedThenClean has two of them, so plan.at(1), the clean output,
        // must be what the log holds.
        size_t attempts = 0;
        for (const std::string& line : c.outcome)
            attempts += line.rfind("restart ", 0) == 0;
        const RestartOutput& last = c.plan.at(attempts - 1);
        EXPECT_EQ(ReadFile(restartLog), last.out + last.err) << "output of the last attempt";
    } else {
        EXPECT_FALSE(FileExists(restartLog));
    }
}

const RestartOutput CLEAN{"Shutting down ALSA...done.\nSetting up ALSA...done.\n", ""};
const RestartOutput FAILED{"Setting up ALSA...failed.\n", ""};

INSTANTIATE_TEST_SUITE_P(
    Attempts, WatchdogRecovery,
    ::testing::Values(
        Recovery{"CleanAtFirst", {CLEAN}, {"restart 1"}, true},
        Recovery{"FailedThenClean", {FAILED, CLEAN}, Concat({{"restart 1", "restart 2"}, LATE}), true},
        Recovery{"FailedOnStandardErrorThenClean",
                 {{"Setting up ALSA...", "alsactl: failed to restore\n"}, CLEAN},
                 Concat({{"restart 1", "restart 2"}, LATE}), true},
        Recovery{"FailedInsideAWord", {{"xfailedx", ""}, CLEAN}, Concat({{"restart 1", "restart 2"}, LATE}),
                 true},
        Recovery{"FailedTwiceThenClean", {FAILED, FAILED, CLEAN},
                 Concat({{"restart 1", "restart 2", "restart 3"}, LATE}), true},
        Recovery{"FailedThreeTimes", {FAILED, FAILED, FAILED},
                 Concat({{"restart 1", "restart 2", "restart 3"}, NEVER}), true},
        Recovery{"CapitalFailedDoesNotCount", {{"ALSA restart Failed\n", "FAILED\n"}}, {"restart 1"}, true},
        // The output is judged as it comes, not from the file: a command
        // that removes "restartALSA.log" is still heard saying "failed".
        Recovery{"OutputCountsThoughItsLogIsRemoved", {{"failed\n", "", true}, CLEAN},
                 Concat({{"restart 1", "restart 2"}, LATE}), true}),
    [](const auto& p) { return std::string(p.param.name); });

// A communicator whose threads both said goodbye has ended (or restarts
// itself and says hello again): without a hello within 5 s it is started
// again, with no recovery of the sound system.
TEST_F(WatchdogProgram, GoodbyesOfBothThreadsLeadToANewStart)
{
    startAndWaitForLoop();
    mqd_t q = openQueue();
    ASSERT_NE(q, (mqd_t)-1);
    for (int32_t id : {CAPTURE, PLAYBACK})
        ASSERT_TRUE(wdtest::SendHeartbeat(q, id, 0));
    std::this_thread::sleep_for(Millis(100));
    const double ended = NowMs();
    for (int32_t id : {CAPTURE, PLAYBACK})
        ASSERT_TRUE(wdtest::SendHeartbeat(q, id, 1));
    mq_close(q);
    ASSERT_TRUE(run.WaitForTrace("start", 2, START_TIMEOUT)) << "no new start";
    const double after = NowMs() - ended;
    std::cout << "[ measured ] started again " << after << " ms after the goodbyes\n";
    EXPECT_GE(after, 4900.0);
    EXPECT_LT(after, 8000.0);
    stopWatchdog();
    EXPECT_EQ(run.TraceLines(),
              Concat({STARTED,
                      {"--error no heartbeat 5 s after the communicator's threads ended",
                       "Start TARVOVoIP communicator", "start"},
                      ENDED}));
}

// ---------------------------------------------------------------- signals

TEST_F(WatchdogProgram, OnlySigintEndsItAndTheCommunicatorStays)
{
    startAndWaitForLoop();
    pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    // SIGKILL and SIGSTOP are left out because no process can catch or ignore them. SIGSEGV,
    // SIGFPE and SIGILL come from kill() here, not from a faulty instruction, so execution can
    // simply go on after them.
    for (int signal : {SIGTERM, SIGHUP, SIGSEGV, SIGFPE, SIGILL, SIGQUIT, SIGUSR1, SIGPIPE, SIGTSTP})
        ASSERT_EQ(kill(wd, signal), 0);
    // Gives a signal that does end the process time to take effect before the process is looked
    // at.
    std::this_thread::sleep_for(Millis(400));
    ASSERT_TRUE(ProcessAlive(wd)) << "a signal other than SIGINT ended the watchdog";
    EXPECT_FALSE(run.Ended());
    EXPECT_EQ(run.TraceLines(), STARTED) << "a communicator without heartbeats is not supervised";

    EXPECT_LT(interruptTimed(wd), 2000.0);

    EXPECT_EQ(run.TraceLines(), Concat({STARTED, ENDED}));
    // The raw lines are used here instead of LogTexts, since the date stamp in front of the last
    // entry is part of what is checked.
    Lines log = run.LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::regex_match(log.back(), std::regex("^[0-9]{2}\\.[0-9]{2}\\.[0-9]{4}: WatchDog end$")))
        << log.back();
    EXPECT_EQ(run.QueueOpenError(), ENOENT);
    EXPECT_FALSE(run.Communicators().empty()) << "the communicator is left running";
}

TEST_F(WatchdogProgram, SigintDuringRecoveryEndsItAfterTheRecovery)
{
    // The first attempt takes half a second, long enough for SIGINT to arrive while it runs. It
    // also fails, so the recovery still has a second attempt ahead of it when the signal comes.
    run.PlanRestarts({{"Setting up ALSA...failed.\n", "", false, "0.5"}, CLEAN});
    startAndWaitForLoop();
    mqd_t q = openQueue();
    ASSERT_NE(q, (mqd_t)-1);
    ASSERT_TRUE(wdtest::SendHeartbeat(q, CAPTURE, 0));
    mq_close(q);
    ASSERT_TRUE(run.WaitForTrace("restart 1", 1, START_TIMEOUT));
    pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    ASSERT_EQ(kill(wd, SIGINT), 0);  // while the first attempt runs
    ASSERT_EQ(run.WaitExit(EXIT_TIMEOUT).value_or("running"), "exit 0");
    // The signal cuts nothing short here: the running attempt finishes, the second one follows,
    // the communicator is started, and only then come the closing lines.
    EXPECT_EQ(run.TraceLines(),
              Concat({STARTED, RECOVERY_BEGINS, {"restart 1", "restart 2"}, LATE, RECOVERY_ENDS, ENDED}));
}

TEST_F(WatchdogProgram, QueueRemovedByOthersIsReportedAtShutdown)
{
    startAndWaitForLoop();
    {
        // Queue names belong to an IPC namespace, so the unlink has to happen in the watchdog's
        // own to hit its queue. The block confines ns to this one call.
        wdtest::IpcNamespace ns(run.NamespacePid());
        ASSERT_TRUE(ns.ok());
        ASSERT_EQ(mq_unlink("/CommWatchDogQueue"), 0);
    }
    stopWatchdog();
    // The failed unlink is reported between the usual closing lines and does not change the exit
    // status: stopWatchdog still expects 0.
    EXPECT_EQ(run.TraceLines(),
              Concat({STARTED,
                      {"Close mqueue", "Unlink mqueue", "--error mq_unlink():2: No such file or directory",
                       "WatchDog end"}}));
    Lines texts = run.LogTexts();
    ASSERT_GE(texts.size(), 2u);
    // Second to last, as "WatchDog end" follows it. The log gives the error's text without the
    // number that the trace shows.
    EXPECT_EQ(texts[texts.size() - 2], "--error mq_unlink(): No such file or directory");
}

}  // namespace
