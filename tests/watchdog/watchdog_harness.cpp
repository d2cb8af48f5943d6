/*
 * Runs the watchdog program in its own namespaces, with scripts standing in for the commands it
 * calls, and lets tests read back what happened. The constructor fills a temporary directory with
 * these scripts; a test may then write a configuration and plan the restarts before Start launches
 * unshare, whose child is the sandbox and whose grandchild is the watchdog. Scripts and program
 * write to one trace file, and the sandbox's end is known by its status file. Most queries poll
 * those files or walk the process tree from unshare downwards, so they need Start to have run. The
 * free functions at the end measure a process, plant obstacles or turn a trace into the log it
 * should match.
 */
#include "watchdog_harness.h"

#include "alsa_config.h"
#include "emulator.h"
#include "heartbeat.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <regex>

using namespace testsupport;

namespace wdtest {

namespace {

const char* const WATCHDOG_COMM = "TARVOVoIPWatchD";  // comm keeps 15 characters
const char* const COMMUNICATOR_COMM = "TARVOVoIP";

const char* const FAKE_ALSACTL = "#!/bin/sh\necho \"alsactl $*\" >> \"$WD_TRACE\"\n";
const char* const FAKE_SBIN_ALSACTL = "#!/bin/sh\necho \"/usr/sbin/alsactl $*\" >> \"$WD_TRACE\"\n";
// Ends in /bin/cp by its full path: a bare cp would find this script again, since its directory
// comes first in PATH.
const char* const RECORDING_CP = "#!/bin/sh\necho \"cp $*\" >> \"$WD_TRACE\"\nexec /bin/cp \"$@\"\n";
// The sleep copy runs in the background so that the shell ends at once. Its path is relative, so
// the script must be run from the run's directory.
const char* const START_COMM = "#!/bin/sh\necho start >> \"$WD_TRACE\"\n./TARVOVoIP 30 &\n";
// Each run raises restart.count, taking a missing file as 0, and then plays the files that carry
// its number: the second run prints restart-out.2 and restart-err.2, deletes the log if
// restart-rm.2 exists and sleeps if restart-sleep.2 does. A run with no files of its number leaves
// just its trace line.
const char* const RESTART_ALSA =
    "#!/bin/sh\n"
    "n=$(( $(cat restart.count 2>/dev/null || echo 0) + 1 ))\n"
    "echo $n > restart.count\n"
    "echo \"restart $n\" >> \"$WD_TRACE\"\n"
    "[ -f restart-out.$n ] && cat restart-out.$n\n"
    "[ -f restart-err.$n ] && cat restart-err.$n >&2\n"
    "[ -f restart-rm.$n ] && rm -f restartALSA.log\n"
    "[ -f restart-sleep.$n ] && sleep $(cat restart-sleep.$n)\n"
    "exit 0\n";

// The watchdog among the children of parent() (-1 when it is not found
// within timeout).
template <typename Parent>
pid_t watchdogChildOf(Parent parent, Millis timeout)
{
    pid_t found = -1;
    WaitUntil(
        [&] {
            // Asked again on every poll, because the parent itself may not exist yet when the wait
            // begins.
            pid_t p = parent();
            if (p <= 0)
                return false;
            for (pid_t child : ChildrenOf(p))
                if (CommandName(child) == WATCHDOG_COMM && ProcessAlive(child))
                    found = child;
            return found > 0;
        },
        timeout);
    return found;
}

// Cuts at the first colon followed by a blank. The colons inside a time have no blank after them,
// so "12:34:56: WatchDog" gives "WatchDog". An entry without such a colon comes back whole.
std::string stripStamp(const std::string& entry)
{
    size_t colon = entry.find(": ");
    return colon == std::string::npos ? entry : entry.substr(colon + 2);
}

}  // namespace

// Moves the calling thread into the IPC namespace of member, because POSIX message queues are
// visible only within their own namespace. The descriptor of the old namespace stays open for the
// way back.
IpcNamespace::IpcNamespace(pid_t member)
{
    home_ = open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC);
    int target = open(("/proc/" + std::to_string(member) + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ >= 0 && target >= 0)
        entered_ = setns(target, CLONE_NEWIPC) == 0;
    // Membership does not hang on this descriptor, so it can go as soon as setns has returned.
    if (target >= 0)
        close(target);
}

IpcNamespace::~IpcNamespace()
{
    if (entered_)
        setns(home_, CLONE_NEWIPC);
    if (home_ >= 0)
        close(home_);
}

WatchdogRun::WatchdogRun() : dir_("watchdog")
{
    mkdir(path("bin").c_str(), 0755);
    WriteFile(path("bin/alsactl"), FAKE_ALSACTL, 0755);
    WriteFile(path("bin/cp"), RECORDING_CP, 0755);
    WriteFile(path("fake-sbin-alsactl"), FAKE_SBIN_ALSACTL, 0755);
    WriteFile(path("restart-alsa"), RESTART_ALSA, 0755);
    WriteFile(path("start-comm"), START_COMM, 0755);
    // A process takes its name from the file it is started from, so this copy of sleep shows up
    // under the name Communicators looks for.
    CopyFile("/bin/sleep", path("TARVOVoIP"), 0755);
}

WatchdogRun::~WatchdogRun()
{
    // Killing unshare kills the sandbox (--kill-child) and with it every
    // process of its pid namespace; the namespaces go with them.
    unshare_.reset();
    // The second watchdog lives in the sandbox's pid namespace and has ended with it; what is left
    // here is the nsenter outside.
    another_.reset();
}

std::string WatchdogRun::DefaultConf()
{
    return "ALSA_RESTART_COMMAND \"./restart-alsa\"\n"
           "COMM_START_COMMAND \"./start-comm\"\n";
}

void WatchdogRun::WriteConf(const std::string& text)
{
    WriteFile(path("TARVOVoIP.conf"), text);
}

// Entry 0 belongs to run 1, as the script counts from one. Output files are written even when
// empty, while the rm and sleep files act by existing and are made only when wanted.
void WatchdogRun::PlanRestarts(const std::vector<RestartOutput>& plan)
{
    for (size_t i = 0; i < plan.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        WriteFile(path("restart-out." + n), plan[i].out);
        WriteFile(path("restart-err." + n), plan[i].err);
        if (plan[i].removeLog)
            WriteFile(path("restart-rm." + n), "");
        if (!plan[i].sleep.empty())
            WriteFile(path("restart-sleep." + n), plan[i].sleep);
    }
}

void WatchdogRun::Start(const RunOptions& options)
{
    SpawnOptions spawn;
    spawn.argv = {"unshare", "--ipc", "--mount", "--propagation", "private", "--pid", "--fork",
                  "--kill-child", "--mount-proc"};
    // Has to come before the sandbox's path: whatever follows that path is handed to the sandbox
    // and not to unshare.
    if (options.network)
        spawn.argv.push_back("--net");
    spawn.argv.insert(spawn.argv.end(),
                      {WATCHDOG_SANDBOX, "--dir", dir_.path(), "--status", path("status"),
                       "--fake-alsactl", path("fake-sbin-alsactl")});
    // A new network namespace starts with its loopback interface down, so it has to be asked for.
    if (options.network && !options.loopbackDown)
        spawn.argv.push_back("--loopback");
    if (options.readonlyRun)
        spawn.argv.push_back("--readonly-run");
    if (options.lockFile)
        spawn.argv.push_back("--lock-file");
    // Remembered for WorkPath, which must look inside the sandbox when the work directory is a
    // mount of its own.
    workTmpfs_ = options.workTmpfsBytes > 0;
    if (workTmpfs_)
        spawn.argv.insert(spawn.argv.end(), {"--work-tmpfs", std::to_string(options.workTmpfsBytes)});
    if (options.fillWork)
        spawn.argv.push_back("--fill-work");
    if (options.leftoverQueue)
        spawn.argv.push_back("--leftover-queue");
    // Zero is a limit a test can ask for, so a negative value stands for leaving it alone.
    if (options.rlimitMsgqueue >= 0)
        spawn.argv.insert(spawn.argv.end(),
                          {"--rlimit-msgqueue", std::to_string(options.rlimitMsgqueue)});
    if (!options.stdoutFile.empty())
        spawn.argv.insert(spawn.argv.end(), {"--stdout", options.stdoutFile});
    spawn.argv.insert(spawn.argv.end(), {"--", WATCHDOG_PROGRAM});

    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", path("bin") + ":/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"WD_TRACE", path("trace")},
    };
    env.insert(env.end(), options.env.begin(), options.env.end());
    env_ = EnvironmentWith(env);
    spawn.env = env_;
    spawn.cwd = dir_.path();
    // The same file WD_TRACE names, so printed messages and script records end up together;
    // LogTextsOf separates them again.
    spawn.stdoutPath = path("trace");
    spawn.stderrPath = path("stderr");
    unshare_ = std::make_unique<Process>(spawn);
}

