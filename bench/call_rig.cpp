/*
 * Runs the two endpoints of a call in network namespaces and observes them from outside. CallRig
 * writes each endpoint's sound configuration, starts and stops its process and answers questions
 * about its log. Behind it a Watcher thread stamps every growth of the recordings and each new log
 * line, and a Sniffer thread stamps the UDP datagrams in B's namespace; both keep their
 * observations under a mutex and hand out copies. SampleProc reads CPU time, memory and context
 * switches from /proc. All times are on the monotonic clock, so that they can be compared, and
 * stopRequested cuts every wait short.
 */
#include "call_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>

using testsupport::Process;
using testsupport::SpawnOptions;

namespace bench {

namespace {

// Bytes before the first sample of a recording; a shorter file holds no audio yet.
const unsigned WAV_HEADER = 44;
const char* const NO_WATCHDOG_ARG = "7391";

double toSec(const timespec& ts)
{
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Only sets the flag, as little else is allowed in a signal handler. The loops that wait poll it.
void onStop(int)
{
    stopRequested = true;
}

// A file that cannot be opened gives an empty string, so callers see a vanished process or a dump
// not yet written as empty text.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "12:45:10: status: init" -> "status: init"
std::string stripStamp(const std::string& line)
{
    // The length test comes first, so that the indices up to 9 exist. Lines without a stamp come
    // back unchanged.
    if (line.size() > 10 && line[2] == ':' && line[5] == ':' && line[8] == ':')
        return line.substr(line[9] == ' ' ? 10 : 9);
    return line;
}

}  // namespace

std::atomic<bool> stopRequested{false};

double MonoNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return toSec(ts);
}

void InstallStopHandler()
{
    struct sigaction sa;
    // With no flags set there is no SA_RESTART, so a signal can end a blocking call with EINTR;
    // Watcher::run allows for that.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// True when the whole time has passed, false when a stop request cut it short. The sleep goes in
// slices of at most 50 ms, so a request is noticed within about that time.
bool SleepFor(double seconds)
{
    // A fixed end keeps the overshoot of the single slices from adding up.
    const double end = MonoNow() + seconds;
    while (!stopRequested) {
        double left = end - MonoNow();
        if (left <= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
    }
    return false;
}

// ------------------------------------------------------------------ Watcher

Watcher::Watcher()
{
    // Non-blocking, because run() also reads after a poll that timed out with no event waiting.
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The pipe lets Stop() wake the thread out of its poll.
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

Watcher::~Watcher()
{
    // The thread must have ended before the descriptors it polls are closed.
    Stop();
    if (fd_ >= 0)
        close(fd_);
    for (int p : wake_)
        if (p >= 0)
            close(p);
}

// Registers a file and returns its index in items_, the id that Sizes() and Lines() take.
int Watcher::add(const std::string& path, bool log)
{
    // inotify can only watch a file that exists, so it is created here, before the endpoint writes
    // to it. The watch follows the inode: a file put in its place later would not be noticed.
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (f >= 0)
        close(f);
    Item item;
    item.path = path;
    item.log = log;
    item.wd = inotify_add_watch(fd_, path.c_str(), IN_MODIFY);
    std::lock_guard<std::mutex> g(mutex_);
    items_.push_back(item);
    return static_cast<int>(items_.size()) - 1;
}

int Watcher::AddRecording(const std::string& path)
{
    return add(path, false);
}

int Watcher::AddLog(const std::string& path)
{
    return add(path, true);
}

void Watcher::Start()
{
    thread_ = std::thread([this] { run(); });
}

// Once the thread is joined its final pass over all files is done, so the lists are complete. A
// second call finds nothing to join and returns.
void Watcher::Stop()
{
    if (!thread_.joinable())
        return;
    char c = 'q';
    if (write(wake_[1], &c, 1) != 1) {
    }
    thread_.join();
}

// Brings one item up to date and gives everything new the time t. The caller holds mutex_.
void Watcher::poll(Item& item, double t)
{
    if (!item.log) {
        struct stat st;
        if (stat(item.path.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(WAV_HEADER))
            return;
        // Two bytes a frame, 16-bit mono: a file of 364 bytes holds (364 - 44) / 2 = 160 frames.
        uint64_t frames = (static_cast<uint64_t>(st.st_size) - WAV_HEADER) / 2;
        // Only growth is kept, so frames rise strictly from entry to entry, which the binary
        // search in WriteTime relies on.
        if (item.sizes.empty() || frames > item.sizes.back().frames)
            item.sizes.push_back({t, frames});
        return;
    }
    int f = open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return;
    char buf[4096];
    ssize_t n;
    // Reads on from where the last call stopped, so each byte of the log is taken once.
    while ((n = pread(f, buf, sizeof buf, static_cast<off_t>(item.offset))) > 0) {
        item.offset += static_cast<uint64_t>(n);
        item.partial.append(buf, static_cast<size_t>(n));
    }
    close(f);
    size_t nl;
    // Only finished lines are passed on. If "status: rea" arrives first and "dy" with its newline
    // later, one line results, with the time of the second read.
    while ((nl = item.partial.find('\n')) != std::string::npos) {
        item.lines.push_back({t, stripStamp(item.partial.substr(0, nl))});
        item.partial.erase(0, nl + 1);
    }
}

void Watcher::run()
{
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    alignas(inotify_event) char buf[8192];
    for (;;) {
        // The timeout is no error: the loop goes round again. EINTR is let through as well, since
        // a signal does not end the watching.
        if (::poll(p, 2, 1000) < 0 && errno != EINTR)
            break;
        if (p[1].revents)
            break;
        // Taken before the read and the lock, so that waiting for a reader of the lists does not
        // make the stamps late.
        const double t = MonoNow();
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> g(mutex_);
        for (char* q = buf; q < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(q);
            for (Item& item : items_)
                if (item.wd == ev->wd)
                    poll(item, t);
            // Events vary in length: a name of ev->len bytes may follow the struct.
            q += sizeof(inotify_event) + ev->len;
        }
    }
    // Whatever came after the last event.
    std::lock_guard<std::mutex> g(mutex_);
    for (Item& item : items_)
        poll(item, MonoNow());
}

// Returns a copy, so the caller can walk it while the thread goes on adding. An unknown id gives
// an empty list.
std::vector<SizeObs> Watcher::Sizes(int id) const
{
    std::lock_guard<std::mutex> g(mutex_);
    return id >= 0 && id < static_cast<int>(items_.size()) ? items_[id].sizes : std::vector<SizeObs>();
}

std::vector<LineObs> Watcher::Lines(int id) const
{
    std::lock_guard<std::mutex> g(mutex_);
    return id >= 0 && id < static_cast<int>(items_.size()) ? items_[id].lines : std::vector<LineObs>();
}

// ------------------------------------------------------------------ Sniffer

Sniffer::Sniffer(const std::string& netns, unsigned short port) : port_(port)
{
    // Lives on the constructor's stack and is used by the thread, so the constructor must not
    // return before the thread has set it. The thread does not touch it after that.
    std::atomic<int> state{0};  // 1 ready, -1 failed
    thread_ = std::thread([this, netns, &state] {
        int nsfd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        int sock = -1;
        // setns changes this thread only; the tap's socket stays in that namespace.
        if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0)
            sock = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));  // ALL: outgoing too
        if (nsfd >= 0)
            close(nsfd);
        if (sock < 0) {
            state = -1;
            return;
        }
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // recvmsg gives up after 100 ms, so that run() looks at quit_ even when no packets come.
        timeval tv{0, 100000};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        state = 1;
        run(sock);
        close(sock);
    });
    while (state == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok_ = state == 1;
}

Sniffer::~Sniffer()
{
    Stop();
}

void Sniffer::Stop()
{
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
}

void Sniffer::run(int sock)
{
    unsigned char buf[2048];
    char control[256];
    while (!quit_) {
        sockaddr_ll from;
        iovec iov{buf, sizeof buf};
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &msg, 0);
        // Also catches the -1 of a timeout. 28 bytes is the least an IPv4 and a UDP header take,
        // and SOCK_DGRAM has already removed the link header.
        if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)))
            continue;
        // Kernel stamp (real-time clock) moved onto the monotonic clock.
        timespec rt, mono;
        // Both clocks are read together to get their offset. A stamp of 1000.000 with real time at
        // 1000.003 and monotonic time at 50.003 becomes 50.000. Without a stamp the time of
        // reading stands.
        clock_gettime(CLOCK_REALTIME, &rt);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        double t = toSec(mono);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp;
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                t = toSec(stamp) - (toSec(rt) - toSec(mono));
            }
        if (from.sll_protocol != htons(ETH_P_IP))
            continue;
        const auto* ip = reinterpret_cast<const iphdr*>(buf);
        if (ip->version != 4 || ip->protocol != IPPROTO_UDP)
            continue;
        // The header length counts 32-bit words: 5 means 20 bytes, more means options. The size is
        // therefore checked again before the UDP header is read.
        const size_t ihl = ip->ihl * 4u;
        if (static_cast<size_t>(n) < ihl + sizeof(udphdr))
            continue;
        const auto* udp = reinterpret_cast<const udphdr*>(buf + ihl);
        if (ntohs(udp->dest) != port_ || from.sll_ifindex == 1 /* lo */)
            continue;
        std::lock_guard<std::mutex> g(mutex_);
        // The source address stays in network byte order, the form AddrText() expects.
        packets_.push_back({t, ip->saddr, from.sll_pkttype == PACKET_OUTGOING});
    }
}

