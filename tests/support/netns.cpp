#include "netns.h"

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>

namespace testsupport {

namespace {
std::atomic<int> counter{0};

// A suffix unique to this process and object, short enough for interface names.
std::string uniqueSuffix()
{
    return std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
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

NetnsRelayChain::NetnsRelayChain(const std::string& tag)
{
    const std::string s = uniqueSuffix();
    a = "ic-" + tag + "-" + s + "-a";
    relay = "ic-" + tag + "-" + s + "-r";
    b = "ic-" + tag + "-" + s + "-b";
    const std::string ra = "ra" + s, rb = "rb" + s; // interface names stay under 16 characters
    created = Shell("ip netns add " + a) && Shell("ip netns add " + relay) && Shell("ip netns add " + b) &&
              joinNamespaces(a, "ea" + s, addrA, relay, ra, relayA) &&
              joinNamespaces(b, "eb" + s, addrB, relay, rb, relayB) &&
              Shell("ip -n " + relay + " addr add " + stranger + "/24 dev " + rb) &&
              Shell("ip -n " + a + " link set lo up") && Shell("ip -n " + relay + " link set lo up") &&
              Shell("ip -n " + b + " link set lo up");
}

NetnsRelayChain::~NetnsRelayChain()
{
    for (const std::string* ns : {&a, &relay, &b})
        Shell("ip netns del " + *ns + " 2>/dev/null");
}

std::vector<std::string> NetnsPair::ExecIn(const std::string& ns, std::vector<std::string> program)
{
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

} // namespace testsupport