// Joins the namespaces of the running sandbox, so both watchdogs see the same queues and
// processes. Start must come first, as it supplies the sandbox and env_. An empty workDir means
// the first watchdog's directory.
void WatchdogRun::StartAnotherWatchdog(const std::string& workDir)
{
    const std::string wd = workDir.empty() ? dir_.path() : workDir;
    SpawnOptions spawn;
    spawn.argv = {"nsenter", "--target", std::to_string(SandboxPid()), "--ipc", "--mount", "--net", "--pid",
                  "--wd=" + wd, WATCHDOG_PROGRAM};
    spawn.env = env_;
    spawn.cwd = wd;
    spawn.stdoutPath = path("trace");
    spawn.stderrPath = path("stderr");
    another_ = std::make_unique<Process>(spawn);
}

// With --pid, nsenter forks and waits, so the program is its child and not nsenter itself.
pid_t WatchdogRun::AnotherWatchdogPid(Millis timeout) const
{
    return watchdogChildOf([this] { return another_ ? another_->pid() : -1; }, timeout);
}

std::optional<int> WatchdogRun::WaitAnotherWatchdog(Millis timeout)
{
    return another_->Wait(timeout);
}

std::string WatchdogRun::Trace() const
{
    return ReadFile(path("trace"));
}

std::vector<std::string> WatchdogRun::TraceLines() const
{
    return SplitLines(Trace());
}

