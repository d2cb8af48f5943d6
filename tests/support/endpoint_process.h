#ifndef TEST_SUPPORT_ENDPOINT_PROCESS_H
#define TEST_SUPPORT_ENDPOINT_PROCESS_H

// engine_endpoint as a process in a network namespace of its own, for the
// tests with two endpoints: started, stopped, and its state file read.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

// Runs `program args...` (engine_endpoint's path first) in namespace ns and a
// private IPC namespace, in folder dir with dir/asound.conf as its ALSA
// configuration and its output in dir/output.txt.
std::unique_ptr<Process> StartEndpointIn(const std::string& ns, const std::string& dir,
                                         const std::vector<std::string>& program);
// SIGINT, then true when it ended with status 0 within 5 s.
bool StopEndpoint(Process& p);

// The endpoint's dir/state.txt (--state): one "key value" a line.
std::map<std::string, std::string> ReadEndpointState(const std::string& dir);
// A number of that state; 0 when it is missing or empty.
unsigned long long StateNumber(const std::map<std::string, std::string>& state, const std::string& key);

}  // namespace testsupport

#endif
