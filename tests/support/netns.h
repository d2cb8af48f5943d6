#ifndef NETNS_H
#define NETNS_H

#include <sys/types.h>
#include <string>
#include <vector>

namespace testsupport {

// Network namespaces ic-<tag>-<pid>x<n>-<letter> that an object makes, each
// with its loopback up, and that its destructor deletes again, so that a
// failing test leaves nothing behind. The classes below are made of it.
// Needs root.
class OwnedNamespaces {
public:
    OwnedNamespaces(const OwnedNamespaces&) = delete;
    OwnedNamespaces& operator=(const OwnedNamespaces&) = delete;

    bool ok() const { return created; }

protected:
    // Runs RemoveStaleNamespaces first.
    explicit OwnedNamespaces(const std::string& tag);
    ~OwnedNamespaces();
    // Adds ic-<tag>-<suffix>-<letter> (its name into name) and sets its
    // loopback up; false when ip failed.
    bool addNamespace(char letter, std::string& name);

    std::string suffix;  // unique to this process and object, short enough for interface names
    bool created = false;

private:
    std::string tag;
    std::vector<std::string> addedNames;
};

// Two network namespaces joined by a veth pair (198.18.0.1 in a, 198.18.0.2
// in b).
class NetnsPair : public OwnedNamespaces {
public:
    explicit NetnsPair(const std::string& tag);

    // argv that runs program inside namespace ns.
    static std::vector<std::string> ExecIn(const std::string& ns, std::vector<std::string> program);

    std::string a, b;
    const std::string addrA = "198.18.0.1";
    const std::string addrB = "198.18.0.2";
};

// Three network namespaces in a row for tests with something between the two
// endpoints: a and b are each joined by a veth pair to a namespace `relay`
// in the middle, which holds relayA on a's link (198.18.1.0/24) and relayB on
// b's link (198.18.2.0/24), and a third address, stranger, on b's link for
// traffic that comes from neither side. There are no routes beyond the two
// links: an endpoint reaches only the relay's address on its own link.
class NetnsRelayChain : public OwnedNamespaces {
public:
    explicit NetnsRelayChain(const std::string& tag);

    std::string a, relay, b;
    const std::string addrA = "198.18.1.1";
    const std::string relayA = "198.18.1.254";
    const std::string addrB = "198.18.2.1";
    const std::string relayB = "198.18.2.254";
    const std::string stranger = "198.18.2.253";
};

// The namespaces above, the benchmarks' and scripts/demo's carry the id of
// the process that made them: ic-<tag>-<pid>x<n>-<a|b|r> and
// icdemo-<pid>-<a|b>. The owner's id in such a name, or 0 for any other name.
pid_t NamespaceOwner(const std::string& name);
// Deletes the namespaces named that way whose owner process is gone (an
// interrupted run's), and no other; returns their names. Does nothing unless
// this process sees the machine's own process ids, the ones in the names.
// The two classes above run it before they make theirs.
std::vector<std::string> RemoveStaleNamespaces();

bool RunningAsRoot();
// Runs a shell command; true when it exited 0.
bool Shell(const std::string& command);

} // namespace testsupport

#endif
