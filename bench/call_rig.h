#ifndef BENCH_CALL_RIG_H
#define BENCH_CALL_RIG_H

// The measuring rig of a two-endpoint call: two network namespaces joined by
// a veth pair, one virtual sound card per endpoint, the endpoints as real
// processes, and three observers that stamp what happens with the monotonic
// clock: an inotify watcher of the recordings and logs, a packet tap in B's
// namespace, and /proc samples of each endpoint process.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "process.h"

namespace bench {

// Seconds on CLOCK_MONOTONIC.
double MonoNow();
// Set by SIGINT/SIGTERM (InstallStopHandler): runs end early and clean up.
extern std::atomic<bool> stopRequested;
void InstallStopHandler();
// Sleeps up to seconds, returning early (false) when a stop was requested.
bool SleepFor(double seconds);

// Growth of one recording and the lines of one log, as they were seen.
struct SizeObs {
    double t;          // monotonic seconds
    uint64_t frames;   // frames recorded so far (file size less the header)
};
struct LineObs {
    double t;
    std::string text;  // the line without its time-of-day stamp
};

// One inotify thread watching recordings (size) and logs (new lines).
class Watcher {
public:
    Watcher();
    ~Watcher();
    // The file is created empty when missing. Returns the watch's index.
    int AddRecording(const std::string& path);
    int AddLog(const std::string& path);
    void Start();
    void Stop();
    std::vector<SizeObs> Sizes(int id) const;
    std::vector<LineObs> Lines(int id) const;

private:
    struct Item {
        std::string path;
        bool log = false;
        int wd = -1;
        uint64_t offset = 0;   // log bytes consumed
        std::string partial;   // log text after the last newline
        std::vector<SizeObs> sizes;
        std::vector<LineObs> lines;
    };
    void run();
    void poll(Item& item, double t);
    int add(const std::string& path, bool log);

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<Item> items_;
    mutable std::mutex mutex_;
    std::thread thread_;
};

// Voice datagrams (UDP to the call's port) seen on the veth of a namespace,
// with the kernel's capture stamp.
struct PacketObs {
    double t;
    uint32_t src;   // network byte order
    bool outgoing;  // sent by this namespace
};

class Sniffer {
public:
    Sniffer(const std::string& netns, unsigned short port);
    ~Sniffer();
    bool ok() const { return ok_; }
    void Stop();
    std::vector<PacketObs> Packets() const;

private:
    void run(int sock);
    std::vector<PacketObs> packets_;
    mutable std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> ready_{false};
    bool ok_ = false;
    unsigned short port_;
};

// One look at a process in /proc.
struct TaskSample {
    pid_t tid;
    double runSec;       // schedstat: time on a CPU
    uint64_t vctx;       // voluntary context switches
    uint64_t nvctx;
};
struct ProcSample {
    double t = 0;
    bool alive = false;
    double utimeSec = 0, stimeSec = 0;  // /proc/<pid>/stat, whole process
    long rssKb = 0, hwmKb = 0;
    std::vector<TaskSample> tasks;       // sorted by tid
    double cpuSec() const { return utimeSec + stimeSec; }
    uint64_t vctx() const;
    double runSec() const;
};
ProcSample SampleProc(pid_t pid);

// What an endpoint runs.
enum class EndpointKind { Device, Engine };

struct EndpointSpec {
    EndpointKind kind = EndpointKind::Device;
    std::string capture;          // card capture source, e.g. "wav:/x.wav"
    bool loop = false;
    double skewPpm = 0;
    // Further card options, written after the others ("timeline" "true" ...).
    std::vector<std::pair<std::string, std::string>> cardOptions;
    std::vector<std::string> wrapper;  // words put before the program (valgrind ...)
    std::vector<std::string> options;  // the program's options, before the peer's address
    std::string card;                  // further card options, e.g. "period_frames 80"
};

struct Endpoint {
    std::string name;     // "a" or "b"
    std::string dir;
    std::string ns;
    std::string addr, peerAddr;
    std::string recording, logPath;
    int recId = -1, logId = -1;
    EndpointSpec spec;
    std::unique_ptr<testsupport::Process> proc;
    pid_t pid() const { return proc ? proc->pid() : -1; }
};

// Paths of the programs the rig starts.
struct Programs {
    std::string device;    // TARVOVoIP
    std::string engine;    // engine_endpoint
    std::string plugin;    // libasound_module_pcm_testcard.so
    std::string relay;     // udp_relay (Link::Relayed)
};

// How the two endpoints' namespaces are joined: one veth pair, or a third
// namespace between them in which a relay forwards (and may harm) the stream.
enum class Link { Direct, Relayed };

class CallRig {
public:
    CallRig(const std::string& outDir, const Programs& programs, Link link = Link::Direct);
    ~CallRig();
    bool ok() const { return link_ == Link::Direct ? ns_ && ns_->ok() : chain_ && chain_->ok(); }
    // The relay's namespace and its address on A's and on B's link (Relayed only).
    const testsupport::NetnsRelayChain* chain() const { return chain_.get(); }

    Endpoint& A() { return a_; }
    Endpoint& B() { return b_; }
    void Configure(Endpoint& e, const EndpointSpec& spec);
    void StartEndpoint(Endpoint& e);
    // SIGUSR1 dump of a device endpoint (TARVOVoIP.info), read after a pause.
    std::string Dump(Endpoint& e);
    // SIGINT and wait; SIGKILL after the deadline.
    void StopEndpoint(Endpoint& e);

    Watcher& watcher() { return watcher_; }
    Sniffer* sniffer() { return sniffer_.get(); }
    // The first log line of e containing text at or after time t (-1: none).
    double LineTime(const Endpoint& e, const std::string& text, double after = 0) const;
    // Waits up to timeout seconds for such a line; false when none came.
    bool WaitLine(const Endpoint& e, const std::string& text, double timeout, double after = 0) const;
    // Log lines of e containing text.
    size_t Count(const Endpoint& e, const std::string& text) const;
    static std::string AddrText(uint32_t addr);

private:
    std::string out_;
    Programs programs_;
    Link link_;
    std::unique_ptr<testsupport::NetnsPair> ns_;
    std::unique_ptr<testsupport::NetnsRelayChain> chain_;
    Endpoint a_, b_;
    Watcher watcher_;
    std::unique_ptr<Sniffer> sniffer_;
};

// "key value" lines of a status dump, e.g. "Buffer frames" -> "680".
std::string DumpValue(const std::string& dump, const std::string& section, const std::string& key);

}  // namespace bench

#endif
