#ifndef WATCHDOG_HARNESS_H
#define WATCHDOG_HARNESS_H

// Runs the real TARVOVoIPWatchDog in its own IPC, mount and pid namespaces
// (network too on request) and a scratch working directory, with recording
// fakes for everything that would touch the host's sound system:
//   bin/alsactl, /usr/sbin/alsactl  record their command line
//   bin/cp                          records, then runs the real cp
//   restart-alsa                    the restart command: records "restart N"
//                                   and prints the N-th planned output
//   start-comm                      the start command: records "start" and
//                                   starts ./TARVOVoIP (a copy of sleep)
// The watchdog's standard output and every record go, in order, to one
// trace file.

#include <atomic>
#include <mqueue.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace wdtest {

using Lines = std::vector<std::string>;

using testsupport::Millis;

// What one attempt of the fake restart command prints.
struct RestartOutput {
    std::string out;
    std::string err;
    bool removeLog = false;  // deletes restartALSA.log after printing
    std::string sleep = "";  // seconds the attempt takes, for sleep(1)
};

struct RunOptions {
    bool network = false;        // own network namespace with lo up
    bool leftoverQueue = false;  // a queue exists before the watchdog starts
    long rlimitMsgqueue = -1;    // RLIMIT_MSGQUEUE of the watchdog
    std::vector<std::pair<std::string, std::string>> env;  // added variables
    // The watchdog's standard output in place of the trace ("-": closed).
    std::string stdoutFile;
    bool loopbackDown = false;  // with network: lo stays down (no route)
    bool readonlyRun = false;   // /run read-only...
    bool lockFile = false;      // ...holding an empty lock file
    // > 0: the watchdog works in a tmpfs of this size (see WorkPath),
    // holding copies of the directory's files; full with fillWork.
    long workTmpfsBytes = -1;
    bool fillWork = false;
};


// Enters the IPC namespace of a running sandbox; leaves it on destruction.
class IpcNamespace {
public:
    explicit IpcNamespace(pid_t member);
    ~IpcNamespace();
    IpcNamespace(const IpcNamespace&) = delete;
    IpcNamespace& operator=(const IpcNamespace&) = delete;
    bool ok() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

class WatchdogRun {
public:
    WatchdogRun();
    ~WatchdogRun();

    const testsupport::TempDir& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ / name; }
    // A file of the watchdog's working directory: path(name), or in the
    // sandbox's tmpfs of RunOptions::workTmpfsBytes.
    std::string WorkPath(const std::string& name) const;
    // Runs argv in the sandbox's network namespace; its exit status.
    int RunInNetwork(const std::vector<std::string>& argv) const;

    // The configuration file; the default names the two fakes.
    void WriteConf(const std::string& text);
    static std::string DefaultConf();
    // Outputs of the restart attempts, in order (clean output beyond them).
    void PlanRestarts(const std::vector<RestartOutput>& plan);

    void Start(const RunOptions& options = RunOptions());
    // Starts a further watchdog in the namespaces and the working directory
    // (or workDir) of the running sandbox, with the environment of Start, as
    // an operator would after the first one ended; its output joins the trace.
    void StartAnotherWatchdog(const std::string& workDir = std::string());
    // Host pid of that watchdog (-1 when it is not found within timeout).
    pid_t AnotherWatchdogPid(Millis timeout = Millis(5000)) const;
    // Its wait status once it has ended within timeout.
    std::optional<int> WaitAnotherWatchdog(Millis timeout);

    std::string Trace() const;
    std::vector<std::string> TraceLines() const;
    // Log entries with their stamps.
    std::vector<std::string> LogLines() const;
    // Log entries without "stamp: ", and whether each was dated.
    std::vector<std::string> LogTexts() const;
    size_t CountTrace(const std::string& line) const;
    // Waits until the trace holds line at least count times.
    bool WaitForTrace(const std::string& line, size_t count, Millis timeout) const;
    // Waits until the log holds the entry text at least count times.
    bool WaitForLog(const std::string& text, size_t count, Millis timeout) const;

    // "exit N" / "signal N" once the watchdog has ended within timeout.
    std::optional<std::string> WaitExit(Millis timeout) const;
    bool Ended() const;

