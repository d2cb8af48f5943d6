// Two engines in two processes, each in its own network namespace and on its
// own virtual card: they hear each other, and when one stops sending for
// good the other restarts its call in place and comes back when the stream
// resumes. Needs root (network namespaces).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "endpoint_process.h"
#include "netns.h"
#include "process.h"
#include "wav.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char* const PORT = "10001"; // each endpoint has a network stack of its own

std::map<std::string, std::string> readState(const std::string& dir)
{
    return ReadEndpointState(dir);
}

unsigned long long num(const std::map<std::string, std::string>& m, const std::string& k)
{
    return StateNumber(m, k);
}

// Relative power of a frequency in a stretch of a recording (Goertzel).
double tonePower(const std::vector<int16_t>& s, size_t from, size_t n, double freq)
{
    if (from + n > s.size())
        return 0;
    double w = 2 * M_PI * freq / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = from; i < from + n; ++i) {
        double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (n * n);
}

// True when the recording holds `freq` clearly above `other`: in short
// windows (the playout control's stretching breaks the phase over longer
// ones), enough of them carry the tone to account for the beeps.
bool hears(const std::string& wav, double freq, double other)
{
    std::vector<int16_t> s = ReadWavSamples(wav);
    const size_t window = 200;
    size_t windows = 0, loud = 0;
    for (size_t at = s.size() / 4; at + window <= s.size() * 3 / 4; at += window) {
        ++windows;
        double p = tonePower(s, at, window, freq);
        loud += p > 1e5 && p > 20 * tonePower(s, at, window, other);
    }
    return windows >= 10 && loud * 10 >= windows * 3;
}

// Arrival times (ms) of `count` datagrams at port 10001 in network
// namespace ns, or fewer when none comes for 2 s. The socket lives in that
// namespace; only the thread that makes it enters the namespace.
std::vector<double> arrivalsIn(const std::string& ns, size_t count)
{
    std::vector<double> t;
    std::thread([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
            return;
        close(nsfd);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(PORT)));
        timeval tv{2, 0};
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            if (s >= 0)
                close(s);
            return;
        }
        // The kernel's stamps where there are any (qemu-user does not pass
        // the option on), else the time the datagram was taken.
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        while (t.size() < count) {
            char data[64], control[64];
            iovec iov{data, sizeof data};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            if (recvmsg(s, &m, 0) < 0)
                break;
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
            t.push_back(ts.tv_sec * 1e3 + ts.tv_nsec / 1e6);
        }
        close(s);
    }).join();
    return t;
}

// Status lines of the file logger after the first occurrence of `after`.
std::vector<std::string> statusesAfter(const std::string& log, const std::string& after)
{
    std::vector<std::string> out;
    size_t at = log.find(after);
    if (at == std::string::npos)
        return out;
    std::istringstream in(log.substr(at));
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find(": status: ");
        if (p != std::string::npos)
            out.push_back(line.substr(p + 10));
    }
    return out;
}

class TwoEndpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "network namespaces need root";
        ns = std::make_unique<NetnsPair>("eng");
        ASSERT_TRUE(ns->ok());
        dirA = root / "a";
        dirB = root / "b";
        Shell("mkdir -p " + dirA + " " + dirB);
        // The call on named devices, which a restart opens again; "default"
        // is never opened.
        // The microphones beep (150 ms on, 100 ms off): a steady tone would
        // not do, because a GSM decoder that joins a stream late never
        // rebuilds the long-term history of a stationary signal.
        for (auto [d, freq] : {std::pair{dirA, 500.0}, std::pair{dirB, 1200.0}}) {
            std::vector<int16_t> beeps(2000);
            for (size_t i = 0; i < 1200; ++i)
                beeps[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * freq * i / 8000.0));
            ASSERT_TRUE(WriteWav(d + "/beeps.wav", beeps));
            const std::string tone = "wav:" + d + "/beeps.wav";
            AlsaConfig cfg(d);
            cfg.Device("mic", {{"capture", tone}, {"loop", "true"}});
            // Recordings are appended to, so a further restart under load
            // (which reopens the device) does not throw away what was heard.
            cfg.Device("spk", {{"playback", d + "/first.wav"}, {"append", "true"}});
            cfg.Device("default",
                       {{"capture", tone}, {"loop", "true"}, {"playback", d + "/default.wav"}, {"append", "true"}});
            cfg.Write();
        }
    }

    std::unique_ptr<Process> startPeer(const std::string& nsName, const std::string& dir, const std::string& peer,
                                       bool watchdog)
    {
        std::vector<std::string> prog = {ENGINE_ENDPOINT_PATH, "--state", "--port", PORT, "--playback", "spk",
                                         "--capture", "mic"};
        if (watchdog)
            prog.push_back("--watchdog");
        prog.push_back(peer);
        return StartEndpointIn(nsName, dir, prog);
    }

    static bool stopPeer(Process& p) { return StopEndpoint(p); }

    void TearDown() override
    {
        if (HasFailure())
            Shell("cp -r " + root.path() + " /tmp/ic-two-endpoints-failed-" + std::to_string(getpid()));
    }

    TempDir root{"two-endpoints"};
    std::unique_ptr<NetnsPair> ns;
    std::string dirA, dirB;
};

} // namespace

