#ifndef NETNS_H
#define NETNS_H

#include <sys/types.h>
#include <string>
#include <vector>

// Two network namespaces joined by a veth pair (198.18.0.1 in a, 198.18.0.2
// in b), each with its loopback up. Removed again by the destructor, so a
// failing test leaves nothing behind. Needs root.
class NetnsPair {
public:
    explicit NetnsPair(const std::string& tag);
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return created; }
    // argv prefix that runs a program inside namespace a or b.
    std::vector<std::string> ExecIn(const std::string& ns) const;

    std::string a, b;
    const std::string addrA = "198.18.0.1";
    const std::string addrB = "198.18.0.2";

private:
    bool created = false;
};

bool RunningAsRoot();
// Runs a shell command, true when it exited 0.
bool Shell(const std::string& command);

// A child process started with posix_spawnp; killed with SIGKILL and reaped
// by the destructor if still running.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::string& cwd = "",
          const std::vector<std::string>& extraEnv = {}, const std::string& outputFile = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;

    bool started() const { return pid > 0; }
    void Signal(int sig) const;
    // Waits up to ms for the exit; returns the wait status or -1 on time-out.
    int Wait(int ms);
    bool Running();

    pid_t pid = -1;
};

std::string ReadFile(const std::string& path);
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);

#endif