std::vector<std::string> WatchdogRun::LogLines() const
{
    return SplitLines(ReadFile(WorkPath("TARVOVoIPWatchDog.log")));
}

// A tmpfs mounted in the sandbox's mount namespace cannot be seen from outside, so the path goes
// through /proc/<pid>/root. Such a path works only while the sandbox lives.
std::string WatchdogRun::WorkPath(const std::string& name) const
{
    if (!workTmpfs_)
        return path(name);
    return "/proc/" + std::to_string(SandboxPid()) + "/root" + dir_.path() + "/work/" + name;
}

// Gives the command's exit code, or -1 when it has not ended within ten seconds.
int WatchdogRun::RunInNetwork(const std::vector<std::string>& argv) const
{
    SpawnOptions spawn;
    spawn.argv = {"nsenter", "--target", std::to_string(SandboxPid()), "--net"};
    spawn.argv.insert(spawn.argv.end(), argv.begin(), argv.end());
    Process p(spawn);
    const std::optional<int> status = p.Wait(Millis(10000));
    return status ? ExitCode(*status) : -1;
}

std::vector<std::string> WatchdogRun::LogTexts() const
{
    std::vector<std::string> texts;
    for (const std::string& entry : LogLines())
        texts.push_back(stripStamp(entry));
    return texts;
}

// Compares whole lines, so "restart 1" does not count "restart 12".
size_t WatchdogRun::CountTrace(const std::string& line) const
{
    std::vector<std::string> lines = TraceLines();
    return std::count(lines.begin(), lines.end(), line);
}

bool WatchdogRun::WaitForLog(const std::string& text, size_t count, Millis timeout) const
{
    return WaitUntil(
        [&] {
            std::vector<std::string> texts = LogTexts();
            return (size_t)std::count(texts.begin(), texts.end(), text) >= count;
        },
        timeout);
}

bool WatchdogRun::WaitForTrace(const std::string& line, size_t count, Millis timeout) const
{
    return WaitUntil([&] { return CountTrace(line) >= count; }, timeout);
}

