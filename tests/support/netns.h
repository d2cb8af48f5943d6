#ifndef NETNS_H
#define NETNS_H

#include <string>
#include <vector>

namespace testsupport {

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
    // argv that runs program inside namespace ns.
    static std::vector<std::string> ExecIn(const std::string& ns, std::vector<std::string> program);

    std::string a, b;
    const std::string addrA = "198.18.0.1";
    const std::string addrB = "198.18.0.2";

private:
    bool created = false;
};

bool RunningAsRoot();
// Runs a shell command; true when it exited 0.
bool Shell(const std::string& command);

} // namespace testsupport

#endif