std::vector<PacketObs> Sniffer::Packets() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return packets_;
}

// ------------------------------------------------------------------ /proc

uint64_t ProcSample::vctx() const
{
    uint64_t s = 0;
    for (const TaskSample& t : tasks)
        s += t.vctx;
    return s;
}

double ProcSample::runSec() const
{
    double s = 0;
    for (const TaskSample& t : tasks)
        s += t.runSec;
    return s;
}

namespace {

// The number after the first "key:" in the text, 0 if the key is missing. atol skips the blanks
// before it and stops at a unit such as kB.
long statusField(const std::string& status, const std::string& key)
{
    size_t p = status.find(key + ":");
    return p == std::string::npos ? 0 : std::atol(status.c_str() + p + key.size() + 1);
}

}  // namespace

// One snapshot of a process and its threads. If the process is gone or a zombie, alive stays false
// and the figures stay as they were initialised; callers test alive.
ProcSample SampleProc(pid_t pid)
{
    ProcSample s;
    s.t = MonoNow();
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat = readAll(base + "/stat");
    // The program name in brackets may itself hold blanks or brackets, so the fields are counted
    // from the last one.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return s;
    // The text now begins with field 3, the state, so field N is f[N - 3].
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f;
    std::string w;
    while (fields >> w)
        f.push_back(w);
    if (f.size() < 13 || f[0] == "Z")
        return s;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.utimeSec = std::atof(f[11].c_str()) / tick;  // field 14
    s.stimeSec = std::atof(f[12].c_str()) / tick;  // field 15
    std::string status = readAll(base + "/status");
    s.rssKb = statusField(status, "VmRSS");
    s.hwmKb = statusField(status, "VmHWM");
    s.alive = true;
    DIR* d = opendir((base + "/task").c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string tb = base + "/task/" + e->d_name;
            TaskSample t;
            t.tid = std::atoi(e->d_name);
            // The first number of schedstat is the thread's time on a CPU in nanoseconds, much
            // finer than the clock ticks of stat.
            t.runSec = std::atof(readAll(tb + "/schedstat").c_str()) * 1e-9;
            std::string ts = readAll(tb + "/status");
            // The key is also the tail of the nonvoluntary one, but the kernel prints the
            // voluntary line first and the search takes the first match.
            t.vctx = static_cast<uint64_t>(statusField(ts, "voluntary_ctxt_switches"));
            t.nvctx = static_cast<uint64_t>(statusField(ts, "nonvoluntary_ctxt_switches"));
            s.tasks.push_back(t);
        }
        closedir(d);
    }
    // readdir promises no order; sorted by tid, two samples can be compared thread by thread.
    std::sort(s.tasks.begin(), s.tasks.end(), [](const TaskSample& x, const TaskSample& y) { return x.tid < y.tid; });
    return s;
}