// Returns nullopt on a timeout, but an empty string when the status file exists without a line in
// it.
std::optional<std::string> WatchdogRun::WaitExit(Millis timeout) const
{
    if (!WaitUntil([&] { return Ended(); }, timeout))
        return std::nullopt;
    std::vector<std::string> lines = SplitLines(ReadFile(path("status")));
    return lines.empty() ? std::string() : lines.front();
}

bool WatchdogRun::Ended() const
{
    return FileExists(path("status"));
}

// The pid is the one seen from outside the sandbox's pid namespace. It is -1 while unshare has no
// child.
pid_t WatchdogRun::SandboxPid() const
{
    for (pid_t child : ChildrenOf(unshare_->pid()))
        return child;
    return -1;
}

pid_t WatchdogRun::WatchdogPid(Millis timeout) const
{
    return watchdogChildOf([this] { return SandboxPid(); }, timeout);
}

std::vector<pid_t> WatchdogRun::Communicators() const
{
    // Started in the background by the start command, whose shell ends at
    // once: they are orphans of the sandbox.
    return OrphansNamed(COMMUNICATOR_COMM);
}

// An orphan in a pid namespace is handed to that namespace's first process, here the sandbox, so
// its direct children are searched.
std::vector<pid_t> WatchdogRun::OrphansNamed(const std::string& comm) const
{
    std::vector<pid_t> found;
    pid_t sandbox = SandboxPid();
    if (sandbox <= 0)
        return found;
    for (pid_t child : ChildrenOf(sandbox))
        if (CommandName(child) == comm && ProcessAlive(child))
            found.push_back(child);
    return found;
}

// The descriptor stays usable after ns has switched back, since only opening by name depends on
// the namespace. Being non-blocking, it makes a send to a full queue fail instead of wait.
mqd_t WatchdogRun::OpenQueueForSending() const
{
    IpcNamespace ns(unshare_->pid());
    if (!ns.ok())
        return (mqd_t)-1;
    return mq_open(queueName, O_WRONLY | O_NONBLOCK);
}

// Returns 0 when the queue opens, the errno when it does not, and -1 when the namespace could not
// be entered.
int WatchdogRun::QueueOpenError() const
{
    IpcNamespace ns(unshare_->pid());
    if (!ns.ok())
        return -1;
    mqd_t q = mq_open(queueName, O_RDONLY | O_NONBLOCK);
    // errno is copied into the return value before ns is destroyed, so the calls in its destructor
    // cannot change it.
    if (q == (mqd_t)-1)
        return errno;
    mq_close(q);
    return 0;
}

std::string WatchdogRun::Diagnostics() const
{
    return "--- trace:\n" + Trace() + "--- stderr:\n" + ReadFile(path("stderr")) +
           "--- log:\n" + ReadFile(WorkPath("TARVOVoIPWatchDog.log"));
}

void WatchdogTest::SetUp()
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for its namespaces";
}

void WatchdogTest::TearDown()
{
    if (HasFailure())
        std::cerr << run.Diagnostics();
}

// A length below eight sends a cut-off message; a larger one is held to the eight bytes of the
// array, so nothing past it is read.
bool SendHeartbeat(mqd_t queue, int32_t threadId, int32_t state, size_t length)
{
    const int32_t message[2] = {threadId, state};
    return mq_send(queue, reinterpret_cast<const char*>(message), std::min(length, sizeof message), 0) == 0;
}

long PeakMemoryKb(pid_t pid)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Reads on from the last ')', as the name before it may hold blanks and parentheses, and skips
// eleven fields to reach user and system ticks. At 100 ticks a second, 20 and 5 ticks give 250 ms.
// Returns -1 if the entry cannot be read.
double CpuTimeMs(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    unsigned long user = 0, system = 0;
    if (close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return -1;
    return 1000.0 * (double)(user + system) / (double)sysconf(_SC_CLK_TCK);
}

std::map<int, std::string> OpenDescriptors(pid_t pid)
{
    std::map<int, std::string> open;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[512];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            // readlink adds no terminator, so the length comes from n. A descriptor whose link
            // cannot be read is still listed, with an empty target.
            open[atoi(e->d_name)] = n > 0 ? std::string(target, (size_t)n) : std::string();
        }
        closedir(d);
    }
    return open;
}

