// Secure calls between two engine processes, each in its own network
// namespace and on its own virtual card, watched on the wire by a raw socket
// in the receiver's namespace: what a keyed call sends, that a wrong key
// plays nothing, that a recorded call replayed to a fresh receiver plays
// nothing, and that forged datagrams from the peer's own address leave the
// call going. Needs root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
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

const int PORT = 10001;  // each endpoint has a network stack of its own
using Payload = std::vector<unsigned char>;

unsigned long long stateNum(const std::string& dir, const std::string& k)
{
    return StateNumber(ReadEndpointState(dir), k);
}

// Runs f on a thread that has entered network namespace ns.
template <typename F>
void inNamespace(const std::string& ns, F f)
{
    std::thread([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
            return;
        close(nsfd);
        f();
    }).join();
}

// The UDP payloads that arrive at port 10001 in namespace ns during `ms`,
// as a raw socket there sees them.
std::vector<Payload> wireInto(const std::string& ns, int ms)
{
    std::vector<Payload> seen;
    inNamespace(ns, [&] {
        int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
        if (s < 0)
            return;
        const double end = NowMs() + ms;
        unsigned char packet[2048];
        while (NowMs() < end) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = recv(s, packet, sizeof packet, 0);
            if (n < static_cast<ssize_t>(sizeof(iphdr)))
                continue;
            const auto* ip = reinterpret_cast<const iphdr*>(packet);
            const size_t ihl = ip->ihl * 4u;
            if (static_cast<size_t>(n) < ihl + sizeof(udphdr))
                continue;
            const auto* udp = reinterpret_cast<const udphdr*>(packet + ihl);
            if (ntohs(udp->dest) != PORT)
                continue;
            seen.emplace_back(packet + ihl + sizeof(udphdr), packet + n);
        }
        close(s);
    });
    return seen;
}

// Sends each payload from namespace ns (any port) to addr:10001, one every
// 20 ms as a sender would.
void sendFrom(const std::string& ns, const std::string& addr, const std::vector<Payload>& payloads)
{
    inNamespace(ns, [&] {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(PORT);
        inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
        for (const Payload& p : payloads) {
            sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(20ms);
        }
        close(s);
    });
}

// Root mean square of a recording's samples (0 for a missing file).
double rms(const std::string& wav)
{
    std::vector<int16_t> s = ReadWavSamples(wav);
    if (s.empty())
        return 0;
    double sum = 0;
    for (int16_t v : s)
        sum += double(v) * v;
    return std::sqrt(sum / s.size());
}

class SecureCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "network namespaces and raw sockets need root";
        ns = std::make_unique<NetnsPair>("sec");
        ASSERT_TRUE(ns->ok());
        dirA = root / "a";
        dirB = root / "b";
        Shell("mkdir -p " + dirA + " " + dirB);
        WriteFile(root / "key1", std::string(64, '1') + "\n", 0600);
        WriteFile(root / "key2", std::string(64, '2') + "\n", 0600);
        // Beeps, not a steady tone: a receiver that joins late must still
        // decode them at full level.
        for (auto [d, freq] : {std::pair{dirA, 500.0}, std::pair{dirB, 1200.0}}) {
            std::vector<int16_t> beeps(2000);
            for (size_t i = 0; i < 1200; ++i)
                beeps[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * freq * i / 8000.0));
            ASSERT_TRUE(WriteWav(d + "/beeps.wav", beeps));
            AlsaConfig cfg(d);
            cfg.Device("default", {{"capture", "wav:" + d + "/beeps.wav"}, {"loop", "true"},
                                   {"playback", d + "/heard.wav"}, {"append", "true"}});
            cfg.Write();
        }
    }

    std::unique_ptr<Process> startPeer(const std::string& nsName, const std::string& dir, const std::string& peer,
                                       const std::string& key)
    {
        std::vector<std::string> prog = {ENGINE_ENDPOINT_PATH, "--state"};
        if (!key.empty()) {
            prog.push_back("--key");
            prog.push_back(root / key);
        }
        prog.push_back(peer);
        return StartEndpointIn(nsName, dir, prog);
    }

    static bool stopPeer(Process& p) { return StopEndpoint(p); }

    bool established(const std::string& dir, Millis within)
    {
        return WaitUntil([&] { return stateNum(dir, "status") == 3; }, within);
    }

    void TearDown() override
    {
        if (HasFailure())
            Shell("cp -r " + root.path() + " /tmp/ic-secure-call-failed-" + std::to_string(getpid()));
    }

    TempDir root{"secure-call"};
    std::unique_ptr<NetnsPair> ns;
    std::string dirA, dirB;
};

} // namespace

