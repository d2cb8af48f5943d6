#include "netns.h"

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>

namespace testsupport {

namespace {
std::atomic<int> counter{0};
}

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
    const std::string s = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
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

std::vector<std::string> NetnsPair::ExecIn(const std::string& ns, std::vector<std::string> program)
{
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

} // namespace testsupport
