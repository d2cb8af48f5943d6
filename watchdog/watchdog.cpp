#include "watchdog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "console.h"
#include "siglist.h"

extern char** environ;

const char* const CONF_FILENAME = "TARVOVoIP.conf";
std::map<std::string, std::string> configFile;
std::string ALSA_RESTART_COMMAND;
std::string COMM_START_COMMAND;
std::string missingConfKey;
std::string confRefusal;

SWatchSoft* watch_ar[2] = {nullptr, nullptr};
volatile sig_atomic_t opakuj = 1;

namespace {

const int CONF_LINE_BUFFER = 251;
const int CONF_LINE_LIMIT = 250;  // fgets limit: 249 characters and the zero
const char* const KEY_ALSA_RESTART = "ALSA_RESTART_COMMAND";
const char* const KEY_COMM_START = "COMM_START_COMMAND";
const int STAMP_BUFFER = 64;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One line of the configuration file; adds its pair unless the key is known.
void parseConfLine(const char* line)
{
    size_t length = strlen(line);
    size_t blank = 0;
    while (blank < length && !isBlank(line[blank]))
        ++blank;
    if (blank == length)
        return;
    const char* open = strchr(line + blank, '"');
    if (!open)
        return;
    const char* close = strrchr(line, '"');
    const char* valueEnd = (close == open) ? line + length : close;
    configFile.emplace(std::string(line, blank), std::string(open + 1, valueEnd));
}

// Refuses the configuration: why in confRefusal, error in errno.
int refuseConf(FILE* f, int error, const std::string& why)
{
    if (f)
        fclose(f);
    configFile.clear();
    confRefusal = std::string(CONF_FILENAME) + why;
    errno = error;
    return 0;
}

}  // namespace

int LoadConf()
{
    missingConfKey.clear();
    confRefusal.clear();
    // Non-blocking: a FIFO in its place must not stop the start.
    int fd = open(CONF_FILENAME, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!f) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        errno = error;
        return 0;
    }
    // Only a regular file of bounded size is read: a device, FIFO or socket
    // may never end, and memory stays small for any file.
    const std::string tooLarge = " is larger than " + std::to_string(wd::CONF_MAX_BYTES) + " bytes";
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refuseConf(f, errno, ": " + std::string(strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
        // The system's own text says it.
        fclose(f);
        errno = EISDIR;
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return refuseConf(f, EINVAL, " is not a regular file");
    if (st.st_size > wd::CONF_MAX_BYTES)
        return refuseConf(f, EFBIG, tooLarge);
    configFile.clear();
    char line[CONF_LINE_BUFFER];
    int readError = 0;
    long total = 0;
    for (;;) {
        memset(line, 0, sizeof line);
        if (!fgets(line, CONF_LINE_LIMIT, f)) {
            if (ferror(f))
                readError = errno;
            break;
        }
        // A file that grows while it is read is held to the same bound.
        total += (long)strlen(line);
        if (total > wd::CONF_MAX_BYTES)
            return refuseConf(f, EFBIG, tooLarge);
        parseConfLine(line);
    }
    fclose(f);
    if (readError != 0) {
        // Not read whole (a directory, an I/O error): the cause is told,
        // not a key that may well be in the file.
        errno = readError;
        return 0;
    }
    for (const char* key : {KEY_ALSA_RESTART, KEY_COMM_START}) {
        if (configFile.find(key) == configFile.end()) {
            missingConfKey = key;
            return 0;
        }
    }
    ALSA_RESTART_COMMAND = configFile[KEY_ALSA_RESTART];
    COMM_START_COMMAND = configFile[KEY_COMM_START];
    return 1;
}

bool HeartbeatAlive(const struct timespec& last, const struct timespec& now)
{
    long long ageNs;
    if (now.tv_sec == last.tv_sec)
        ageNs = (long long)now.tv_nsec - last.tv_nsec;
    else if ((long long)now.tv_sec == (long long)last.tv_sec + 1)
        ageNs = (long long)now.tv_nsec + NS_PER_SECOND - last.tv_nsec;
    else
        return false;
    return ageNs <= wd::MAX_HEARTBEAT_AGE_NS;
}

struct timespec MonotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long ElapsedNs(const struct timespec& earlier, const struct timespec& later)
{
    return ((long long)later.tv_sec - earlier.tv_sec) * NS_PER_SECOND + ((long long)later.tv_nsec - earlier.tv_nsec);
}

void ExcuseOwnDelay(const struct timespec& now)
{
    for (SWatchSoft* item : watch_ar)
        if (item && ElapsedNs(item->lastTime, now) > 0)
            item->lastTime = now;
}

bool CheckTimeout(SWatchSoft* item)
{
    return HeartbeatAlive(item->lastTime, MonotonicNow());
}

int FindItem(int id)
{
    for (int slot = 0; slot < 2; ++slot)
        if (watch_ar[slot] && watch_ar[slot]->id == id)
            return slot;
    return -1;
}

void HandleMessage(const HeartbeatMessage& msg, const struct timespec& stamp)
{
    int slot = FindItem(msg.threadId);
    if (msg.state == HEARTBEAT_ALIVE) {
        if (slot >= 0) {
            watch_ar[slot]->lastTime = stamp;
            return;
        }
        for (SWatchSoft*& free : watch_ar) {
            if (!free) {
                free = new SWatchSoft{msg.threadId, stamp};
                return;
            }
        }
        // Both slots held by other threads: the message is dropped.
    } else if (msg.state == HEARTBEAT_ENDING && slot >= 0) {
        delete watch_ar[slot];
        watch_ar[slot] = nullptr;
    }
}

void FreeSlots()
{
    for (SWatchSoft*& item : watch_ar) {
        delete item;
        item = nullptr;
    }
}

void LogLine(const char* text, bool dated)
{
    // The log may be a link to a regular file elsewhere (a RAM disk); any
    // other kind of entry drops the line, and the open never blocks.
    int fd = open(wd::LOG_FILENAME, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char stamp[STAMP_BUFFER];
        memset(stamp, 0, sizeof stamp);
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp - 1, dated ? "%d.%m.%Y" : "%H:%M:%S", &local);
        const std::string entry = std::string(stamp) + ": " + text + "\n";
        // One write per entry; a short one (a full disk) is not retried.
        ssize_t written = write(fd, entry.data(), entry.size());
        (void)written;
    }
    close(fd);
}

