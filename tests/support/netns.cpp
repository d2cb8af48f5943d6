#include "netns.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <regex>

namespace testsupport {

namespace {
std::atomic<int> counter{0};

// A suffix unique to this process and object, short enough for interface
// names (the largest process id has 7 digits), with the whole process id, so
// that RemoveStaleNamespaces can tell whether the owner still runs.
std::string uniqueSuffix()
{
    return std::to_string(getpid()) + "x" + std::to_string(counter++);
}

const char* const NETNS_DIR = "/run/netns"; // where ip netns keeps the named ones

// In a process namespace below the machine's, the ids this process sees
// are not the ones in the names: a live owner could look gone. The kernel
// gives the machine's own process namespace this fixed inode number.
bool seesMachinePids()
{
    const std::string machine = "pid:[4026531836]";
    char buf[64];
    const ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf);
    return n == static_cast<ssize_t>(machine.size()) && machine.compare(0, machine.size(), buf, n) == 0;
}

// One veth pair between two namespaces, an address on each end (a /24), both
// ends up.
bool joinNamespaces(const std::string& nsX, const std::string& devX, const std::string& addrX,
                    const std::string& nsY, const std::string& devY, const std::string& addrY)
{
    return Shell("ip link add " + devX + " netns " + nsX + " type veth peer name " + devY + " netns " + nsY) &&
           Shell("ip -n " + nsX + " addr add " + addrX + "/24 dev " + devX) &&
           Shell("ip -n " + nsY + " addr add " + addrY + "/24 dev " + devY) &&
           Shell("ip -n " + nsX + " link set " + devX + " up") && Shell("ip -n " + nsY + " link set " + devY + " up");
}
}

pid_t NamespaceOwner(const std::string& name)
{
    static const std::regex pattern("ic-[a-z]+-([0-9]{1,7})x[0-9]+-[abr]|icdemo-([0-9]{1,7})-[ab]");
    std::smatch m;
    if (!std::regex_match(name, m, pattern))
        return 0;
    const std::string digits = m[1].matched ? m[1].str() : m[2].str();
    return static_cast<pid_t>(std::stol(digits));
}

std::vector<std::string> RemoveStaleNamespaces()
{
    std::vector<std::string> removed;
    if (!seesMachinePids())
        return removed;
    DIR* dir = opendir(NETNS_DIR);
    if (!dir)
        return removed;
    std::vector<std::string> stale;
    // readdir64: on a 32-bit build plain readdir fails with EOVERFLOW on
    // this directory's 64-bit inode numbers and would find nothing.
    while (dirent64* e = readdir64(dir)) {
        const pid_t owner = NamespaceOwner(e->d_name);
        // Gone is ESRCH only: EPERM means someone else's live process.
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            stale.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : stale)
        if (Shell("ip netns del " + name + " 2>/dev/null"))
            removed.push_back(name);
    return removed;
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

OwnedNamespaces::OwnedNamespaces(const std::string& tag) : tag(tag)
{
    RemoveStaleNamespaces();
    suffix = uniqueSuffix();
}

OwnedNamespaces::~OwnedNamespaces()
{
    for (const std::string& ns : addedNames)
        Shell("ip netns del " + ns + " 2>/dev/null");
}

bool OwnedNamespaces::addNamespace(char letter, std::string& name)
{
    name = "ic-" + tag + "-" + suffix + "-" + letter;
    addedNames.push_back(name);
    return Shell("ip netns add " + name) && Shell("ip -n " + name + " link set lo up");
}

NetnsPair::NetnsPair(const std::string& tag) : OwnedNamespaces(tag)
{
    // interface names stay under 16 characters
    created = addNamespace('a', a) && addNamespace('b', b) &&
              joinNamespaces(a, "va" + suffix, addrA, b, "vb" + suffix, addrB);
}

NetnsRelayChain::NetnsRelayChain(const std::string& tag) : OwnedNamespaces(tag)
{
    const std::string ra = "ra" + suffix, rb = "rb" + suffix; // interface names stay under 16 characters
    created = addNamespace('a', a) && addNamespace('r', relay) && addNamespace('b', b) &&
              joinNamespaces(a, "ea" + suffix, addrA, relay, ra, relayA) &&
              joinNamespaces(b, "eb" + suffix, addrB, relay, rb, relayB) &&
              Shell("ip -n " + relay + " addr add " + stranger + "/24 dev " + rb);
}

std::vector<std::string> NetnsPair::ExecIn(const std::string& ns, std::vector<std::string> program)
{
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

} // namespace testsupport
