// A self-call on a card whose speaker reaches its microphone (the card's
// echo path): what the engine plays comes back through its own microphone,
// is sent again and is heard once more, one trip and the echo's delay later,
// weaker by the echo's gain. Without the echo path the speaker stays silent
// between the bursts the microphone speaks.
#include <gtest/gtest.h>

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "ccommunicator.h"
#include "process.h"
#include "recording_logger.h"
#include "udp_port.h"
#include "wav.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr long kRate = 8000;
constexpr long kCycle = 3 * kRate;        // the microphone's source repeats every 3 s
constexpr long kBurst = 150 * kRate / 1000;  // and speaks for its first 150 ms
constexpr long kEchoDelay = 30 * kRate / 1000;
constexpr long kWindow = 80;              // 10 ms

// One cycle of the source: a chirp burst with a little noise, then silence.
std::vector<int16_t> burstCycle()
{
    std::vector<int16_t> s(kCycle, 0);
    uint32_t noise = 777;
    double phase = 0;
    for (long i = 0; i < kBurst; ++i) {
        phase += 2 * M_PI * (300.0 + 2000.0 * i / kBurst) / kRate;
        noise = noise * 1103515245u + 12345u;
        s[i] = static_cast<int16_t>(8000 * std::sin(phase) + static_cast<int>((noise >> 16) % 1001) - 500);
    }
    return s;
}

double energy(const std::vector<int16_t>& s, long from, long to)
{
    double e = 0;
    for (long i = std::max(0L, from); i < std::min<long>(to, s.size()); ++i)
        e += double(s[i]) * s[i];
    return e;
}

// First window at or after `from` whose mean power exceeds `power`; -1 if none.
long onset(const std::vector<int16_t>& s, long from, long to, double power)
{
    for (long at = from; at + kWindow <= std::min<long>(to, s.size()); at += kWindow / 4)
        if (energy(s, at, at + kWindow) / kWindow > power)
            return at;
    return -1;
}

long long monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct EchoCall {
    const char* gain;
    bool comesBack;
};

void PrintTo(const EchoCall& c, std::ostream* os)
{
    *os << "echo_gain " << c.gain;
}

class CardEchoCall : public ::testing::TestWithParam<EchoCall> {};

TEST_P(CardEchoCall, WhatThePeerPlaysComesBackWeakerByTheGain)
{
    TempDir dir("card-echo-call");
    const std::string source = dir / "mouth.wav", recording = dir / "ear.wav";
    ASSERT_TRUE(WriteWav(source, burstCycle()));
    const long long origin = monotonicNs();
    AlsaConfig cfg(dir.path());
    cfg.Device("default", {{"capture", "wav:" + source}, {"loop", "true"}, {"playback", recording},
                           {"timeline", "true"}, {"timeline_origin_ns", std::to_string(origin)},
                           {"echo_gain", GetParam().gain}, {"echo_delay_ms", "30"}});
    cfg.Use();
    RecordingLogger log;
    CCommunicator comm;
    comm.Start("127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &log, "default", "default", false);
    ASSERT_TRUE(WaitUntil([&] { return comm.GetStatus() == STATUS_ESTABLISHED; }, 5000ms));
    // The second cycle is judged: the call is settled by then.
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(origin)) +
                                  6200ms);
    comm.Stop();

    // On the card's time axis sample k of the recording played when the
    // source was at sample k.
    const std::vector<int16_t> rec = ReadWavSamples(recording);
    ASSERT_GE(static_cast<long>(rec.size()), 2 * kCycle);
    const long heard = onset(rec, kCycle, 2 * kCycle, 1e6);
    ASSERT_GE(heard, kCycle) << "the burst of the second cycle never played";
    const long trip = heard - kCycle;  // mouth to ear
    EXPECT_LT(trip, kRate) << "one trip of the call";
    const double burst = energy(rec, heard, heard + kBurst) / kBurst;
    // After the burst, the rest of the cycle: only what came back.
    const long after = heard + kBurst + 400;
    const double rest = energy(rec, after, 2 * kCycle) / kBurst;
    std::printf("trip %.1f ms, burst power %.0f, power come back %.0f (%.3f of the burst)\n",
                trip * 1000.0 / kRate, burst, rest, rest / burst);
    if (!GetParam().comesBack) {
        EXPECT_LT(rest, burst * 0.01) << "the speaker is heard without an echo path";
        return;
    }
    // Gain 0.5 a trip: 1/4 of the burst's energy, then 1/16, ... (the codec
    // and the playout's adjustments blur that a little).
    EXPECT_GT(rest, burst * 0.1);
    EXPECT_LT(rest, burst * 0.6);
    // The first return is one more trip and the echo's delay after the burst.
    const long back = onset(rec, after, 2 * kCycle, burst * 0.05);
    ASSERT_GT(back, 0);
    std::printf("came back %.1f ms after the burst was heard\n", (back - heard) * 1000.0 / kRate);
    EXPECT_GT(back - heard, trip + kEchoDelay - 400) << "came back too early";
    EXPECT_LT(back - heard, trip + kEchoDelay + 400) << "came back too late";
}

INSTANTIATE_TEST_SUITE_P(Gains, CardEchoCall,
                         ::testing::Values(EchoCall{"0", false}, EchoCall{"0.5", true}),
                         [](const ::testing::TestParamInfo<EchoCall>& i) {
                             return i.param.comesBack ? std::string("EchoPath") : std::string("NoEchoPath");
                         });

} // namespace