TEST_F(TwoEndpoints, HearEachOtherAndRecoverFromALostStream)
{
    auto a = startPeer(ns->a, dirA, ns->addrB, false);
    auto b = startPeer(ns->b, dirB, ns->addrA, true);
    ASSERT_TRUE(WaitUntil([&] { return num(readState(dirA), "status") == 3 && num(readState(dirB), "status") == 3; },
                          8000ms))
        << ReadFile(dirA + "/output.txt") << ReadFile(dirB + "/output.txt");
    std::this_thread::sleep_for(2000ms);

    auto firstB = readState(dirB);
    EXPECT_EQ(firstB["capture"], "mic");
    EXPECT_GT(num(firstB, "heartbeats"), 50u);
    EXPECT_GT(num(firstB, "recv"), 33u * 50);
    EXPECT_EQ(num(firstB, "recv") % 33, 0u);

    // A stops sending for good.
    ASSERT_TRUE(stopPeer(*a));
    const std::string lost = "--Connection is probably lost...restarting";
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dirB + "/TARVOVoIP.log").find(lost) != std::string::npos; }, 5000ms));
    ASSERT_TRUE(WaitUntil([&] { return num(readState(dirB), "status") == 2; }, 5000ms));
    std::vector<std::string> after = statusesAfter(ReadFile(dirB + "/TARVOVoIP.log"), lost);
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4),
              (std::vector<std::string>{"closing", "stopped", "init", "ready"}));

    auto restarted = readState(dirB);
    EXPECT_EQ(restarted["capture"], "mic");
    EXPECT_EQ(num(restarted, "recv"), 0u);
    EXPECT_GE(num(restarted, "totalRecv"), num(firstB, "totalRecv"));
    EXPECT_GT(num(restarted, "totalSend"), num(firstB, "totalSend"));
    // The restarted call keeps its heartbeats: the capture thread's about
    // 50 a second (the playback thread waits for the peer, silent).
    unsigned long long hb = num(restarted, "heartbeats");
    std::this_thread::sleep_for(1000ms);
    EXPECT_GT(num(readState(dirB), "heartbeats"), hb + 25);

    // The stream resumes: B is established again and counting.
    a = startPeer(ns->a, dirA, ns->addrB, false);
    ASSERT_TRUE(WaitUntil([&] { return num(readState(dirB), "status") == 3; }, 8000ms));
    std::this_thread::sleep_for(3000ms);
    auto again = readState(dirB);
    EXPECT_GT(num(again, "recv"), 33u * 50);
    EXPECT_GT(num(again, "totalRecv"), num(restarted, "totalRecv") + 33u * 50);
    EXPECT_GT(num(again, "heartbeats"), hb + 100);

    ASSERT_TRUE(stopPeer(*a));
    ASSERT_TRUE(stopPeer(*b));

    // Each heard the other: B heard A's 500 Hz before and after its restart,
    // on its own speaker, A heard B's 1200 Hz.
    EXPECT_TRUE(hears(dirB + "/first.wav", 500, 1200));
    EXPECT_FALSE(FileExists(dirB + "/default.wav"));
    EXPECT_TRUE(hears(dirA + "/first.wav", 1200, 500));
}

// The sender's frames leave one per capture period, as a card's period
// interrupt paces them: of the gaps between datagrams at the receiver most
// are one 21.25 ms period, and about one in 17 is near zero (a whole block
// left over from 16 periods). Frames that leave in pairs (a near-zero gap,
// then two periods) add a period of jitter at the receiver.
TEST_F(TwoEndpoints, SenderFramesLeaveOnePeriodApart)
{
    auto a = startPeer(ns->a, dirA, ns->addrB, false);
    std::vector<double> t = arrivalsIn(ns->b, 260);
    const bool stopped = stopPeer(*a);
    ASSERT_GE(t.size(), 260u) << ReadFile(dirA + "/output.txt");
    EXPECT_TRUE(stopped);
    int pairs = 0, onePeriod = 0;
    for (size_t i = 60; i < t.size(); ++i) {  // the call's first second left out
        double gap = t[i] - t[i - 1];
        pairs += gap < 3;
        onePeriod += gap >= 12 && gap < 32;
    }
    std::printf("gaps at the receiver: %d near zero, %d of one period, of %zu\n", pairs, onePeriod, t.size() - 60);
    // Of 200 gaps: about 12 near zero and 187 of one period when paced per
    // period; half and half when frames leave in pairs. Wide bounds for a
    // loaded machine, where a late sender shortens one gap and lengthens the next.
    EXPECT_LE(pairs, 45) << onePeriod << " gaps of one period";
    EXPECT_GE(onePeriod, 120) << pairs << " near-zero gaps";
}