void Announce(const char* stdoutText, const char* logText, bool dated)
{
    // Never waits: a full pipe or a stopped terminal costs the line (it is
    // counted), not the supervision. The log entry is written all the same.
    ConsoleLine(stdoutText);
    LogLine(logText, dated);
}

void Announce(const char* text, bool dated)
{
    Announce(text, text, dated);
}

void ReportError(const char* stdoutPrefix, const char* logPrefix, int error,
                 const char* message)
{
    std::string out = std::string(stdoutPrefix) + std::to_string(error) + ": " + message;
    std::string log = std::string(logPrefix) + message;
    Announce(out.c_str(), log.c_str());
}

void ReportError(const char* stdoutPrefix, const char* logPrefix, int error)
{
    ReportError(stdoutPrefix, logPrefix, error, strerror(error));
}

namespace {

// Sleeps up to ms; any signal (SIGCHLD of an ending command, SIGINT) ends
// the pause earlier.
void pauseMs(long long ms)
{
    if (ms <= 0)
        return;
    struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// When the stop asked for by SIGINT leaves running commands no more time
// (monotonic ms); -1 while no stop is asked for. Fixed the first time a
// stop is seen.
long long stopGraceEnd()
{
    static long long graceEnd = -1;
    if (!opakuj && graceEnd < 0)
        graceEnd = MonotonicMs() + wd::STOP_GRACE_MS;
    return graceEnd;
}

// The child has ended. It is left a zombie, so that its pid, the id of its
// process group, cannot pass to another process before it is reaped.
bool childEnded(pid_t child)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)child, &info, WEXITED | WNOHANG | WNOWAIT) == -1)
        return errno != EINTR;
    return info.si_pid == child;
}

bool waitForEnd(pid_t child, long long ms)
{
    const long long end = MonotonicMs() + ms;
    for (;;) {
        if (childEnded(child))
            return true;
        long long left = end - MonotonicMs();
        if (left <= 0)
            return false;
        pauseMs(std::min<long long>(left, wd::COMMAND_POLL_MS));
    }
}

void reap(pid_t child)
{
    int status;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
}

// SIGTERM to the command's group; SIGKILL to what is left of it once the
// shell has ended, or killDelayMs later at the latest.
void endGroup(pid_t child, const std::string& why, long long killDelayMs, const std::string& command)
{
    kill(-child, SIGTERM);
    Announce(("--error " + why + ", process group terminated: " + command).c_str());
    bool ended = waitForEnd(child, killDelayMs);
    kill(-child, SIGKILL);
    if (!ended) {
        Announce(("--error process group still running after SIGTERM, killed: " + command).c_str());
        ended = waitForEnd(child, wd::REAP_WAIT_MS);
    }
    if (ended)
        reap(child);
}

pid_t spawnShell(const std::string& command, int outFd, int errFd)
{
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&files, outFd, STDOUT_FILENO);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&files, errFd, STDERR_FILENO);
    // A group of its own: a command can be ended with all it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // The shell is started directly rather than through system(), which
    // ignores SIGINT while the command runs.
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, wd::SHELL, &files, &attr, const_cast<char**>(argv), environ) != 0)
        child = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return child;
}

