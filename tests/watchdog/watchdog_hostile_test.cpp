// TARVOVoIPWatchDog on a working directory set against it and with commands
// that never return: FIFOs, links and directories planted in place of its
// files, a full working folder, a huge or endless restart output, a start
// or restart command that hangs, starts that start nothing or a zombie.
// Each run ends with SIGINT, which must end the watchdog within 3 s with
// its usual end lines.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "watchdog.h"
#include "watchdog_harness.h"

using namespace testsupport;
using namespace wdtest;

namespace {

const int32_t CAPTURE = 1111;
const Millis EXIT_TIMEOUT(10000);
const double STOP_LIMIT_MS = 3000;
const char* const LOG = "TARVOVoIPWatchDog.log";
const char* const PID = "PID";
const char* const RESTART_LOG = "restartALSA.log";
const char* const VICTIM = "victim";
const char* const VICTIM_TEXT = "not to be touched\n";

const RestartOutput CLEAN{"Shutting down ALSA...done.\nSetting up ALSA...done.\n", ""};
const RestartOutput HANGING{"Setting up ALSA...done.\n", "", false, "100"};

// What a test holds while the watchdog runs.
struct Scene {
    explicit Scene(WatchdogRun& r) : run(r) {}
    ~Scene()
    {
        StopReading();
        if (reader >= 0)
            close(reader);
    }
    // Reads the planted FIFO (reader) from the moment the log holds "Main
    // loop" on, into console, until StopReading.
    void ReadConsoleOnceLooping()
    {
        consoleReader = std::thread([this] {
            run.WaitForLog("Main loop", 1, Millis(15000));
            char buffer[4096];
            while (!stopReading) {
                ssize_t n = read(reader, buffer, sizeof buffer);
                if (n > 0)
                    console.append(buffer, (size_t)n);
                else
                    std::this_thread::sleep_for(Millis(5));
            }
        });
    }
    void StopReading()
    {
        stopReading = true;
        if (consoleReader.joinable())
            consoleReader.join();
    }
    WatchdogRun& run;
    int reader = -1;         // read end held open on a planted FIFO
    std::thread consoleReader;
    std::atomic<bool> stopReading{false};
    std::string console;     // what it read
    long peakBeforeKb = -1;  // the watchdog's VmHWM before the recovery
    long peakAfterKb = -1;   // and once it is over
};

struct Ground {
    const char* name;
    std::function<void(Scene&)> plant;  // after the restart plan is written
    std::vector<RestartOutput> plan;    // empty: no recovery
    std::string stopAt;                 // SIGINT once the trace holds this line...
    size_t stopAtCount;                 // ...this many times
    Lines trace;                        // the whole trace
    std::function<void(Scene&)> check = {};
    bool logKept = true;  // the log holds the entries the trace implies
    std::string conf = WatchdogRun::DefaultConf();
    double minStopMs = 0;  // SIGINT to exit takes at least this long
    Millis wait = Millis(15000);
    RunOptions options = {};
    // The log's entries when the watchdog's standard output is not the
    // trace (options.stdoutFile); the trace then holds the records alone.
    std::optional<Lines> log = std::nullopt;
};

void PrintTo(const Ground& c, std::ostream* os)
{
    *os << c.name;
}

mode_t typeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

void plantFifo(const std::string& path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

void plantVictimLink(Scene& s, const char* name)
{
    WriteFile(s.run.path(VICTIM), VICTIM_TEXT);
    ASSERT_EQ(symlink(VICTIM, s.run.path(name).c_str()), 0);
}

void expectVictimUntouched(Scene& s)
{
    EXPECT_EQ(typeOf(s.run.path(VICTIM)), (mode_t)S_IFREG);
    EXPECT_EQ(ReadFile(s.run.path(VICTIM)), VICTIM_TEXT) << "written through the planted link";
}

void expectFreshRestartLog(Scene& s, const std::string& text)
{
    EXPECT_EQ(typeOf(s.run.path(RESTART_LOG)), (mode_t)S_IFREG);
    EXPECT_EQ(ReadFile(s.run.path(RESTART_LOG)), text);
}

void expectNoHangingCommandLeft(Scene& s)
{
    EXPECT_TRUE(s.run.OrphansNamed("sleep").empty()) << "the hanging command's group was not ended";
}

// 30 MB of restart output whose only "failed" is at its very end.
void plantHugeFailedOutput(Scene& s)
{
    std::ofstream out(s.run.path("restart-out.1"), std::ios::binary | std::ios::trunc);
    const std::string line(99, 'x');
    for (int i = 0; i < 300000; ++i)
        out << line << '\n';
    out << "Setting up ALSA...failed.\n";
    ASSERT_TRUE(out.good());
}

const std::string FOREGROUND_CONF =
    "ALSA_RESTART_COMMAND \"./restart-alsa\"\nCOMM_START_COMMAND \"./start-foreground\"\n";

void plantForegroundStart(Scene& s)
{
    WriteFile(s.run.path("start-foreground"), "#!/bin/sh\necho start >> \"$WD_TRACE\"\nexec ./TARVOVoIP 100\n",
              0755);
}

// The watchdog's standard output: a FIFO (planted as "console") that is
// full and never read, or nothing at all.
RunOptions consoleIs(const std::string& file)
{
    RunOptions o;
    o.stdoutFile = file;
    return o;
}

void plantFullConsole(Scene& s)
{
    s.reader = PlantFullFifo(s.run.path("console"));
    ASSERT_GE(s.reader, 0);
}

// The commands' records alone: what the trace holds without the
// watchdog's lines.
Lines recordsOf(const Lines& trace)
{
    Lines records;
    for (const std::string& line : trace)
        if (LogTextsOf({line}).empty())
            records.push_back(line);
    return records;
}

// Every communicator started has standard streams, and no descriptor of
// the watchdog's own (the queue, its files): beyond 0 to 2 it holds only
// what the watchdog itself was handed, as the sandbox was.
void expectOwnDescriptorsNotInherited(Scene& s)
{
    const std::vector<pid_t> started = s.run.Communicators();
    ASSERT_FALSE(started.empty());
    const std::map<int, std::string> handed = OpenDescriptors(s.run.SandboxPid());
    for (pid_t pid : started) {
        const std::map<int, std::string> fds = OpenDescriptors(pid);
        for (int fd : {0, 1, 2})
            EXPECT_TRUE(fds.count(fd)) << "descriptor " << fd << " closed in the communicator";
        EXPECT_EQ(fds.count(1) ? fds.at(1) : "", "/dev/null");
        for (const auto& [fd, target] : fds) {
            EXPECT_EQ(target.find("CommWatchDogQueue"), std::string::npos) << "the queue on descriptor " << fd;
            if (fd > 2) {
                EXPECT_TRUE(handed.count(fd) && handed.at(fd) == target)
                    << "descriptor " << fd << " (" << target << ") of the watchdog's own inherited";
            }
        }
    }
}

const std::string NOISY_CONF = "ALSA_RESTART_COMMAND \"./restart-alsa\"\nCOMM_START_COMMAND \"./start-noisy\"\n";

// Starts the communicator, then writes more than the console takes.
void plantNoisyStart(Scene& s)
{
    plantFullConsole(s);
    WriteFile(s.run.path("start-noisy"),
              "#!/bin/sh\necho start >> \"$WD_TRACE\"\n./TARVOVoIP 30 &\nhead -c 300000 /dev/zero\n", 0755);
}

void expectOnlyTheCommunicatorLeft(Scene& s)
{
    EXPECT_EQ(s.run.Communicators().size(), 1u) << "the communicator was ended with the start command";
    EXPECT_TRUE(s.run.OrphansNamed("head").empty()) << "the rest of the start command's group runs on";
}

const std::string NOT_HEARD = "--error no heartbeat 5 s after the communicator was started";
const std::string SPARED_FOREGROUND =
    "--error command running over 10 s, process group terminated but for the communicator: ./start-foreground";
const std::string SPARED_NOISY =
    "--error command running over 10 s, process group terminated but for the communicator: ./start-noisy";

const Lines RECOVERED = Concat({STARTED, RECOVERY_BEGINS, {"restart 1"}, RECOVERY_ENDS, ENDED});
const Lines LATE_RECOVERY = Concat({STARTED, RECOVERY_BEGINS, {"restart 1", "restart 2"}, LATE, RECOVERY_ENDS, ENDED});
const Lines SUPERVISED = Concat({STARTED, ENDED});
// The console read once the main loop ran: the pipe's old content, then
// the count of the lines dropped while it was full, then every line.
void expectDroppedLinesCounted(Scene& s)
{
    std::this_thread::sleep_for(Millis(100));
    s.StopReading();
    const size_t text = s.console.find_first_not_of('x');
    ASSERT_NE(text, std::string::npos) << "nothing written once there was room";
    const Lines announced = LogTextsOf(RECOVERED);
    // The five lines up to "Main loop" found the pipe full.
    Lines expected = {"(5 console lines dropped)"};
    expected.insert(expected.end(), announced.begin() + 5, announced.end());
    EXPECT_EQ(SplitLines(s.console.substr(text)), expected);
}

const std::string ONLY_ALSA = "ALSA_RESTART_COMMAND \"./restart-alsa\"\n";
const char* const START_HANGING = "#!/bin/sh\necho start >> \"$WD_TRACE\"\nexec sleep 100\n";
const std::string HANGING_OVER_BOUND = "--error command running over 10 s, process group terminated: ./start-hanging";
// A start after which no communicator is found; a start repeated 5 s later.
const Lines NOT_FOUND = Concat({CONF_READ, {"Open mqueue", "Start TARVOVoIP communicator", "start", NOT_STARTED,
                                            "Main loop"}});
const Lines RETRIED = {NOT_HEARD, "Start TARVOVoIP communicator", "start"};

// The working directory a tmpfs of 256 KiB, full to the last byte; or one
// of 1 MiB.
RunOptions fullWorkingFolder()
{
    RunOptions o;
    o.workTmpfsBytes = 256 * 1024;
    o.fillWork = true;
    return o;
}

RunOptions smallWorkingFolder()
{
    RunOptions o;
    o.workTmpfsBytes = 1024 * 1024;
    return o;
}

void expectOutputBounded(Scene& s)
{
    const std::string kept = ReadFile(s.run.WorkPath(RESTART_LOG));
    const std::string line = "Setting up ALSA...done.\n";
    ASSERT_GE(kept.size(), wd::RESTART_LOG_MAX_BYTES);
    EXPECT_LT(kept.size(), wd::RESTART_LOG_MAX_BYTES + 200);
    EXPECT_EQ(kept.substr(0, line.size()), line);
    std::smatch note;
    const std::string tail = kept.substr(wd::RESTART_LOG_MAX_BYTES);
    ASSERT_TRUE(std::regex_match(tail, note,
                                 std::regex("\n?\\(restartALSA.log keeps the first 65536 bytes of the output; "
                                            "([0-9]+) bytes more were discarded\\)\n")))
        << tail;
    const double discarded = std::stod(note[1]);
    std::cout << "[ measured ] restart output discarded: " << discarded << " bytes\n";
    EXPECT_GT(discarded, 4.0 * wd::RESTART_LOG_MAX_BYTES);
}

const std::string DIRECTORY_ERROR = std::string("--error open(") + RESTART_LOG + "): 21: Is a directory";

class WatchdogHostileGround : public WatchdogTest, public ::testing::WithParamInterface<Ground> {};

TEST_P(WatchdogHostileGround, WorksAndStopsOnSigint)
{
    const Ground& c = GetParam();
    Scene scene(run);
    run.WriteConf(c.conf);
    run.PlanRestarts(c.plan);
    c.plant(scene);
    run.Start(c.options);
    if (c.log) {
        ASSERT_TRUE(run.WaitForLog("Main loop", 1, c.wait)) << "no main loop";
    }
    if (!c.plan.empty()) {
        ASSERT_TRUE(c.log || run.WaitForTrace("Main loop", 1, c.wait)) << "no main loop";
        scene.peakBeforeKb = PeakMemoryKb(run.WatchdogPid());
        mqd_t q = run.OpenQueueForSending();
        ASSERT_NE(q, (mqd_t)-1);
        ASSERT_TRUE(SendHeartbeat(q, CAPTURE, 0));
        mq_close(q);
    }
    ASSERT_TRUE(run.WaitForTrace(c.stopAt, c.stopAtCount, c.wait)) << "never reached " << c.stopAt;

    pid_t wd = run.WatchdogPid();
    ASSERT_GT(wd, 0);
    scene.peakAfterKb = PeakMemoryKb(wd);
    const double sent = NowMs();
    ASSERT_EQ(kill(wd, SIGINT), 0);
    ASSERT_EQ(run.WaitExit(EXIT_TIMEOUT).value_or("running"), "exit 0");
    const double took = NowMs() - sent;
    std::cout << "[ measured ] SIGINT to exit: " << took << " ms\n";
    EXPECT_LT(took, STOP_LIMIT_MS);
    EXPECT_GE(took, c.minStopMs);

    EXPECT_EQ(run.TraceLines(), c.trace);
    if (c.log) {
        EXPECT_EQ(run.LogTexts(), *c.log);
        ExpectStamps(run.LogLines());
    } else if (c.logKept) {
        EXPECT_EQ(run.LogTexts(), LogTextsOf(c.trace));
        ExpectStamps(run.LogLines());
    }
    EXPECT_EQ(run.QueueOpenError(), ENOENT);
    EXPECT_NE(typeOf(run.WorkPath(PID)), (mode_t)S_IFREG) << "a scratch file for the look-up";
    if (c.check)
        c.check(scene);
}

INSTANTIATE_TEST_SUITE_P(
    Planted, WatchdogHostileGround,
    ::testing::Values(
        // The log: entries go to a regular file only, a link to one is
        // followed; any other entry drops them, nothing blocks.
        Ground{"LogIsAFifo", [](Scene& s) { plantFifo(s.run.path(LOG)); }, {CLEAN}, "start", 2, RECOVERED,
               [](Scene& s) { EXPECT_EQ(typeOf(s.run.path(LOG)), (mode_t)S_IFIFO); }, false},
        Ground{"LogIsAFifoWithAReader",
               [](Scene& s) {
                   plantFifo(s.run.path(LOG));
                   s.reader = open(s.run.path(LOG).c_str(), O_RDONLY | O_NONBLOCK);
                   ASSERT_GE(s.reader, 0);
               },
               {CLEAN}, "start", 2, RECOVERED,
               [](Scene& s) {
                   char byte;
                   EXPECT_LE(read(s.reader, &byte, 1), 0) << "entries were written into the FIFO";
               },
               false},
        Ground{"LogLinksToAFifo",
               [](Scene& s) {
                   plantFifo(s.run.path("elsewhere"));
                   ASSERT_EQ(symlink("elsewhere", s.run.path(LOG).c_str()), 0);
               },
               {CLEAN}, "start", 2, RECOVERED,
               [](Scene& s) { EXPECT_EQ(typeOf(s.run.path("elsewhere")), (mode_t)S_IFIFO); }, false},
        Ground{"LogIsADirectory", [](Scene& s) { ASSERT_EQ(mkdir(s.run.path(LOG).c_str(), 0755), 0); },
               {CLEAN}, "start", 2, RECOVERED,
               [](Scene& s) { EXPECT_EQ(typeOf(s.run.path(LOG)), (mode_t)S_IFDIR); }, false},
        Ground{"LogLinksToARegularFile",
               [](Scene& s) {
                   ASSERT_EQ(mkdir(s.run.path("ram").c_str(), 0755), 0);
                   WriteFile(s.run.path("ram/watchdog.log"), "");
                   ASSERT_EQ(symlink("ram/watchdog.log", s.run.path(LOG).c_str()), 0);
               },
               {CLEAN}, "start", 2, RECOVERED,
               [](Scene& s) {
                   EXPECT_EQ(typeOf(s.run.path(LOG)), (mode_t)S_IFLNK);
                   EXPECT_FALSE(ReadFile(s.run.path("ram/watchdog.log")).empty());
               }},
        // The communicator is looked up in /proc: a "PID" planted there is
        // neither read nor written.
        Ground{"PidLinkIsLeftAlone", [](Scene& s) { plantVictimLink(s, PID); }, {}, "Main loop", 1, SUPERVISED,
               [](Scene& s) {
                   expectVictimUntouched(s);
                   EXPECT_EQ(typeOf(s.run.path(PID)), (mode_t)S_IFLNK);
               }},
        // A full working folder costs the log and the kept output, not
        // the look-up nor the recovery.
        Ground{"FullWorkingFolder", [](Scene&) {}, {CLEAN}, "start", 2, RECOVERED,
               [](Scene& s) {
                   EXPECT_EQ(typeOf(s.run.WorkPath(RESTART_LOG)), (mode_t)S_IFREG);
                   EXPECT_EQ(s.run.Communicators().size(), 2u);
               },
               false, WatchdogRun::DefaultConf(), 0, Millis(15000), fullWorkingFolder()},
        // A communicator that is not found, or ends before it is heard, is
        // started again 5 s after its start.
        Ground{"StartCommandStartsNothing", [](Scene&) {}, {}, "start", 2, Concat({NOT_FOUND, RETRIED, ENDED}), {},
               true, ONLY_ALSA + "COMM_START_COMMAND \"echo start >> \"$WD_TRACE\"\"\n"},
        Ground{"StartLeavesAZombie",
               [](Scene& s) {
                   // The zombie's parent lives on and never reaps it.
                   WriteFile(s.run.path("start-zombie"),
                             "#!/bin/sh\necho start >> \"$WD_TRACE\"\n"
                             "sh -c './TARVOVoIP 0 & exec sleep 100' &\nsleep 1\n",
                             0755);
               },
               {}, "start", 2, Concat({NOT_FOUND, RETRIED, ENDED}), {}, true,
               ONLY_ALSA + "COMM_START_COMMAND \"./start-zombie\"\n"},
        Ground{"CommunicatorEndsBeforeItIsHeard",
               [](Scene& s) {
                   WriteFile(s.run.path("start-short"),
                             "#!/bin/sh\necho start >> \"$WD_TRACE\"\n./TARVOVoIP 1.5 &\n", 0755);
               },
               {}, "start", 2, Concat({STARTED, RETRIED, ENDED}), {}, true,
               ONLY_ALSA + "COMM_START_COMMAND \"./start-short\"\n"},
        Ground{"StartCommandNeverReturns",
               [](Scene& s) { WriteFile(s.run.path("start-hanging"), START_HANGING, 0755); }, {}, "start", 2,
               Concat({CONF_READ,
                       {"Open mqueue", "Start TARVOVoIP communicator", "start", HANGING_OVER_BOUND, NOT_STARTED,
                        "Main loop", NOT_HEARD, "Start TARVOVoIP communicator", "start",
                        "--error command still running at stop, process group terminated: ./start-hanging"},
                       ENDED}),
               {}, true, ONLY_ALSA + "COMM_START_COMMAND \"./start-hanging\"\n", 1500, Millis(40000)},
        // "restartALSA.log" is made anew for every attempt; one that cannot
        // be made costs the copy of the output, which is judged all the same.
        Ground{"RestartLogIsAFifo", [](Scene& s) { plantFifo(s.run.path(RESTART_LOG)); }, {CLEAN}, "start", 2,
               RECOVERED, [](Scene& s) { expectFreshRestartLog(s, CLEAN.out); }},
        Ground{"RestartLogLinksToAFile", [](Scene& s) { plantVictimLink(s, RESTART_LOG); }, {CLEAN}, "start", 2,
               RECOVERED,
               [](Scene& s) {
                   expectVictimUntouched(s);
                   expectFreshRestartLog(s, CLEAN.out);
               }},
        Ground{"RestartLogIsADirectory",
               [](Scene& s) { ASSERT_EQ(mkdir(s.run.path(RESTART_LOG).c_str(), 0755), 0); }, {CLEAN}, "start",
               2,
               Concat({STARTED, RECOVERY_BEGINS, {DIRECTORY_ERROR, "restart 1"}, RECOVERY_ENDS, ENDED}),
               [](Scene& s) { EXPECT_EQ(typeOf(s.run.path(RESTART_LOG)), (mode_t)S_IFDIR); }},
        // The restart log is searched piece by piece: a 30 MB log costs
        // no memory, a word across two pieces still counts.
        // (The first planned output is replaced by the plant.)
        Ground{"HugeRestartLog", plantHugeFailedOutput, {CLEAN, CLEAN}, "start", 2, LATE_RECOVERY,
               [](Scene& s) {
                   ASSERT_GT(s.peakBeforeKb, 0);
                   std::cout << "[ measured ] watchdog VmHWM " << s.peakBeforeKb << " kB before, "
                             << s.peakAfterKb << " kB after a recovery with a 30 MB log\n";
                   EXPECT_LT(s.peakAfterKb - s.peakBeforeKb, 4096L);
               }},
        Ground{"FailedAcrossTwoPieces", [](Scene&) {},
               {{std::string(wd::RESTART_LOG_PIECE - 3, 'x') + "failed\n", ""}, CLEAN}, "start", 2,
               LATE_RECOVERY},
        // Output without end: the first 64 KiB are kept, the rest is read,
        // searched and discarded, and the file says how much.
        Ground{"RestartCommandPrintsWithoutEnd",
               [](Scene& s) {
                   WriteFile(s.run.path("restart-endless"),
                             "#!/bin/sh\necho \"restart 1\" >> \"$WD_TRACE\"\n"
                             "timeout 2 yes 'Setting up ALSA...done.'\nexit 0\n",
                             0755);
               },
               {CLEAN}, "start", 2, RECOVERED, expectOutputBounded, true,
               "ALSA_RESTART_COMMAND \"./restart-endless\"\nCOMM_START_COMMAND \"./start-comm\"\n", 0,
               Millis(20000), smallWorkingFolder()},
        // A process the restart command leaves in the background keeps
        // its output: it writes there later and lives on.
        Ground{"RestartCommandLeavesAWriterBehind",
               [](Scene& s) {
                   WriteFile(s.run.path("restart-leaving"),
                             "#!/bin/sh\necho \"restart 1\" >> \"$WD_TRACE\"\necho 'Setting up ALSA...done.'\n"
                             "(sleep 1; echo 'late line'; echo 'late writer alive' >> \"$WD_TRACE\") &\n",
                             0755);
               },
               {CLEAN}, "late writer alive", 1,
               Concat({STARTED, RECOVERY_BEGINS, {"restart 1"}, RECOVERY_ENDS, {"late writer alive"}, ENDED}), {},
               true, "ALSA_RESTART_COMMAND \"./restart-leaving\"\nCOMM_START_COMMAND \"./start-comm\"\n", 0,
               Millis(15000), {}, LogTextsOf(RECOVERED)},
        // Commands that never return are ended with their process group.
        Ground{"RestartCommandNeverReturns", [](Scene&) {}, {HANGING, CLEAN}, "start", 2,
               Concat({STARTED, RECOVERY_BEGINS,
                       {"restart 1", "--error command running over 60 s, process group terminated: ./restart-alsa",
                        "restart 2"},
                       LATE, RECOVERY_ENDS, ENDED}),
               [](Scene& s) {
                   expectNoHangingCommandLeft(s);
                   expectFreshRestartLog(s, CLEAN.out);
               },
               true, WatchdogRun::DefaultConf(), 0, Millis(90000)},
        Ground{"SigintDuringAHangingRestart", [](Scene&) {}, {HANGING}, "restart 1", 1,
               Concat({STARTED, RECOVERY_BEGINS,
                       {"restart 1",
                        "--error command still running at stop, process group terminated: ./restart-alsa"},
                       ENDED}),
               expectNoHangingCommandLeft, true, WatchdogRun::DefaultConf(), 1500},
        Ground{"SigintDuringAHangingStart", plantForegroundStart, {}, "start", 1,
               Concat({CONF_READ,
                       {"Open mqueue", "Start TARVOVoIP communicator", "start",
                        "--error command still running at stop, process group terminated: ./start-foreground"},
                       ENDED}),
               [](Scene& s) { EXPECT_TRUE(s.run.Communicators().empty()); }, true, FOREGROUND_CONF, 1500},
        // A communicator started in the foreground (the "&" forgotten) or
        // by a start command that then waits on a full console is left
        // running past the bound: the rest of the command's group is ended,
        // and supervision begins.
        Ground{"StartCommandRunsTheCommunicatorInTheForeground", plantForegroundStart, {}, "Main loop", 1,
               Concat({CONF_READ, {"Open mqueue", "Start TARVOVoIP communicator", "start", SPARED_FOREGROUND,
                                   "Main loop"},
                       ENDED}),
               [](Scene& s) { EXPECT_EQ(s.run.Communicators().size(), 1u); }, true, FOREGROUND_CONF, 0,
               Millis(30000)},
        Ground{"StartCommandHeldUpByAFullConsole", plantNoisyStart, {}, "start", 1, {"start"},
               expectOnlyTheCommunicatorLeft, true, NOISY_CONF, 0, Millis(30000), consoleIs("console"),
               Concat({CONF_READ_LOG, {"Open mqueue", "Start TARVOVoIP communicator", SPARED_NOISY, "Main loop"},
                       ENDED})},
        // The console: a full pipe costs lines, not supervision; a closed
        // one gets /dev/null, and the commands inherit nothing of the
        // watchdog's own.
        Ground{"ConsoleIsAFullPipe", plantFullConsole, {CLEAN}, "start", 2, recordsOf(RECOVERED), {}, true,
               WatchdogRun::DefaultConf(), 0, Millis(15000), consoleIs("console"), LogTextsOf(RECOVERED)},
        Ground{"ConsoleFullThenRead",
               [](Scene& s) {
                   plantFullConsole(s);
                   s.ReadConsoleOnceLooping();
               },
               {CLEAN}, "start", 2, recordsOf(RECOVERED), expectDroppedLinesCounted, true,
               WatchdogRun::DefaultConf(), 0, Millis(15000), consoleIs("console"), LogTextsOf(RECOVERED)},
        Ground{"ConsoleClosed", [](Scene&) {}, {CLEAN}, "start", 2, recordsOf(RECOVERED),
               expectOwnDescriptorsNotInherited, true, WatchdogRun::DefaultConf(), 0, Millis(15000), consoleIs("-"),
               LogTextsOf(RECOVERED)},
        // A communicator started by a recovery that is never heard from
        // (its port held by a stopped one, say) is started again; the
        // watchdog ends none of them.
        Ground{"RecoveredCommunicatorNeverHeard", [](Scene&) {}, {CLEAN}, "start", 3,
               Concat({STARTED, RECOVERY_BEGINS, {"restart 1"}, RECOVERY_ENDS,
                       {NOT_HEARD, "Start TARVOVoIP communicator", "start"}, ENDED}),
               [](Scene& s) { EXPECT_EQ(s.run.Communicators().size(), 3u) << "a communicator was ended"; }, true,
               WatchdogRun::DefaultConf(), 0, Millis(20000)}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
