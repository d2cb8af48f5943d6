// Two engines in a call through a hostile network: each in its own network
// namespace and on its own virtual card, with the fault-injecting relay
// (udp_relay) in a namespace between them. Every case starts clean, turns a
// fault on for a while and off again, and then demands what a call must
// survive: no crash, an orderly stop on SIGINT, resident memory that does not
// grow, byte counters that match what the relay delivered, no restart while
// the stream is clean, and the call established with the peer's sound on the
// speaker once the network is clean again. The figures of every case (restarts,
// memory, counters, recovery) are printed and recorded as test properties.
// Needs root (network namespaces).
#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "emulator.h"
#include "netns.h"
#include "process.h"
#include "wav.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char* const PORT = "10001";
const char* const LOST = "--Connection is probably lost...restarting";
const int ESTABLISHED = 3;
const unsigned long long FRAME = 33;
const long MAX_RSS_GROWTH_KB = 1024;
#ifdef ENDPOINTS_SANITIZED
// A sanitizer's own bookkeeping (quarantine, shadow memory) grows the
// resident size; its leak check when the endpoint ends stands in for the bound.
const bool RSS_BOUNDED = false;
#else
// Under emulation the resident size is the emulator's, whose cache of
// translated code grows with every new path the program takes.
const bool RSS_BOUNDED = !UnderEmulation();
#endif
const Millis STOP_DEADLINE = 5000ms;
const Millis QUIET_AFTER_RECOVERY = 2000ms; // clean stream, no restart, before the call counts as recovered
// The shortest time from one restart to the next: the new call must first
// queue its prefill (6 blocks, at least 100 ms of the peer's stream at 50
// frames a second) and then play it down below one period (about 85 ms more).
const Millis SHORTEST_RESTART_CYCLE = 180ms;

using Values = std::map<std::string, unsigned long long>;

