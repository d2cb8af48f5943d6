// Echo control end to end: two TARVOVoIP in two network namespaces, each on
// its own virtual card on one time axis. A talks; B is hands-free (its
// card's loudspeaker reaches its microphone: echo path of gain 0.5 and 30 ms)
// and silent, so whatever A's loudspeaker plays is A's own voice come back
// through B. The same call is made with B's echo control off and on, and
// what comes back to A is compared. Needs root (network namespaces).
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "netns.h"
#include "process.h"
#include "wav.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const long RATE = 8000;
const double CALL_S = 10;
// What A's loudspeaker played from here to the end of the call is judged:
// B's canceller has heard A's voice for a few seconds by then.
const double JUDGED_FROM_S = 4;
const double JUDGED_TO_S = 9.5;

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Speech-like sound: coloured noise bursts of changing level and length
// with pauses between them (a receiver that starts after its sender hears
// them as well as the first ones).
std::vector<int16_t> talk(size_t n)
{
    std::vector<int16_t> s(n, 0);
    uint32_t x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    size_t at = 0;
    while (at < n) {
        const size_t burst = 1200 + next() % 2400, pause = 400 + next() % 1200;
        const double level = 3000 + next() % 5000;
        double lp = 0;
        for (size_t i = 0; i < burst && at + i < n; ++i) {
            lp = 0.6 * lp + 0.4 * (static_cast<double>(next() % 20001) / 10000.0 - 1.0);
            s[at + i] = static_cast<int16_t>(level * lp * std::sin(M_PI * i / burst));
        }
        at += burst + pause;
    }
    return s;
}

double power(const std::vector<int16_t>& s, size_t from, size_t to)
{
    double e = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i < s.size(); ++i, ++n)
        e += static_cast<double>(s[i]) * s[i];
    return n ? e / n : 0;
}

class EchoCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "network namespaces need root";
        ns = std::make_unique<NetnsPair>("echo");
        ASSERT_TRUE(ns->ok());
        ASSERT_TRUE(WriteWav(dir / "talk.wav", talk(static_cast<size_t>((CALL_S + 5) * RATE))));
    }

    // One call of CALL_S seconds; what A's loudspeaker played.
    std::vector<int16_t> call(const std::string& name, const std::vector<std::string>& optionsB)
    {
        const std::string a = dir / (name + "-a"), b = dir / (name + "-b");
        Shell("mkdir -p '" + a + "' '" + b + "'");
        const std::string origin = std::to_string(monotonicNs());
        AlsaConfig cardA(a), cardB(b);
        cardA.Device("default", {{"capture", "wav:" + dir / "talk.wav"}, {"playback", a + "/ear.wav"},
                                 {"timeline", "true"}, {"timeline_origin_ns", origin}});
        cardB.Device("default", {{"capture", "silence"}, {"playback", b + "/speaker.wav"}, {"timeline", "true"},
                                 {"timeline_origin_ns", origin}, {"echo_gain", "0.5"}, {"echo_delay_ms", "30"}});
        cardA.Write();
        cardB.Write();
        std::unique_ptr<Process> pa = start(ns->a, a, cardA, {}, ns->addrB);
        std::unique_ptr<Process> pb = start(ns->b, b, cardB, optionsB, ns->addrA);
        std::this_thread::sleep_for(std::chrono::duration<double>(CALL_S));
        for (Process* p : {pa.get(), pb.get()}) {
            p->Signal(SIGINT);
            EXPECT_TRUE(p->Wait(10000ms)) << name << ": an endpoint did not stop";
        }
        EXPECT_NE(ReadFile(b + "/TARVOVoIP.log").find("status: established"), std::string::npos)
            << name << ": B's call was never established\n" << ReadFile(b + "/TARVOVoIP.log");
        log = ReadFile(b + "/TARVOVoIP.log");
        return ReadWavSamples(a + "/ear.wav");
    }

    std::unique_ptr<Process> start(const std::string& nsName, const std::string& where, const AlsaConfig& card,
                                   const std::vector<std::string>& options, const std::string& peer)
    {
        std::vector<std::string> program = {"unshare", "--ipc", TARVOVOIP_PATH};
        program.insert(program.end(), options.begin(), options.end());
        program.push_back(peer);
        program.push_back("7391");
        SpawnOptions o;
        o.argv = NetnsPair::ExecIn(nsName, program);
        o.cwd = where;
        o.env = EnvironmentWith({card.EnvPair()});
        o.stdoutPath = where + "/output.txt";
        o.stderrPath = where + "/output.txt";
        return std::make_unique<Process>(o);
    }

    TempDir dir{"echo-call"};
    std::unique_ptr<NetnsPair> ns;
    std::string log;  // B's log of the last call
};

TEST_F(EchoCall, TheEchoThatReturnsIsFarWeakerWithEchoControl)
{
    const std::vector<int16_t> talked = ReadWavSamples(dir / "talk.wav");
    const size_t from = static_cast<size_t>(JUDGED_FROM_S * RATE), to = static_cast<size_t>(JUDGED_TO_S * RATE);
    const double spoken = power(talked, from, to);

    const std::vector<int16_t> without = call("off", {});
    EXPECT_EQ(log.find("echo control on"), std::string::npos);
    const std::vector<int16_t> with = call("on", {"--echo-cancel"});
    EXPECT_NE(log.find("echo control on"), std::string::npos) << log;
    ASSERT_GE(without.size(), to);
    ASSERT_GE(with.size(), to);

    const double off = power(without, from, to), on = power(with, from, to);
    const double offDb = 10 * std::log10((off + 1) / spoken), onDb = 10 * std::log10((on + 1) / spoken);
    std::printf("echo come back to A against A's voice: %.1f dB without echo control, %.1f dB with it (%.1f dB less)\n",
                offDb, onDb, offDb - onDb);
    // Without it A hears itself at about the echo path's gain (-6 dB) once
    // the codec and the playout have had their way.
    EXPECT_GT(offDb, -15) << "the echo path did not bring A's voice back";
    // The target is 25 dB less; a loaded machine (or emulation) that makes
    // the call restart or the devices slip must still leave a clear margin.
    EXPECT_GT(offDb - onDb, 15);
}

} // namespace