TEST_F(SecureCall, KeyedCallsCarrySpeechAndNoDatagramIsAFrame)
{
    struct Case {
        const char* what;
        std::string key;
        std::set<size_t> lengths;  // of every datagram on the wire
    } cases[] = {
        {"plain", "", {33}},
        {"keyed", "key1", {49, 54}},  // hellos and sealed frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((dirA + "/heard.wav").c_str());
        std::remove((dirB + "/heard.wav").c_str());
        auto a = startPeer(ns->a, dirA, ns->addrB, c.key);
        auto b = startPeer(ns->b, dirB, ns->addrA, c.key);
        ASSERT_TRUE(established(dirA, 8000ms) && established(dirB, 8000ms))
            << ReadFile(dirA + "/output.txt") << ReadFile(dirB + "/output.txt");
        const std::vector<Payload> wire = wireInto(ns->b, 1500);
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(stopPeer(*a));
        ASSERT_TRUE(stopPeer(*b));

        ASSERT_GT(wire.size(), 40u);
        std::set<size_t> lengths;
        size_t gsmLooking = 0;
        for (const Payload& p : wire) {
            lengths.insert(p.size());
            gsmLooking += p.size() == 33 && (p[0] >> 4) == 0xd;
        }
        EXPECT_EQ(lengths, c.lengths);
        if (c.key.empty()) {
            EXPECT_EQ(gsmLooking, wire.size());
        } else {
            EXPECT_EQ(gsmLooking, 0u);
            const std::string log = ReadFile(dirB + "/TARVOVoIP.log");
            EXPECT_NE(log.find("secure mode: every datagram sealed"), std::string::npos);
            EXPECT_NE(log.find("secure mode: 0 datagram(s) failed authentication, 0 replayed"), std::string::npos)
                << log;
        }
        // Both heard the other's beeps.
        EXPECT_GT(rms(dirA + "/heard.wav"), 300.0);
        EXPECT_GT(rms(dirB + "/heard.wav"), 300.0);
    }
}

TEST_F(SecureCall, ADifferentKeyPlaysNothingAndSaysWhy)
{
    auto a = startPeer(ns->a, dirA, ns->addrB, "key1");
    auto b = startPeer(ns->b, dirB, ns->addrA, "key2");
    ASSERT_TRUE(WaitUntil([&] { return stateNum(dirA, "status") == 2 && stateNum(dirB, "status") == 2; }, 8000ms));
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(stateNum(dirA, "status"), 2u);
    EXPECT_EQ(stateNum(dirB, "status"), 2u);
    EXPECT_EQ(stateNum(dirB, "recv"), 0u);
    ASSERT_TRUE(stopPeer(*a));
    ASSERT_TRUE(stopPeer(*b));
    for (const std::string& d : {dirA, dirB}) {
        const std::string log = ReadFile(d + "/TARVOVoIP.log");
        EXPECT_NE(log.find("--datagram failed authentication (dropped)"), std::string::npos) << log;
        EXPECT_LT(rms(d + "/heard.wav"), 1.0);
    }
}