void reportFileError(const char* name, int error)
{
    const std::string prefix = std::string("--error open(") + name + "): ";
    ReportError(prefix.c_str(), prefix.c_str(), error);
}

// Remaining steps of a recovery are left out once a stop has ended one.
bool stopped(CommandResult result)
{
    return result == CommandResult::STOPPED;
}

enum class Attempt { CLEAN, FAILED, STOPPED };

// One run of the restart command; its output goes to a fresh
// "restartALSA.log" that is then searched for the failure word.
Attempt restartAttempt()
{
    int log = CreateFresh(wd::RESTART_LOG_FILENAME);
    if (log < 0) {
        // Output that cannot be kept tells nothing: a failed attempt.
        reportFileError(wd::RESTART_LOG_FILENAME, errno);
        return Attempt::FAILED;
    }
    CommandResult result = RunCommand(ALSA_RESTART_COMMAND, wd::RESTART_COMMAND_BOUND_MS, log, log);
    close(log);
    if (result == CommandResult::STOPPED)
        return Attempt::STOPPED;
    if (result != CommandResult::FINISHED)
        return Attempt::FAILED;
    int in = OpenRegularForReading(wd::RESTART_LOG_FILENAME);
    if (in < 0) {
        // Removed by the command itself: output without "failed".
        return errno == ENOENT ? Attempt::CLEAN : Attempt::FAILED;
    }
    bool failed = StreamContains(in, wd::RESTART_FAILED_WORD);
    close(in);
    return failed ? Attempt::FAILED : Attempt::CLEAN;
}

// The processes of group pgid except those named like the communicator
// (from /proc/<pid>/stat: "pid (comm) state ppid pgrp ...").
std::vector<pid_t> groupButCommunicators(pid_t pgid)
{
    std::vector<pid_t> members;
    DIR* proc = opendir("/proc");
    if (!proc)
        return members;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char stat[512];
        ssize_t n = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (n <= 0)
            continue;
        stat[n] = '\0';
        const char* nameStart = strchr(stat, '(');
        const char* nameEnd = strrchr(stat, ')');
        int pgrp = 0;
        if (!nameStart || !nameEnd || nameEnd < nameStart || sscanf(nameEnd + 1, " %*c %*d %d", &pgrp) != 1 ||
            pgrp != pgid)
            continue;
        if (std::string(nameStart + 1, nameEnd) != wd::COMMUNICATOR_NAME)
            members.push_back((pid_t)pid);
    }
    closedir(proc);
    return members;
}

void signalAll(const std::vector<pid_t>& pids, int signal)
{
    for (pid_t pid : pids)
        kill(pid, signal);
}

// The command's group is ended but for the communicator it started:
// SIGTERM, then SIGKILL to what is left once the shell has ended.
void endGroupButCommunicator(pid_t child, long boundMs, const std::string& command)
{
    signalAll(groupButCommunicators(child), SIGTERM);
    Announce(("--error command running over " + std::to_string(boundMs / 1000) +
              " s, process group terminated but for the communicator: " + command)
                 .c_str());
    bool ended = waitForEnd(child, wd::KILL_DELAY_MS);
    signalAll(groupButCommunicators(child), SIGKILL);
    if (!ended)
        ended = waitForEnd(child, wd::REAP_WAIT_MS);
    if (ended)
        reap(child);
}

CommandResult runCommand(const std::string& command, long boundMs, int outFd, int errFd, bool keepCommunicator);

}  // namespace

CommandResult RunCommand(const std::string& command, long boundMs, int outFd, int errFd)
{
    return runCommand(command, boundMs, outFd, errFd, false);
}

CommandResult RunStartCommand()
{
    return runCommand(COMM_START_COMMAND, wd::START_COMMAND_BOUND_MS, -1, -1, true);
}

namespace {

CommandResult runCommand(const std::string& command, long boundMs, int outFd, int errFd, bool keepCommunicator)
{
    if (stopGraceEnd() >= 0 && MonotonicMs() >= stopGraceEnd())
        return CommandResult::STOPPED;
    pid_t child = spawnShell(command, outFd, errFd);
    if (child < 0)
        return CommandResult::NOT_STARTED;
    const long long boundEnd = MonotonicMs() + boundMs;
    for (;;) {
        if (childEnded(child)) {
            reap(child);
            return CommandResult::FINISHED;
        }
        const long long now = MonotonicMs();
        const long long graceEnd = stopGraceEnd();
        if (graceEnd >= 0 && graceEnd < boundEnd && now >= graceEnd) {
            endGroup(child, "command still running at stop", wd::STOP_KILL_DELAY_MS, command);
            return CommandResult::STOPPED;
        }
        if (now >= boundEnd) {
            // A start command whose shell is still busy (its output held
            // up by a slow console, say) may well have started the
            // communicator: that one is not ended with the shell's group.
            if (keepCommunicator && GetCommunicatorPID() > 0) {
                endGroupButCommunicator(child, boundMs, command);
                return CommandResult::TIMED_OUT;
            }
            endGroup(child, "command running over " + std::to_string(boundMs / 1000) + " s", wd::KILL_DELAY_MS,
                     command);
            return CommandResult::TIMED_OUT;
        }
        const long long until = graceEnd >= 0 ? std::min(graceEnd, boundEnd) : boundEnd;
        pauseMs(std::min<long long>(until - now, wd::COMMAND_POLL_MS));
    }
}

}  // namespace