// ------------------------------------------------------------------ CallRig

CallRig::CallRig(const std::string& outDir, const Programs& programs, Link link)
    : out_(outDir), programs_(programs), link_(link)
{
    if (link == Link::Direct)
        ns_ = std::make_unique<testsupport::NetnsPair>("bench");
    else
        chain_ = std::make_unique<testsupport::NetnsRelayChain>("bench");
    // Without namespaces neither watcher nor sniffer is started and sniffer_ stays null, so
    // callers must test ok() before they use it.
    if (!ok())
        return;
    for (Endpoint* e : {&a_, &b_}) {
        const bool isA = e == &a_;
        e->name = isA ? "a" : "b";
        e->dir = out_ + "/" + e->name;
        testsupport::Shell("mkdir -p '" + e->dir + "'");
        if (ns_) {
            e->ns = isA ? ns_->a : ns_->b;
            e->addr = isA ? ns_->addrA : ns_->addrB;
            e->peerAddr = isA ? ns_->addrB : ns_->addrA;
        } else {
            // Each endpoint calls the relay's address on its own link.
            e->ns = isA ? chain_->a : chain_->b;
            e->addr = isA ? chain_->addrA : chain_->addrB;
            e->peerAddr = isA ? chain_->relayA : chain_->relayB;
        }
        e->recording = e->dir + "/speaker.wav";
        e->logPath = e->dir + "/TARVOVoIP.log";
        // Files of an earlier run go before the watcher creates and watches new ones. The other
        // way round, it would watch files already deleted.
        unlink(e->recording.c_str());
        unlink(e->logPath.c_str());
        e->recId = watcher_.AddRecording(e->recording);
        e->logId = watcher_.AddLog(e->logPath);
    }
    watcher_.Start();
    sniffer_ = std::make_unique<Sniffer>(b_.ns, 10001);
}