// Returns the reading end, which the caller must keep open and finally close: a FIFO drops its
// content once no end is open. Returns -1 if the path cannot be made, for instance because it
// exists.
int PlantFullFifo(const std::string& path)
{
    if (mkfifo(path.c_str(), 0644) != 0)
        return -1;
    // The reader comes first, because a non-blocking open for writing fails on a FIFO nobody
    // reads.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string block(4096, 'x');
    if (writer >= 0) {
        while (write(writer, block.data(), block.size()) > 0) {
        }
        // Room for less than a block may be left: fill it byte by byte.
        while (write(writer, "x", 1) > 0) {
        }
        close(writer);
    }
    return reader;
}

Lines Concat(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Derives the log texts expected from a trace: script records are dropped, "Load conf" takes its
// longer log wording, and the error number goes, so "--error open(a): 13: Denied" becomes "--error
// open(a): Denied".
Lines LogTextsOf(const Lines& trace)
{
    static const std::regex record(
        "^(start|restart [0-9]+|alsactl .*|/usr/sbin/alsactl .*|cp .*)$");
    // A file that cannot be made: the log names the message only.
    static const std::regex fileError("^(--error open\\([^)]*\\): )[0-9]+: ");
    Lines texts;
    for (const std::string& line : trace) {
        if (std::regex_match(line, record))
            continue;
        texts.push_back(line == "Load conf" ? "Load conf file" : std::regex_replace(line, fileError, "$1"));
    }
    return texts;
}

void ExpectStamps(const Lines& log)
{
    static const std::regex dated("^[0-9]{2}\\.[0-9]{2}\\.[0-9]{4}: WatchDog (start|end)$");
    static const std::regex timed("^[0-9]{2}:[0-9]{2}:[0-9]{2}: .*$");
    for (const std::string& entry : log) {
        // The kind of entry is chosen by its text alone, so a start or end entry stamped with a
        // time fails, as does any other entry stamped with a date.
        bool endpoint = entry.find(": WatchDog start") != std::string::npos ||
                        entry.find(": WatchDog end") != std::string::npos;
        EXPECT_TRUE(std::regex_match(entry, endpoint ? dated : timed)) << entry;
    }
}

// Call before Start, with the same options: it writes the configuration and both scripts, turns
// the network on and replaces options.env. Returns the path of the stall file, which the restart
// script deletes.
std::string PrepareStallingCommunicator(WatchdogRun& run, RunOptions& options, const std::string& program,
                                        const std::vector<std::pair<std::string, std::string>>& faults,
                                        const std::string& capture)
{
    const std::string stall = run.path("stall");
    testsupport::AlsaConfig card(run.dir().path());
    std::vector<std::pair<std::string, std::string>> device = {{"capture", capture},
                                                               {"playback", run.path("out.wav")}};
    // A caller's faults replace the default pair entirely, including the link to the stall file.
    if (faults.empty())
        device.insert(device.end(), {{"faults", "playback"}, {"stall_file", stall}});
    else
        device.insert(device.end(), faults.begin(), faults.end());
    card.Device("default", device);
    card.Write();
    // The restart "frees the card"; the communicator's own output is kept
    // apart from the trace.
    testsupport::WriteFile(run.path("restart-real"),
                           "#!/bin/sh\necho \"restart\" >> \"$WD_TRACE\"\nrm -f \"" + stall + "\"\necho done\n", 0755);
    testsupport::WriteFile(run.path("start-real"),
                           "#!/bin/sh\necho start >> \"$WD_TRACE\"\n" + testsupport::EmulatedCommand(program) +
                               " 127.0.0.1 >> comm.out 2>&1 &\n",
                           0755);
    run.WriteConf("ALSA_RESTART_COMMAND \"./restart-real\"\nCOMM_START_COMMAND \"./start-real\"\n");
    options.network = true;
    options.env = {card.EnvPair()};
    return stall;
}

}  // namespace wdtest