TEST_F(SecureCall, ARecordedCallReplayedToAFreshReceiverPlaysNothing)
{
    auto a = startPeer(ns->a, dirA, ns->addrB, "key1");
    auto b = startPeer(ns->b, dirB, ns->addrA, "key1");
    ASSERT_TRUE(established(dirB, 8000ms)) << ReadFile(dirB + "/output.txt");
    // Everything A sends B from the start of its stream: hellos and frames.
    ASSERT_TRUE(stopPeer(*b));
    b = startPeer(ns->b, dirB, ns->addrA, "key1");
    const std::vector<Payload> recorded = wireInto(ns->b, 3000);
    ASSERT_TRUE(established(dirB, 8000ms));
    ASSERT_TRUE(stopPeer(*a));
    ASSERT_TRUE(stopPeer(*b));
    ASSERT_GT(recorded.size(), 60u);
    size_t hellos = 0;
    for (const Payload& p : recorded)
        hellos += p.size() == 49;
    ASSERT_GT(hellos, 0u);

    // A fresh keyed receiver, A gone, the recording sent again from A's address.
    std::remove((dirB + "/heard.wav").c_str());
    b = startPeer(ns->b, dirB, ns->addrA, "key1");
    ASSERT_TRUE(WaitUntil([&] { return stateNum(dirB, "status") == 2; }, 8000ms));
    sendFrom(ns->a, ns->addrB, recorded);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stateNum(dirB, "status"), 2u);
    EXPECT_EQ(stateNum(dirB, "recv"), 0u);
    ASSERT_TRUE(stopPeer(*b));
    EXPECT_LT(rms(dirB + "/heard.wav"), 1.0);
    const std::string log = ReadFile(dirB + "/TARVOVoIP.log");
    const size_t lastStart = log.rfind("secure mode: every datagram sealed");
    ASSERT_NE(lastStart, std::string::npos);
    EXPECT_NE(log.find("before the keys were agreed", lastStart), std::string::npos) << log.substr(lastStart);
}

TEST_F(SecureCall, ForgedDatagramsFromThePeersAddressLeaveTheCallGoing)
{
    auto a = startPeer(ns->a, dirA, ns->addrB, "key1");
    auto b = startPeer(ns->b, dirB, ns->addrA, "key1");
    ASSERT_TRUE(established(dirB, 8000ms)) << ReadFile(dirB + "/output.txt");
    const unsigned long long before = stateNum(dirB, "recv");

    // A flood from A's own address (the kernel's filter lets it in): 20000
    // datagrams a second of every length from the plain frame's to beyond
    // the sealed one's, for 3 s. None is authentic.
    const double cpuBefore = CpuSeconds(b->pid());
    const double t0 = NowMs();
    SpawnOptions o;
    o.argv = NetnsPair::ExecIn(ns->a, {UDP_RELAY_PATH, "flood", "--from", ns->addrA, "--to", ns->addrB, "--lengths",
                                       "33-60", "--pps", "20000", "--count", "60000", "--seconds", "3",
                                       "--counters", root / "flood.counters"});
    o.stdoutPath = o.stderrPath = root / "flood.txt";
    Process flood(o);
    std::optional<int> st = flood.Wait(20000ms);
    ASSERT_TRUE(st && ExitCode(*st) == 0) << ReadFile(root / "flood.txt");
    const double cpu = (CpuSeconds(b->pid()) - cpuBefore) / ((NowMs() - t0) / 1000.0);
    const std::string counters = ReadFile(root / "flood.counters");
    std::printf("receiver CPU during the flood: %.3f of a core; flood: %s\n", cpu, counters.c_str());
    unsigned long sent = 0;
    const size_t at = counters.find("sent");
    ASSERT_NE(at, std::string::npos) << counters;
    std::sscanf(counters.c_str() + at, "sent %lu", &sent);
    EXPECT_GT(sent, 5000u) << counters;
    EXPECT_EQ(stateNum(dirB, "status"), 3u);
    EXPECT_GT(stateNum(dirB, "recv"), before + 54u * 50);  // A's frames kept coming
    ASSERT_TRUE(stopPeer(*a));
    ASSERT_TRUE(stopPeer(*b));
    const std::string log = ReadFile(dirB + "/TARVOVoIP.log");
    EXPECT_NE(log.find("--datagram failed authentication (dropped)"), std::string::npos);
    EXPECT_EQ(log.find("Connection is probably lost"), std::string::npos) << log;
    EXPECT_GT(rms(dirB + "/heard.wav"), 300.0);
}