    // Host pid of the watchdog (-1 when it is not found within timeout).
    pid_t WatchdogPid(Millis timeout = Millis(5000)) const;
    // Host pids of the processes named TARVOVoIP in the sandbox.
    std::vector<pid_t> Communicators() const;
    // Host pids of the live orphans (children of the sandbox) named comm.
    std::vector<pid_t> OrphansNamed(const std::string& comm) const;
    pid_t SandboxPid() const;
    pid_t NamespacePid() const { return unshare_->pid(); }

    // Queue of the sandbox, opened for sending (non-blocking); -1 on failure.
    mqd_t OpenQueueForSending() const;
    // errno of opening the sandbox's queue, 0 when it exists.
    int QueueOpenError() const;

    std::string Diagnostics() const;

private:
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::Process> unshare_;
    std::unique_ptr<testsupport::Process> another_;
    std::vector<std::string> env_;
    // Set by Start; read by WorkPath, also from a test's reader thread that
    // was started before it.
    std::atomic<bool> workTmpfs_{false};
};

// Fixture of the tests that run the watchdog: skipped without root, shows
// the run's files when a test failed.
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    WatchdogRun run;
};

// Sends one heartbeat, cut to its first length bytes; false when the
// queue did not take it.
bool SendHeartbeat(mqd_t queue, int32_t threadId, int32_t state, size_t length = 8);

// Peak resident memory (VmHWM) of a process in kB, -1 when unknown.
long PeakMemoryKb(pid_t pid);
// Processor time (user and system) a process has used, in ms; -1 when unknown.
double CpuTimeMs(pid_t pid);
// The targets of a process's open descriptors, by number.
std::map<int, std::string> OpenDescriptors(pid_t pid);
// A FIFO at path whose only reader (the returned descriptor) never reads,
// filled to the last byte: every blocking write into it waits.
int PlantFullFifo(const std::string& path);

// The watchdog's lines, shared by the tests of the program. Inline, so that
// constants built from them in a test file see them initialised.
inline const Lines STARTED = {"WatchDog start", "Load conf", "Open mqueue", "Start TARVOVoIP communicator",
                              "start", "Main loop"};
// The orderly end after SIGINT.
inline const Lines ENDED = {"Close mqueue", "Unlink mqueue", "WatchDog end"};
inline const Lines CONF_READ = {"WatchDog start", "Load conf"};
inline const Lines CONF_READ_LOG = {"WatchDog start", "Load conf file"};
inline const char* const NOT_STARTED = "--error TARVOVoIP communicator se nepodarilo spustit";
// A recovery up to its restart attempts, and its last two lines.
inline const Lines RECOVERY_BEGINS = {"Restart ALSA", "alsactl -f /etc/asound.state store",
                                      "cp -f /etc/asound.state /etc/asound.state.backup"};
inline const Lines RECOVERY_ENDS = {"Start TARVOVoIP communicator", "start"};
// Outcomes of a recovery: success at a later attempt, no success.
inline const Lines LATE = {"cp -f /etc/asound.state.backup /etc/asound.state",
                           "Warning: a few of incorrect ALSA restart", "/usr/sbin/alsactl -f /etc/asound.state restore"};
inline const Lines NEVER = {"cp -f /etc/asound.state.backup /etc/asound.state", "Error: ALSA restart failed"};
Lines Concat(std::initializer_list<Lines> parts);
// The log entries (without stamps) that a trace implies: the watchdog's
// announcements only, "Load conf" as "Load conf file".
Lines LogTextsOf(const Lines& trace);
// "WatchDog start" and "WatchDog end" carry the date, all else the time.
void ExpectStamps(const Lines& log);

// Sets run up for the real communicator `program` on the virtual card: its
// playback stalls while the returned file exists, the restart command
// ("./restart-real") removes that file, the start command ("./start-real")
// starts the communicator towards 127.0.0.1 with its output in comm.out.
// The card records playback to run.path("out.wav"). options gets the card's
// ALSA configuration and a network namespace of its own. faults, when
// given, replaces the card's stall (the returned file then does nothing);
// capture, the card's capture source.
std::string PrepareStallingCommunicator(WatchdogRun& run, RunOptions& options, const std::string& program,
                                        const std::vector<std::pair<std::string, std::string>>& faults = {},
                                        const std::string& capture = "tone:440:8000");

}  // namespace wdtest

#endif