// "key value" lines (the engine peer's state file, the relay's counters);
// values that are not numbers read as 0.
Values readValues(const std::string& path)
{
    Values v;
    std::istringstream in(ReadFile(path));
    std::string key, value;
    while (in >> key && in >> value)
        v[key] = std::strtoull(value.c_str(), nullptr, 10);
    return v;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

long vmRssKb(pid_t pid)
{
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Power of one frequency in samples [from, from + n) (Goertzel).
double power(const std::vector<int16_t>& s, size_t from, size_t n, double freq)
{
    const double c = 2 * std::cos(2 * M_PI * freq / 8000.0);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + n; ++i) {
        const double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (double(n) * n);
}

// Mean power of one frequency over the last `seconds` of a recording, in
// 50 ms windows: the playout control stretches and shrinks blocks, so the
// beeps do not keep their phase over longer stretches.
double recentPower(const std::vector<int16_t>& s, double seconds, double freq)
{
    const size_t window = 400, windows = static_cast<size_t>(seconds * 8000) / window;
    if (s.size() < windows * window)
        return 0;
    double sum = 0;
    for (size_t w = 0; w < windows; ++w)
        sum += power(s, s.size() - (w + 1) * window, window, freq);
    return sum / windows;
}

// One engine process (engine_endpoint) in its namespace, on its card.
struct Endpoint {
    std::string name, ns, dir, peer;
    double freq = 0;  // what its microphone beeps
    std::unique_ptr<Process> proc;

    void Prepare()
    {
        Shell("mkdir -p " + dir);
        // 150 ms beeps, 100 ms pauses: a GSM decoder that joins a steady
        // tone late never rebuilds its long-term history.
        std::vector<int16_t> beeps(2000);
        for (size_t i = 0; i < 1200; ++i)
            beeps[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * freq * i / 8000.0));
        ASSERT_TRUE(WriteWav(dir + "/beeps.wav", beeps));
        // Restarts reopen "default": one device, one recording appended to.
        AlsaConfig cfg(dir);
        cfg.Device("default", {{"capture", "wav:" + dir + "/beeps.wav"},
                               {"loop", "true"},
                               {"playback", dir + "/speaker.wav"},
                               {"append", "true"}});
        cfg.Write();
    }

    void Start()
    {
        SpawnOptions o;
        o.argv = NetnsPair::ExecIn(ns, {ENGINE_ENDPOINT_PATH, "--state", "--port", PORT, peer});
        o.cwd = dir;
        o.env = EnvironmentWith({{"ALSA_CONFIG_PATH", dir + "/asound.conf"}});
        o.stdoutPath = dir + "/output.txt";
        o.stderrPath = dir + "/output.txt";
        proc = std::make_unique<Process>(o);
    }

    Values State() const { return readValues(dir + "/state.txt"); }
    unsigned long long Status() const { return State()["status"]; }
    size_t Restarts() const { return occurrences(ReadFile(dir + "/TARVOVoIP.log"), LOST); }
    long RssKb() const { return vmRssKb(proc->pid()); }
    // Everything played so far. The card rewrites the WAV header only about
    // once a second, so the samples are taken up to the end of the file.
    std::vector<int16_t> Speaker() const
    {
        const std::string bytes = ReadFile(dir + "/speaker.wav");
        const size_t header = 44;  // the card's canonical header
        std::vector<int16_t> s(bytes.size() > header ? (bytes.size() - header) / 2 : 0);
        std::memcpy(s.data(), bytes.data() + header, s.size() * 2);
        return s;
    }

    // SIGINT and the time it took to end with status 0; -1 when it did not.
    double Stop()
    {
        const double t = NowMs();
        proc->Signal(SIGINT);
        std::optional<int> st = proc->Wait(STOP_DEADLINE);
        return st && ExitCode(*st) == 0 ? NowMs() - t : -1;
    }
};

// What happens beside the relay's faults: datagrams into B, or B's link
// taken down for the fault's time (its address and routes gone, so a
// restart cannot connect its socket until the link is back).
enum class Injection { None, StrangerFlood, AllLengthsFromPeer, LinkDownAtB };

// Restarts an endpoint may make while a fault lasts.
enum class Restarts {
    Never,          // the stream is all there, if late, doubled or with extra datagrams
    ByDesign,       // the fault can leave the stream missing long enough (frames lost or late):
                    // at most one restart per SHORTEST_RESTART_CYCLE
    AtMostOncePerOutage,  // each outage may cost one restart, never more
    AtMost,         // random loss: runs of lost frames long enough to count as a lost
                    // link are rare; at most the row's `atMost` restarts
};

struct Hostility {
    const char* name;
    std::vector<std::string> faults;  // the relay's fault options
    Injection injection;
    Millis faultTime;
    Restarts restarts;  // what the engine may do while the fault lasts
    size_t atMost = 0;  // with Restarts::AtMost
    // Frames the relay may deliver to B while B has no call to hear them
    // (a restart being retried after the fault).
    unsigned long long unheardAtB = 0;
};

std::ostream& operator<<(std::ostream& o, const Hostility& h)
{
    return o << h.name;
}

class HostileNetwork : public ::testing::TestWithParam<Hostility> {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "network namespaces need root";
        net = std::make_unique<NetnsRelayChain>("hn");
        ASSERT_TRUE(net->ok());
        a = {"A", net->a, root / "a", net->relayA, 500.0, nullptr};
        b = {"B", net->b, root / "b", net->relayB, 1200.0, nullptr};
        for (Endpoint* e : {&a, &b}) {
            e->Prepare();
            ASSERT_FALSE(HasFatalFailure());
        }
    }

    void TearDown() override
    {
        if (HasFailure())
            Shell("cp -r " + root.path() + " /tmp/ic-hostile-network-failed-" + GetParam().name + "-" +
                  std::to_string(getpid()));
    }

    void StartRelay(const std::vector<std::string>& faults)
    {
        std::vector<std::string> prog = {UDP_RELAY_PATH, "relay", "--a", net->relayA, net->addrA,
                                         "--b", net->relayB, net->addrB, "--port", PORT,
                                         "--seed", "9", "--faults", "off", "--counters", relayCounters,
                                         "--max-seconds", "150"};
        prog.insert(prog.end(), faults.begin(), faults.end());
        SpawnOptions o;
        o.argv = NetnsPair::ExecIn(net->relay, prog);
        o.stdoutPath = root / "relay.txt";
        o.stderrPath = root / "relay.txt";
        relay = std::make_unique<Process>(o);
        ASSERT_TRUE(WaitUntil([&] { return FileExists(relayCounters); }, 5000ms)) << ReadFile(root / "relay.txt");
    }

    // Switches the relay's faults and waits until it says they are so.
    void Faults(bool on)
    {
        relay->Signal(SIGUSR2);
        ASSERT_TRUE(WaitUntil([&] { return readValues(relayCounters)["faults"] == (on ? 1u : 0u); }, 2000ms));
    }

    // Datagrams into B from the relay's namespace for `time`, counted in `counters`.
    std::unique_ptr<Process> StartInjection(Injection what, Millis time, const std::string& counters)
    {
        if (what == Injection::None)
            return nullptr;
        const std::string seconds = std::to_string(time.count() / 1000.0);
        if (what == Injection::LinkDownAtB) {
            const std::string link = "ip -n " + net->b + " link set dev \"$dev\" ";
            SpawnOptions o;
            o.argv = {"sh", "-c",
                      "dev=$(ip -n " + net->b + " -o link show | sed -n 's/^[0-9]*: \\(eb[^@:]*\\).*/\\1/p') && " +
                          link + "down && sleep " + seconds + " && " + link + "up && echo sent 0 > " + counters};
            o.stdoutPath = root / "flood.txt";
            o.stderrPath = root / "flood.txt";
            return std::make_unique<Process>(o);
        }
        std::vector<std::string> prog = {UDP_RELAY_PATH, "flood", "--to", net->addrB, "--port", PORT,
                                         "--seconds", seconds, "--counters", counters};
        if (what == Injection::StrangerFlood) {
            // As fast as it can, frames that would decode, from an address B does not call.
            prog.insert(prog.end(), {"--from", net->stranger, "--count", "200000000"});
        } else {
            // Every length from 0 to 1500 in turn, 1000 a second, from the address B calls.
            prog.insert(prog.end(), {"--from", net->relayB, "--lengths", "0-1500", "--pps", "1000", "--count",
                                     std::to_string(time.count())});
        }
        SpawnOptions o;
        o.argv = NetnsPair::ExecIn(net->relay, prog);
        o.stdoutPath = root / "flood.txt";
        o.stderrPath = root / "flood.txt";
        return std::make_unique<Process>(o);
    }

    TempDir root{"hostile-network"};
    std::unique_ptr<NetnsRelayChain> net;
    Endpoint a, b;
    std::unique_ptr<Process> relay;
    const std::string relayCounters = root / "relay.counters";
    const std::string injected[2] = {root / "injected1.counters", root / "injected2.counters"};
};

} // namespace