CallRig::~CallRig()
{
    // The endpoints stop first, so that the watcher's last pass still sees what they wrote while
    // ending.
    for (Endpoint* e : {&a_, &b_})
        if (e->proc)
            StopEndpoint(*e);
    if (sniffer_)
        sniffer_->Stop();
    watcher_.Stop();
}

// Must come before StartEndpoint(), which points ALSA at the file written here.
void CallRig::Configure(Endpoint& e, const EndpointSpec& spec)
{
    e.spec = spec;
    char skew[64];
    snprintf(skew, sizeof skew, "%.3f", spec.skewPpm);
    // The recording is configured with append, as recovery() in run_outage.cpp expects a file that
    // keeps growing when a call restarts.
    std::ofstream conf(e.dir + "/asound.conf");
    conf << "pcm_type.testcard { lib \"" << programs_.plugin << "\" }\n"
         << "pcm.default { type testcard capture \"" << spec.capture << "\" loop "
         << (spec.loop ? "true" : "false") << " playback \"" << e.recording
         << "\" append true skew_ppm " << skew;
    for (const auto& [key, value] : spec.cardOptions)
        conf << " " << key << " " << value;
    if (!spec.card.empty())
        conf << " " << spec.card;
    conf << " }\n";
}

void CallRig::StartEndpoint(Endpoint& e)
{
    SpawnOptions o;
    o.argv = {"ip", "netns", "exec", e.ns};
    // The wrapper's words stand between "ip netns exec" and the program, so the wrapper runs
    // inside the namespace too.
    o.argv.insert(o.argv.end(), e.spec.wrapper.begin(), e.spec.wrapper.end());
    if (e.spec.kind == EndpointKind::Device) {
        o.argv.push_back(programs_.device);
        o.argv.insert(o.argv.end(), e.spec.options.begin(), e.spec.options.end());
        o.argv.insert(o.argv.end(), {e.peerAddr, NO_WATCHDOG_ARG});
    }
    else
        o.argv.insert(o.argv.end(), {programs_.engine, e.peerAddr});
    o.cwd = e.dir;
    o.env = testsupport::EnvironmentWith({{"ALSA_CONFIG_PATH", e.dir + "/asound.conf"}});
    o.stdoutPath = e.dir + "/stdout.txt";
    o.stderrPath = e.dir + "/stdout.txt";
    e.proc = std::make_unique<Process>(o);
}

