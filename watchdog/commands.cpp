// The command runner: every shell command the watchdog runs starts in a
// process group of its own and is waited for within a time bound; past it,
// or once a stop leaves it no more time, the group is ended.
#include "watchdog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char** environ;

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

// The processes of group pgid except those named like the communicator
// (from /proc/<pid>/stat: "pid (comm) state ppid pgrp ...").
std::vector<pid_t> listGroupButCommunicators(pid_t pgid)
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
    signalAll(listGroupButCommunicators(child), SIGTERM);
    Announce(("--error command running over " + std::to_string(boundMs / 1000) +
              " s, process group terminated but for the communicator: " + command)
                 .c_str());
    bool ended = waitForEnd(child, wd::KILL_DELAY_MS);
    signalAll(listGroupButCommunicators(child), SIGKILL);
    if (!ended)
        ended = waitForEnd(child, wd::REAP_WAIT_MS);
    if (ended)
        reap(child);
}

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

CommandResult RunCommand(const std::string& command, long boundMs, int outFd, int errFd)
{
    return runCommand(command, boundMs, outFd, errFd, false);
}

CommandResult RunStartCommand()
{
    return runCommand(COMM_START_COMMAND, wd::START_COMMAND_BOUND_MS, -1, -1, true);
}
