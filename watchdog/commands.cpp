// The command runner: every shell command the watchdog runs starts in a
// process group of its own and is waited for within a time bound; past it,
// or once a stop leaves it no more time, the group is ended.
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

// The read end of a command's output pipe (not blocking; the command's end
// blocks as any pipe does) and what is read from it.
struct OutputPipe {
    int fd = -1;
    int writeEnd = -1;  // the command's end, closed here once it is started
    OutputSink* sink = nullptr;
    bool ended = false;  // every writer has closed its end

    // Reads what is there, at most limit bytes; the bytes read.
    size_t ReadSome(size_t limit)
    {
        char piece[wd::RESTART_LOG_PIECE];
        size_t read = 0;
        while (!ended && read < limit) {
            ssize_t n = ::read(fd, piece, std::min(sizeof piece, limit - read));
            if (n > 0) {
                sink->Take(piece, (size_t)n);
                read += (size_t)n;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ended = true;
            } else if (errno == EAGAIN) {
                break;
            }
        }
        return read;
    }

    // Waits up to ms for output and reads it; a command that prints
    // without pause is read no faster than OUTPUT_BYTES_PER_POLL a wait.
    void Wait(long long ms)
    {
        const long long end = MonotonicMs() + ms;
        size_t budget = wd::OUTPUT_BYTES_PER_POLL;
        for (;;) {
            const long long left = end - MonotonicMs();
            if (left <= 0)
                return;
            if (ended || budget == 0) {
                pauseMs(left);
                return;
            }
            struct pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, (int)left) <= 0)
                return;  // a signal (SIGCHLD) or no output meanwhile
            budget -= ReadSome(budget);
        }
    }

    // What the command left in the pipe. The read end is closed once every
    // writer has closed its end; while a process the command left in the
    // background still holds one, it is drained later, so that process
    // never meets a closed pipe.
    void Close()
    {
        if (fd < 0)
            return;
        ReadSome(wd::OUTPUT_BYTES_PER_POLL);
        if (ended)
            close(fd);
        else
            keepDraining(fd);
        fd = -1;
    }

    static void keepDraining(int fd);
};

// Output pipes still held by processes the commands left behind, oldest
// first; at most LINGERING_PIPES of them are kept.
std::vector<int> lingering;
const size_t LINGERING_PIPES = 8;

void OutputPipe::keepDraining(int fd)
{
    if (lingering.size() >= LINGERING_PIPES) {
        close(lingering.front());
        lingering.erase(lingering.begin());
    }
    lingering.push_back(fd);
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

// The processes of group pgid except those named like the communicator.
std::vector<pid_t> listGroupButCommunicators(pid_t pgid)
{
    std::vector<pid_t> members;
    for (const ProcessInfo& info : ListProcesses())
        if (info.pgrp == pgid && info.comm != wd::COMMUNICATOR_NAME)
            members.push_back(info.pid);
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

CommandResult runCommand(const std::string& command, long boundMs, int outFd, int errFd, bool keepCommunicator,
                         OutputPipe& output)
{
    if (stopGraceEnd() >= 0 && MonotonicMs() >= stopGraceEnd())
        return CommandResult::STOPPED;
    pid_t child = spawnShell(command, outFd, errFd);
    if (output.writeEnd >= 0) {
        // The command's end is the command's alone: once every writer has
        // closed it, the read end says so.
        close(output.writeEnd);
        output.writeEnd = -1;
    }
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
        const long long pause = std::min<long long>(until - now, wd::COMMAND_POLL_MS);
        if (output.fd >= 0)
            output.Wait(pause);
        else
            pauseMs(pause);
    }
}

}  // namespace

OutputSink::OutputSink(int keepFd, size_t keepLimit, const char* word)
    : keepFd_(keepFd), keepLimit_(keepLimit), word_(word)
{
}

void OutputSink::Take(const char* data, size_t length)
{
    total_ += length;
    if (!found_ && !word_.empty()) {
        // The word may begin in what came before: the tail is searched
        // together with the start of this piece.
        const size_t keep = word_.size() - 1;
        std::string joint = tail_ + std::string(data, std::min(length, keep));
        found_ = memmem(joint.data(), joint.size(), word_.data(), word_.size()) ||
                 memmem(data, length, word_.data(), word_.size());
        if (length >= keep) {
            tail_.assign(data + length - keep, keep);
        } else {
            tail_ += std::string(data, length);
            if (tail_.size() > keep)
                tail_.erase(0, tail_.size() - keep);
        }
    }
    while (keepFd_ >= 0 && !writeFailed_ && kept_ < keepLimit_ && length > 0) {
        const size_t room = (size_t)std::min<unsigned long long>(keepLimit_ - kept_, length);
        ssize_t n = write(keepFd_, data, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full disk, say: the rest is searched, not kept.
            writeFailed_ = true;
            break;
        }
        kept_ += (unsigned long long)n;
        data += n;
        length -= (size_t)n;
    }
}

CommandResult RunCommand(const std::string& command, long boundMs, int outFd, int errFd)
{
    OutputPipe none;
    return runCommand(command, boundMs, outFd, errFd, false, none);
}

CommandResult RunCommandInto(const std::string& command, long boundMs, OutputSink& sink)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ReportError("--error pipe(): ", "--error pipe(): ", errno);
        return CommandResult::NOT_STARTED;
    }
    OutputPipe output;
    output.fd = ends[0];
    output.writeEnd = ends[1];
    output.sink = &sink;
    fcntl(output.fd, F_SETFL, fcntl(output.fd, F_GETFL) | O_NONBLOCK);
    // The child gets the write end as its standard output and error (dup2
    // clears close-on-exec there); the watchdog keeps only the read end.
    CommandResult result = runCommand(command, boundMs, ends[1], ends[1], false, output);
    if (output.writeEnd >= 0)
        close(output.writeEnd);
    output.Close();
    return result;
}

void DrainCommandOutput()
{
    OutputSink discard(-1, 0, "");
    for (size_t i = 0; i < lingering.size();) {
        OutputPipe output;
        output.fd = lingering[i];
        output.sink = &discard;
        output.ReadSome(wd::OUTPUT_BYTES_PER_POLL);
        if (output.ended) {
            close(output.fd);
            lingering.erase(lingering.begin() + (long)i);
        } else {
            ++i;
        }
    }
}

CommandResult RunStartCommand()
{
    OutputPipe none;
    return runCommand(COMM_START_COMMAND, wd::START_COMMAND_BOUND_MS, -1, -1, true, none);
}