std::string CallRig::Dump(Endpoint& e)
{
    const std::string info = e.dir + "/TARVOVoIP.info";
    // The old dump goes first, so that the text found below can only be the answer to this signal.
    unlink(info.c_str());
    // Not when stopping early: a SIGINT right behind a SIGUSR1 can land on a
    // worker thread of TARVOVoIP while its main thread handles the first
    // signal, and then the program does not notice it.
    if (!e.proc || stopRequested)
        return "";
    e.proc->Signal(SIGUSR1);
    std::string text;
    // Waits at most 100 x 20 ms, about 2 s. "Recv bytes:" is taken as the sign that the dump has
    // been written; after a timeout the caller gets whatever was there.
    for (int i = 0; i < 100 && !stopRequested; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = readAll(info);
        if (text.find("Recv bytes:") != std::string::npos)
            break;
    }
    return text;
}

// SIGINT lets the program end by itself; after 8 s it is killed. The reset makes a second call,
// such as the destructor's, do nothing.
void CallRig::StopEndpoint(Endpoint& e)
{
    if (!e.proc)
        return;
    e.proc->Signal(SIGINT);
    if (!e.proc->Wait(testsupport::Millis(8000)))
        e.proc->Kill();
    e.proc.reset();
}

// Time of the first line at or after `after` that contains text, -1 if there is none. The time is
// when the watcher read the line, not the stamp the program printed.
double CallRig::LineTime(const Endpoint& e, const std::string& text, double after) const
{
    for (const LineObs& l : watcher_.Lines(e.logId))
        if (l.t >= after && l.text.find(text) != std::string::npos)
            return l.t;
    return -1;
}

// Looks every 20 ms. A stop request gives false like a timeout, so runs leave by the same path.
bool CallRig::WaitLine(const Endpoint& e, const std::string& text, double timeout, double after) const
{
    const double end = MonoNow() + timeout;
    while (MonoNow() < end && !stopRequested) {
        if (LineTime(e, text, after) >= 0)
            return true;
        SleepFor(0.02);
    }
    return false;
}

// Counts matching lines, not matches: a line that holds the text twice adds 1.
size_t CallRig::Count(const Endpoint& e, const std::string& text) const
{
    size_t n = 0;
    for (const LineObs& l : watcher_.Lines(e.logId))
        n += l.text.find(text) != std::string::npos;
    return n;
}

std::string CallRig::AddrText(uint32_t addr)
{
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addr;
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// Takes the first "key:" after the section's name and returns the rest of that line without
// leading blanks: "Rate: 8000" gives "8000". A missing section or key gives an empty string.
std::string DumpValue(const std::string& dump, const std::string& section, const std::string& key)
{
    size_t s = dump.find(section);
    if (s == std::string::npos)
        return "";
    size_t k = dump.find(key + ":", s);
    if (k == std::string::npos)
        return "";
    size_t v = k + key.size() + 1;
    size_t e = dump.find('\n', v);
    std::string value = dump.substr(v, e == std::string::npos ? std::string::npos : e - v);
    while (!value.empty() && value[0] == ' ')
        value.erase(0, 1);
    return value;
}

}  // namespace bench
