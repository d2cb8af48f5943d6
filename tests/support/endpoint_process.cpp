/*
 * Launches an endpoint in a folder, ends it by signal and parses the state file it keeps there, so
 * starting and reading must name the same folder.
 */
#include "endpoint_process.h"

#include <signal.h>

#include <chrono>
#include <sstream>

#include "netns.h"

namespace testsupport {

std::unique_ptr<Process> StartEndpointIn(const std::string& ns, const std::string& dir,
                                         const std::vector<std::string>& program)
{
    // With heartbeats on, an endpoint unlinks the queue name before creating it, so endpoints
    // sharing IPC would break each other's queue.
    std::vector<std::string> prog = {"unshare", "--ipc"};
    prog.insert(prog.end(), program.begin(), program.end());
    SpawnOptions o;
    o.argv = NetnsPair::ExecIn(ns, prog);
    o.cwd = dir;
    o.env = EnvironmentWith({{"ALSA_CONFIG_PATH", dir + "/asound.conf"}});
    o.stdoutPath = dir + "/output.txt";
    o.stderrPath = dir + "/output.txt";
    return std::make_unique<Process>(o);
}

bool StopEndpoint(Process& p)
{
    p.Signal(SIGINT);
    std::optional<int> st = p.Wait(std::chrono::milliseconds(5000));
    // No status means the wait ran out, which counts as failure.
    return st && ExitCode(*st) == 0;
}

std::map<std::string, std::string> ReadEndpointState(const std::string& dir)
{
    std::map<std::string, std::string> m;
    std::istringstream in(ReadFile(dir + "/state.txt"));
    std::string key, value;
    while (in >> key) {
        // Takes the rest of the line, so "capture My Card" keeps its inner space.
        std::getline(in, value);
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        m[key] = value;
    }
    return m;
}

unsigned long long StateNumber(const std::map<std::string, std::string>& state, const std::string& key)
{
    auto it = state.find(key);
    // Text without a leading number makes stoull throw.
    return it == state.end() || it->second.empty() ? 0 : std::stoull(it->second);
}

}  // namespace testsupport
