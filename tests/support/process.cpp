/*
 * Runs child programs for tests with fork and exec, and adds scratch directories, file helpers and
 * readings of /proc. Process prepares all strings before fork, so the child only has to make
 * system calls, and its failures show up as exit codes that Wait delivers. Once waitpid has
 * returned the status it is kept in status_, and Wait, Signal and Kill look there first, because a
 * reaped pid may be reused by the kernel. The /proc helpers read through ReadFile and treat a
 * process that vanished as an ordinary result.
 */
#include "process.h"
#include "emulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// The pointers borrow the strings' own storage, so the input must outlive the result and stay
// unchanged. The closing null is the end mark that exec needs.
std::vector<char*> cStrings(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (const std::string& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// O_APPEND lets stdout and stderr name the same file without overwriting each other. Failure ends
// the child with 126, since it has no other way to report.
void redirect(int fd, const std::string& path)
{
    if (path.empty())
        return;
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (file < 0)
        _exit(126);
    dup2(file, fd);
    close(file);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(const SpawnOptions& o, pid_t parent, char** argv, char** envp)
{
    if (o.killWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, its death signal will never come. The changed
        // parent id reveals that case.
        if (getppid() != parent)
            _exit(125);
    }
    // A clean start: default dispositions, nothing blocked.
    sigset_t none;
    // The signal mask and ignored signals survive exec, so the program would otherwise inherit the
    // test's. signal() fails for SIGKILL and SIGSTOP, which does no harm here.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        signal(s, SIG_DFL);
    // This comes before the redirections, so relative output paths are resolved against cwd.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
        _exit(124);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
        dup2(null, 0);
        close(null);
    }
    redirect(1, o.stdoutPath);
    redirect(2, o.stderrPath);
    // Returns only on failure. The PATH searched is this process's own, not one given in envp.
    execvpe(argv[0], argv, envp);
    _exit(127);
}

}  // namespace

// A program that cannot be started does not throw here: the child exits with 127, seen through
// Wait. Only an empty argv or a failed fork throws.
Process::Process(const SpawnOptions& options)
{
    if (options.argv.empty())
        throw std::invalid_argument("Process: empty argv");
    std::vector<std::string> env;
    // An env that is set but empty gives the child an empty environment; only an unset one copies
    // the parent's.
    if (options.env)
        env = *options.env;
    else
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
    // In a cross build the target's programs start under the emulator.
    const std::vector<std::string> words = EmulatedArgv(options.argv, options.cwd);
    // Built before fork: in a child of a threaded process, allocating could block on a heap lock
    // that another thread held.
    std::vector<char*> argv = cStrings(words);
    std::vector<char*> envp = cStrings(env);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("Process: fork failed");
    if (pid_ == 0)
        execChild(options, parent, argv.data(), envp.data());
}

Process::~Process()
{
    Kill();
}

// Polls every 2 ms, testing the child before the clock, so a zero timeout still makes one check. A
// later call returns the stored status at once.
std::optional<int> Process::Wait(Millis timeout)
{
    if (status_)
        return status_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(Millis(2));
    }
}

bool Process::Running()
{
    // Also reaps a child that has ended, keeping its status for a later Wait.
    return !Wait(Millis(0));
}

void Process::Signal(int signal)
{
    // A child that ended but is not yet reaped still holds its pid, so the signal cannot reach
    // another process.
    if (!status_)
        kill(pid_, signal);
}

void Process::Kill()
{
    // Makes repeated calls harmless. Without the pid check, kill(-1) would signal every process
    // this one may signal.
    if (pid_ <= 0 || status_)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_)
        status_ = status;
}

// A raw status of 32512 (127 * 256) gives 127, while a child killed by SIGKILL gives -1.
int ExitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // Comparing with the "=" included keeps a change to PATH from removing PATHEXTRA.
        for (const auto& change : changes)
            replaced = replaced || entry.rfind(change.first + "=", 0) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& change : changes)
        env.push_back(change.first + "=" + change.second);
    return env;
}

TempDir::TempDir(const std::string& prefix)
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer, from which the
    // final path is then read.
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("TempDir: mkdtemp failed for " + pattern);
    path_ = buffer.data();
}

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    // The result is ignored and 0 returned so that one stubborn entry does not stop the walk.
    remove(path);
    return 0;
}

}  // namespace

TempDir::~TempDir()
{
    // Depth first, links not followed, no other file system entered.
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path)
{
    // Opening a FIFO for reading would wait for a writer.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Reads to the end instead of trusting the file size, which /proc files report as 0.
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode)
{
    // The temporary stream closes at the end of this statement, so the content is written before
    // chmod. The chmod sets the exact mode regardless of umask, also on an existing file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

void CopyFile(const std::string& from, const std::string& to, unsigned mode)
{
    WriteFile(to, ReadFile(from), mode);
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The predicate runs before each look at the clock, so it is tested at least once and again after
// the last sleep.
bool WaitUntil(const std::function<bool()>& predicate, Millis timeout, Millis poll)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(poll);
    }
}

namespace {

// Fields of /proc/<pid>/stat after the command name: state, ppid, ...
bool readStat(pid_t pid, std::string& comm, char& state, pid_t& parent)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold spaces and parentheses, hence first "(" and last ")": "12 (a) b) S
    // 1" yields "a) b", state S, parent 1.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    long ppid = 0;
    if (!(rest >> state >> ppid))
        return false;
    parent = (pid_t)ppid;
    return true;
}

}  // namespace

double CpuSeconds(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the name: state (3) ... utime (14) and stime (15), in clock ticks.
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Discards the eleven fields 3 to 13, leaving utime next.
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    if (!(rest >> utime >> stime))
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

pid_t ParentOf(pid_t pid)
{
    std::string comm;
    char state;
    pid_t parent;
    return readStat(pid, comm, state, parent) ? parent : -1;
}

std::string CommandName(pid_t pid)
{
    std::string comm;
    char state;
    pid_t parent;
    return readStat(pid, comm, state, parent) ? comm : std::string();
}

std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long candidate = strtol(entry->d_name, &end, 10);
        if (candidate <= 0 || *end != '\0')
            continue;
        // A process that ended during the scan yields -1 and so matches no real pid. Zombies still
        // count as children here.
        if (ParentOf((pid_t)candidate) == pid)
            children.push_back((pid_t)candidate);
    }
    closedir(proc);
    return children;
}

std::vector<std::string> ThreadNames(pid_t pid)
{
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::vector<long> tids;
    if (DIR* dir = opendir(task.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long tid = strtol(entry->d_name, &end, 10);
            if (tid > 0 && *end == '\0')
                tids.push_back(tid);
        }
        closedir(dir);
    }
    // readdir promises no order.
    std::sort(tids.begin(), tids.end());
    std::vector<std::string> names;
    for (long tid : tids) {
        std::string name = ReadFile(task + "/" + std::to_string(tid) + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        // A thread that ended meanwhile has no name to read.
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

bool ProcessAlive(pid_t pid)
{
    std::string comm;
    char state = 0;
    pid_t parent;
    return readStat(pid, comm, state, parent) && state != 'Z' && state != 'X';
}

double NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

}  // namespace testsupport