TEST_P(HostileNetwork, CallSurvives)
{
    const Hostility& h = GetParam();
    StartRelay(h.faults);
    ASSERT_FALSE(HasFatalFailure());
    a.Start();
    b.Start();
    ASSERT_TRUE(WaitUntil([&] { return a.Status() == ESTABLISHED && b.Status() == ESTABLISHED; }, 10000ms))
        << ReadFile(a.dir + "/output.txt") << ReadFile(b.dir + "/output.txt");
    ASSERT_EQ(CommandName(a.proc->pid()), "engine_endpoint");

    // The stream really gone: with the relay stopped, both endpoints restart
    // their playing calls, and come back when it goes on. The memory a first
    // restart takes once (and under emulation the translated code of the
    // restart path) is then in the baseline below.
    std::this_thread::sleep_for(1000ms);
    relay->Signal(SIGSTOP);
    const bool restartedWhenGone = WaitUntil([&] { return a.Restarts() >= 1 && b.Restarts() >= 1; }, 5000ms);
    relay->Signal(SIGCONT);
    ASSERT_TRUE(restartedWhenGone);
    ASSERT_TRUE(WaitUntil([&] { return a.Status() == ESTABLISHED && b.Status() == ESTABLISHED; }, 10000ms));
    std::this_thread::sleep_for(1000ms);  // playing, with the allocations of a running call made
    const size_t restarts0[2] = {a.Restarts(), b.Restarts()};
    const long rss0[2] = {a.RssKb(), b.RssKb()};
    long rssMax[2] = {rss0[0], rss0[1]};
    auto sampleRss = [&] {
        rssMax[0] = std::max(rssMax[0], a.RssKb());
        rssMax[1] = std::max(rssMax[1], b.RssKb());
    };

    // The fault.
    Faults(true);
    ASSERT_FALSE(HasFatalFailure());
    std::unique_ptr<Process> injection = StartInjection(h.injection, h.faultTime, injected[0]);
    const double faultStart = NowMs();
    while (NowMs() - faultStart < h.faultTime.count()) {
        sampleRss();
        ASSERT_TRUE(a.proc->Running() && b.proc->Running()) << "an endpoint died under " << h.name;
        std::this_thread::sleep_for(250ms);
    }
    if (injection) {
        std::optional<int> st = injection->Wait(10000ms);
        ASSERT_TRUE(st && ExitCode(*st) == 0) << ReadFile(root / "flood.txt");
    }
    Faults(false);
    ASSERT_FALSE(HasFatalFailure());
    const size_t during[2] = {a.Restarts() - restarts0[0], b.Restarts() - restarts0[1]};
    const Values atFaultsOff = readValues(relayCounters);  // written as the faults went off

    // Clean again: recovered once both are established and neither has
    // restarted for a while.
    const double cleanStart = NowMs();
    double lastEvent = cleanStart;
    size_t seen[2] = {a.Restarts(), b.Restarts()};
    const bool recovered = WaitUntil(
        [&] {
            const size_t now[2] = {a.Restarts(), b.Restarts()};
            if (now[0] != seen[0] || now[1] != seen[1] || a.Status() != ESTABLISHED || b.Status() != ESTABLISHED)
                lastEvent = NowMs();
            seen[0] = now[0];
            seen[1] = now[1];
            return NowMs() - lastEvent >= QUIET_AFTER_RECOVERY.count();
        },
        20000ms, 20ms);
    const double recoveryMs = lastEvent - cleanStart;
    const size_t inRecovery[2] = {seen[0] - restarts0[0] - during[0], seen[1] - restarts0[1] - during[1]};
    sampleRss();

    // The last second and a half on each speaker, all of it played since the
    // call recovered, holds the peer's beeps.
    double peerPower[2], ownPower[2];
    for (int i = 0; i < 2; ++i) {
        const Endpoint& e = i == 0 ? a : b;
        const std::vector<int16_t> s = e.Speaker();
        peerPower[i] = recentPower(s, 1.5, (i == 0 ? b : a).freq);
        ownPower[i] = recentPower(s, 1.5, e.freq);
    }

    // The fault once more, and the endpoints stopped in the middle of it;
    // then the relay, which has by then counted all they sent.
    Faults(true);
    ASSERT_FALSE(HasFatalFailure());
    injection = StartInjection(h.injection, 2000ms, injected[1]);
    std::this_thread::sleep_for(1000ms);
    sampleRss();
    const double stopMs[2] = {a.Stop(), b.Stop()};
    if (injection)
        injection->Wait(10000ms);
    relay->Signal(SIGINT);
    std::optional<int> relayStatus = relay->Wait(STOP_DEADLINE);
    const Values r = readValues(relayCounters);
    Values f[2] = {readValues(injected[0]), readValues(injected[1])};
    const Values state[2] = {a.State(), b.State()};
    const size_t restarts[2] = {a.Restarts() - restarts0[0], b.Restarts() - restarts0[1]};

    // The relay's direction towards endpoint i and from it, and the 33-byte
    // datagrams that reached i from its peer's address: the relay's, and for
    // B the injected ones.
    auto towards = [](int i) { return std::string(i == 0 ? "b2a_" : "a2b_"); };
    auto away = [](int i) { return std::string(i == 0 ? "a2b_" : "b2a_"); };
    auto delivered = [&](int i) {
        const bool injectedFrames = i == 1 && h.injection == Injection::AllLengthsFromPeer;
        return r.at(towards(i) + "delivered33") + (injectedFrames ? f[0]["sent33"] + f[1]["sent33"] : 0);
    };

    std::ostringstream figures;
    figures << h.name << ":";
    for (int i = 0; i < 2; ++i)
        figures << " " << (i == 0 ? "A" : "B") << "{restarts " << during[i] << " during the fault, " << inRecovery[i]
                << " after it, " << restarts[i] << " in all; rss " << rss0[i] << " -> max " << rssMax[i]
                << " kB; received " << state[i].at("totalRecv") / FRAME << " of " << delivered(i)
                << " frames delivered; sent " << state[i].at("totalSend") / FRAME << ", relay got "
                << r.at(away(i) + "received") << "; longest gap " << r.at(towards(i) + "max_gap_us") / 1000
                << " ms; peer tone " << static_cast<long>(peerPower[i] / 1000) << "k; stop "
                << static_cast<long>(stopMs[i]) << " ms}";
    figures << " relay{dropped " << r.at("a2b_dropped") + r.at("b2a_dropped") << ", duplicated "
            << r.at("a2b_duplicated") + r.at("b2a_duplicated") << ", reordered "
            << r.at("a2b_reordered") + r.at("b2a_reordered") << ", corrupted "
            << r.at("a2b_corrupted") + r.at("b2a_corrupted") << ", outages "
            << atFaultsOff.at("a2b_outages") + atFaultsOff.at("b2a_outages") << " while the fault lasted}";
    if (h.injection != Injection::None)
        figures << " injected{" << f[0]["sent"] << " datagrams (" << f[0]["sent33"] << " of 33 bytes) in "
                << f[0]["milliseconds"] << " ms}";
    figures << " recovery " << static_cast<long>(recoveryMs) << " ms";
    std::cout << "[ figures  ] " << figures.str() << std::endl;
    RecordProperty("figures", figures.str());

    EXPECT_TRUE(recovered) << "restarts kept coming or the call did not come back";
    if (h.injection == Injection::LinkDownAtB) {
        // B's restart met the link away, and came back by its retries.
        const std::string log = ReadFile(b.dir + "/TARVOVoIP.log");
        EXPECT_NE(log.find("--Restart communicator failed(could not start UDP client)"), std::string::npos) << log;
    }
    EXPECT_TRUE(relayStatus && ExitCode(*relayStatus) == 0);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "endpoint A" : "endpoint B");
        EXPECT_GE(stopMs[i], 0) << "no orderly stop within " << STOP_DEADLINE.count() << " ms";
        if (RSS_BOUNDED) {
            EXPECT_LT(rssMax[i] - rss0[i], MAX_RSS_GROWTH_KB);
        }
        const unsigned long long outages = atFaultsOff.at(towards(i) + "outages");
        switch (h.restarts) {
        case Restarts::Never:
            EXPECT_EQ(during[i], 0u);
            break;
        case Restarts::ByDesign:
            EXPECT_LE(during[i], static_cast<size_t>(h.faultTime / SHORTEST_RESTART_CYCLE));
            break;
        case Restarts::AtMostOncePerOutage:
            EXPECT_LE(during[i], outages);
            break;
        case Restarts::AtMost:
            EXPECT_LE(during[i], h.atMost);
            break;
        }

        // What it sent is what the relay got from it; what it counts as
        // received were 33-byte datagrams from its peer's address, and
        // nothing of them is lost but in its restarts and at the end.
        const unsigned long long sent = state[i].at("totalSend"), recv = state[i].at("totalRecv");
        EXPECT_EQ(sent % FRAME, 0u);
        if (h.injection == Injection::LinkDownAtB && i == 1) {
            // Taking B's link down drops what its device still had queued:
            // sent, and never at the relay.
            EXPECT_LE(FRAME * r.at(away(i) + "received"), sent);
            EXPECT_LE(sent, FRAME * (r.at(away(i) + "received") + 10));
        } else {
            EXPECT_EQ(sent, FRAME * r.at(away(i) + "received"));
        }
        EXPECT_EQ(recv % FRAME, 0u);
        EXPECT_LE(recv, FRAME * delivered(i));
        EXPECT_GE(recv + FRAME * (25 + 10 * restarts[i] + (i == 1 ? h.unheardAtB : 0)), FRAME * delivered(i));

        EXPECT_GT(peerPower[i], 1e5) << "the peer is not heard after the recovery";
        EXPECT_GT(peerPower[i], 100 * ownPower[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileNetwork,
    ::testing::Values(
        // name, relay faults, injection into B, how long, restarts allowed
        Hostility{"Loss20", {"--drop", "20"}, Injection::None, 5000ms, Restarts::ByDesign},
        Hostility{"Jitter60", {"--jitter", "0", "60"}, Injection::None, 5000ms, Restarts::ByDesign},
        Hostility{"DuplicatesAndReordering", {"--dup", "20", "--reorder", "20", "--reorder-ms", "50"},
                  Injection::None, 5000ms, Restarts::Never},
        Hostility{"Corruption", {"--corrupt", "20"}, Injection::None, 5000ms, Restarts::ByDesign},
        // One frame missing once a second: a 40 ms pause between two
        // datagrams, which concealment covers.
        Hostility{"Outages20ms", {"--outage", "1", "50"}, Injection::None, 5000ms, Restarts::Never},
        // Six frames missing once a second: 140 ms without a datagram. The
        // first outage of a clean call is a lost link; after it the engine
        // waits three times the longest gap it saw before it calls the link
        // lost, so the later ones are concealed (each may still cost one).
        Hostility{"Outages120ms", {"--outage", "6", "50"}, Injection::None, 5000ms,
                  Restarts::AtMostOncePerOutage},
        // A link that loses datagrams at random: concealment covers what is
        // lost, and only a run of lost frames longer than about four periods
        // (85 ms) counts as a lost link. Four or more lost in a row come
        // about once an hour of stream at 5 %, and once or twice a minute at
        // 15 %: 20 s there allow two, for a loaded machine. Three lost in a
        // row (80 ms between arrivals, a few times a minute at 5 %) leave
        // only 5 ms to the threshold, which a receive thread woken late on a
        // loaded machine can use up: one restart is allowed for that (the
        // old level rule restarted six or seven times here; the benchmark's
        // calls show none).
        Hostility{"RandomLoss5", {"--drop", "5"}, Injection::None, 20000ms, Restarts::AtMost, 1},
        Hostility{"RandomLoss15", {"--drop", "15"}, Injection::None, 20000ms, Restarts::AtMost, 2},
        // 200 ms without a datagram every 5 s: the first is a lost link, the
        // later ones may be.
        Hostility{"Outages200ms", {"--outage", "10", "250"}, Injection::None, 15000ms,
                  Restarts::AtMostOncePerOutage},
        // 40 +- 30 ms of delay on every datagram: never more than about 80 ms
        // between two arrivals, so no lost link; as with 5 % loss, a loaded
        // machine's late wake-up on top of the longest gap may cost one.
        Hostility{"Jitter40pm30", {"--jitter", "10", "70"}, Injection::None, 20000ms, Restarts::AtMost, 1},
        Hostility{"AllLengthsFromPeer", {}, Injection::AllLengthsFromPeer, 5000ms, Restarts::Never},
        // The kernel drops the stranger's datagrams at the engine's socket.
        Hostility{"StrangerFlood", {}, Injection::StrangerFlood, 30000ms, Restarts::Never},
        // B's link away for 2 s (the relay passes nothing meanwhile): each
        // end restarts once; B's restart cannot connect its socket and is
        // tried again until the link is back, with no one's help. Until its
        // next attempt (at most 2 s after the link is back, then 2 s more
        // for the stop in the middle of the fault once more) the relay
        // delivers to a B without a call.
        Hostility{"LinkAwayAtB2s", {"--drop", "100"}, Injection::LinkDownAtB, 2000ms, Restarts::AtMost, 1, 250}),
    [](const ::testing::TestParamInfo<Hostility>& p) { return std::string(p.param.name); });
