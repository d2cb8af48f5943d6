#ifndef TEST_SUPPORT_PROCESS_H
#define TEST_SUPPORT_PROCESS_H

// Helpers for tests that run real programs: spawning with argv, environment
// and working directory, waiting with a deadline, scratch directories,
// files and a look at /proc.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Millis = std::chrono::milliseconds;

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    // Full environment of the child; the parent's own when left unset.
    std::optional<std::vector<std::string>> env;
    std::string cwd;         // empty: the parent's
    std::string stdoutPath;  // empty: inherited; else appended to
    std::string stderrPath;  // empty: inherited; else appended to
    bool killWithParent = true;  // SIGKILL when the test process dies
};

// One child process. The destructor kills it (SIGKILL) and reaps it if it
// still runs.
class Process {
public:
    explicit Process(const SpawnOptions& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Raw wait status once the child has ended within timeout.
    std::optional<int> Wait(Millis timeout);
    bool Running();
    void Signal(int signal);
    // SIGKILL and reap.
    void Kill();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Exit status, or -1 when status does not describe a normal exit.
int ExitCode(int status);

// The environment of this process with name set to value.
std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& changes);

// A fresh directory under TMPDIR (or /tmp), removed with its content.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool FileExists(const std::string& path);
// Empty when unreadable or not a regular file (a FIFO would block).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
void CopyFile(const std::string& from, const std::string& to, unsigned mode = 0755);
std::vector<std::string> SplitLines(const std::string& text);

// Polls predicate every poll until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& predicate, Millis timeout,
               Millis poll = Millis(5));

// /proc: the parent of pid and its command name (comm), processes whose
// parent is pid, and whether pid exists (zombies count as gone).
pid_t ParentOf(pid_t pid);
std::string CommandName(pid_t pid);
std::vector<pid_t> ChildrenOf(pid_t pid);
bool ProcessAlive(pid_t pid);
// The names (comm) of pid's threads, from /proc/<pid>/task/*/comm, in the
// order of their thread ids (the main thread first).
std::vector<std::string> ThreadNames(pid_t pid);

// The CPU time (user and system, all threads) pid has used, in seconds; a
// negative value when it cannot be read.
double CpuSeconds(pid_t pid);

// Milliseconds on the monotonic clock.
double NowMs();

}  // namespace testsupport

#endif