int CreateFresh(const char* name)
{
    // Removing the entry first means a planted link is replaced, never
    // followed, and a FIFO never opened; O_EXCL refuses whatever appears
    // between the two steps, and that is tried once more.
    for (int tries = 0; tries < 2; ++tries) {
        if (unlink(name) == -1 && errno != ENOENT)
            return -1;
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int OpenRegularForReading(const char* name)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool StreamContains(int fd, const char* word)
{
    const size_t length = strlen(word);
    if (length == 0 || length > wd::RESTART_LOG_PIECE)
        return length == 0;
    // Each piece is searched behind the last length - 1 bytes of the one
    // before, so that a word across two pieces is found.
    char buffer[2 * wd::RESTART_LOG_PIECE];
    size_t kept = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + kept, wd::RESTART_LOG_PIECE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        const size_t filled = kept + (size_t)n;
        if (memmem(buffer, filled, word, length))
            return true;
        kept = std::min(filled, length - 1);
        memmove(buffer, buffer + filled - kept, kept);
    }
}

int GetCommunicatorPID()
{
    int pid = -1;
    int out = CreateFresh(wd::PID_FILENAME);
    if (out < 0) {
        reportFileError(wd::PID_FILENAME, errno);
        return -1;
    }
    RunCommand(wd::PS_COMMAND, wd::FIXED_COMMAND_BOUND_MS, out);
    close(out);
    int in = OpenRegularForReading(wd::PID_FILENAME);
    if (in >= 0) {
        // The first id listed; more than enough for one line of ps.
        char text[64];
        ssize_t n = read(in, text, sizeof text - 1);
        if (n > 0) {
            text[n] = '\0';
            if (sscanf(text, " %i", &pid) != 1)
                pid = -1;
        }
        close(in);
    }
    unlink(wd::PID_FILENAME);
    return pid;
}

void Reset()
{
    FreeSlots();
    Announce("Restart ALSA");
    if (stopped(RunCommand(wd::ALSA_STORE_COMMAND, wd::FIXED_COMMAND_BOUND_MS)) ||
        stopped(RunCommand(wd::BACKUP_COMMAND, wd::FIXED_COMMAND_BOUND_MS)))
        return;

    int attempt = 0;
    bool restarted = false;
    while (!restarted && attempt < wd::RESTART_ATTEMPTS) {
        ++attempt;
        Attempt outcome = restartAttempt();
        if (outcome == Attempt::STOPPED)
            return;
        restarted = outcome == Attempt::CLEAN;
    }

    if (!restarted) {
        if (stopped(RunCommand(wd::RESTORE_BACKUP_COMMAND, wd::FIXED_COMMAND_BOUND_MS)))
            return;
        Announce("Error: ALSA restart failed");
    } else if (attempt > 1) {
        if (stopped(RunCommand(wd::RESTORE_BACKUP_COMMAND, wd::FIXED_COMMAND_BOUND_MS)))
            return;
        Announce("Warning: a few of incorrect ALSA restart");
        if (stopped(RunCommand(wd::ALSA_RESTORE_COMMAND, wd::FIXED_COMMAND_BOUND_MS)))
            return;
    }

    Announce("Start TARVOVoIP communicator");
    RunStartCommand();
}

int TakeWatchdogLock()
{
    // Never follows a link, never blocks on a FIFO put in its place.
    int fd = open(wd::LOCK_FILENAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        reportFileError(wd::LOCK_FILENAME, errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            Announce((std::string("--error another TARVOVoIPWatchDog is running (") + wd::LOCK_FILENAME +
                      " is locked)")
                         .c_str());
        } else {
            ReportError("--error flock(): ", "--error flock(): ", error);
        }
        return -1;
    }
    return fd;
}

void Action(int signal, siginfo_t* info, void* context)
{
    // A fault of the program's own would repeat as soon as we returned.
    if (isSelfFault(signal, info))
        dieOfFault(signal);
    if (signal == SIGINT)
        opakuj = 0;
}

void InstallSignalHandlers()
{
    installSignalList(Action);
}
