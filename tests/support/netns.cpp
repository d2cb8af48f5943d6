#include "netns.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {
std::atomic<int> counter{0};

std::string uniqueSuffix()
{
    return std::to_string(getpid() % 100000) + std::to_string(counter++);
}
} // namespace

bool RunningAsRoot()
{
    return geteuid() == 0;
}

bool Shell(const std::string& command)
{
    int r = std::system(command.c_str());
    return r != -1 && WIFEXITED(r) && WEXITSTATUS(r) == 0;
}

NetnsPair::NetnsPair(const std::string& tag)
{
    const std::string s = uniqueSuffix();
    a = "ic-" + tag + "-" + s + "-a";
    b = "ic-" + tag + "-" + s + "-b";
    const std::string va = "va" + s, vb = "vb" + s; // interface names stay under 16 characters
    created = Shell("ip netns add " + a) && Shell("ip netns add " + b) &&
              Shell("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) &&
              Shell("ip -n " + a + " addr add " + addrA + "/24 dev " + va) &&
              Shell("ip -n " + b + " addr add " + addrB + "/24 dev " + vb) &&
              Shell("ip -n " + a + " link set " + va + " up") && Shell("ip -n " + b + " link set " + vb + " up") &&
              Shell("ip -n " + a + " link set lo up") && Shell("ip -n " + b + " link set lo up");
}

NetnsPair::~NetnsPair()
{
    Shell("ip netns del " + a + " 2>/dev/null");
    Shell("ip netns del " + b + " 2>/dev/null");
}

std::vector<std::string> NetnsPair::ExecIn(const std::string& ns) const
{
    return {"ip", "netns", "exec", ns};
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd,
             const std::vector<std::string>& extraEnv, const std::string& outputFile)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string& kv : extraEnv) {
        std::string key = kv.substr(0, kv.find('='));
        for (auto it = env.begin(); it != env.end();)
            it = it->compare(0, key.size() + 1, key + "=") == 0 ? env.erase(it) : it + 1;
        env.push_back(kv);
    }
    std::vector<char*> av, ev;
    for (const std::string& s : argv)
        av.push_back(const_cast<char*>(s.c_str()));
    av.push_back(nullptr);
    for (const std::string& s : env)
        ev.push_back(const_cast<char*>(s.c_str()));
    ev.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t p;
    if (posix_spawnp(&p, av[0], &fa, nullptr, av.data(), ev.data()) == 0)
        pid = p;
    posix_spawn_file_actions_destroy(&fa);
}

Child::~Child()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

Child::Child(Child&& o) noexcept : pid(o.pid)
{
    o.pid = -1;
}

Child& Child::operator=(Child&& o) noexcept
{
    if (this != &o) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = o.pid;
        o.pid = -1;
    }
    return *this;
}

void Child::Signal(int sig) const
{
    if (pid > 0)
        kill(pid, sig);
}

int Child::Wait(int ms)
{
    if (pid <= 0)
        return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            pid = -1;
            return st;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Child::Running()
{
    if (pid <= 0)
        return false;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string MakeTempDir(const std::string& tag)
{
    std::string t = "/tmp/ic-" + tag + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    const char* d = mkdtemp(buf.data());
    return d ? std::string(d) : std::string();
}

void RemoveTree(const std::string& path)
{
    if (path.rfind("/tmp/ic-", 0) == 0)
        Shell("rm -rf '" + path + "'");
}
