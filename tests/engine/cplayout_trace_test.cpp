// The playout policy driven by arrival traces in virtual time: a sender whose
// capture device delivers 170-frame periods (one 20 ms block per 160 frames),
// a network that loses, holds back or delays blocks, and a playback device
// that asks for a chunk every 170 frames of its own clock. Each trace gives
// the verdicts (restarts for a lost link) and the levels it must.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cplayout.h"

namespace {

const unsigned RATE = 8000;
const double PERIOD_S = 170.0 / RATE;
const unsigned BLOCK = 320;
const unsigned CHUNK = 340;

// Deterministic on every platform (std's distributions are not).
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 2862933555777941757ull + 3037000493ull) {}
    double Uniform()  // [0, 1)
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
};

// What the network does to block k, sent at time t: lost, or delayed by
// the returned seconds.
struct Network {
    double lossPct = 0;
    unsigned burstFrames = 0, burstEvery = 0;    // the first burstFrames of every burstEvery lost
    double jitterMin = 0, jitterMax = 0;         // uniform delay, seconds
    double base = 0.002;                         // every datagram's own delay
    std::function<bool(unsigned)> extraLoss = nullptr;     // any other frames lost
    std::function<double(unsigned)> extraDelay = nullptr;  // and held back, seconds
    bool inOrder = false;  // a datagram never overtakes the one before it
};

// Uniform delay between two bounds, each datagram behind the one before.
Network inOrderJitter(double minS, double maxS)
{
    Network n;
    n.jitterMin = minS;
    n.jitterMax = maxS;
    n.inOrder = true;
    return n;
}

// Every datagram held back for `hold` seconds every `every` seconds (sent
// 2.5 s into each), nothing lost: those sent meanwhile come together after it.
Network holds(double hold, double every)
{
    Network n;
    n.inOrder = true;
    n.extraDelay = [hold, every](unsigned k) {
        const double phase = std::fmod(k * 0.020, every);
        return phase >= 2.5 && phase < 2.5 + hold ? 2.5 + hold - phase : 0.0;
    };
    return n;
}

struct Trace {
    const char* name;
    double seconds;
    Network net;
    double senderPpm = 0, receiverPpm = 0;  // device clock errors
    double toneHz = 0;  // the sender's sound: a steady sine, or 0 for a voiced one
    bool low = false;   // the low profile (80-frame periods) instead of the standard one
};

struct Result {
    unsigned sent = 0, lost = 0, restarts = 0;
    uint64_t real = 0, concealed = 0, silent = 0;
    long stretched = 0, shrunk = 0;  // frames over the whole trace
    unsigned minLevel = ~0u, maxLevel = 0;  // after pulls, once the floor is learned
    double meanLevel = 0;
    uint64_t late = 0, dropped = 0;
    std::vector<double> restartGapsMs;  // device time from the last block to each verdict
    std::vector<double> restartLimitsMs;  // the lost-link silence each verdict had
    std::vector<unsigned> levels;       // after every pull, with its time
    std::vector<double> levelTimes;
    std::vector<int16_t> played;
    std::vector<EPlayoutChunk> kinds;   // of every played chunk
    std::vector<int> adjustments;       // frames of every arriving block, in order
    unsigned partialFrames = 0;         // pulls that left part of a frame queued
    unsigned filled = 0;                // blocks that came after concealment put in a gap's place
};

// Block k of the sender: 160 samples of a voiced sound (a 125 Hz pulse
// train through a decaying resonance) or of a steady tone, continuous from
// block to block.
void senderBlock(unsigned k, double toneHz, unsigned char* out)
{
    int16_t s[160];
    for (unsigned i = 0; i < 160; ++i) {
        const double t = (k * 160.0 + i) / RATE;
        if (toneHz > 0) {
            s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * toneHz * t));
            continue;
        }
        const double phase = std::fmod(t * 125.0, 1.0);
        s[i] = static_cast<int16_t>(8000 * std::exp(-phase * 6) * std::sin(2 * M_PI * 700 * phase / 125.0));
    }
    std::memcpy(out, s, sizeof s);
}

Result run(const Trace& tr, bool keepAudio = false)
{
    // Arrival times of the blocks that get through.
    struct Arrival {
        double t;
        unsigned k;
    };
    std::vector<Arrival> arrivals;
    Rng rng(7);
    Result r;
    const unsigned periodFrames = tr.low ? 80 : 170;
    const double period = periodFrames / double(RATE);
    const double senderPeriod = period / (1 + tr.senderPpm * 1e-6);
    unsigned acc = 0, k = 0;
    double lastSent = 0;
    for (double t = senderPeriod; t < tr.seconds; t += senderPeriod) {
        acc += periodFrames;
        for (; acc >= 160; acc -= 160, ++k) {
            ++r.sent;
            const Network& n = tr.net;
            const bool burst = n.burstEvery && k % n.burstEvery < n.burstFrames;
            if (burst || rng.Uniform() * 100 < n.lossPct || (n.extraLoss && n.extraLoss(k))) {
                ++r.lost;
                continue;
            }
            const double delay = n.base + n.jitterMin + (n.jitterMax - n.jitterMin) * rng.Uniform() +
                                 (n.extraDelay ? n.extraDelay(k) : 0);
            double at = t + delay;
            if (n.inOrder && at < lastSent)
                at = lastSent;
            lastSent = at;
            arrivals.push_back({at, k});
        }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.t < b.t; });

    CBufferMutex fifo;
    CPlayout p(fifo);
    const SPlayoutSizes sizes =
        CPlayout::ComputeSizes(tr.low ? PROFILE_LOW : PROFILE_STANDARD, periodFrames, 2, periodFrames, 2);
    p.Begin(sizes);
    const unsigned chunkBytes = sizes.chunk;
    const double pullPeriod = chunkBytes / 2.0 / RATE / (1 + tr.receiverPpm * 1e-6);
    double nextPull = -1;  // none before the prefill
    double lastArrival = 0;
    unsigned pullsThisCall = 0;
    double levelSum = 0;
    unsigned levelCount = 0;
    unsigned char pcm[BLOCK], chunk[CHUNK];
    size_t a = 0;
    for (;;) {
        const double ta = a < arrivals.size() ? arrivals[a].t : 1e9;
        const double tp = nextPull >= 0 ? nextPull : 1e9;
        if (std::min(ta, tp) >= tr.seconds)
            break;
        if (ta <= tp) {
            senderBlock(arrivals[a].k, tr.toneHz, pcm);
            const SPlayoutStep step = p.Push(pcm);
            r.adjustments.push_back(step.dropped ? 0 : step.frames);
            r.filled += step.filled;
            if (step.dropped)
                ;
            else if (step.frames > 0)
                r.stretched += step.frames;
            else
                r.shrunk -= step.frames;
            lastArrival = ta;
            ++a;
            // The playback thread wakes for the prefill, primes the device
            // and asks for its first chunk at once.
            if (nextPull < 0 && p.Filled()) {
                nextPull = ta + 0.0005;
                pullsThisCall = 0;
            }
            continue;
        }
        const SPlayoutPull pulled = p.Pull(chunk);
        ++pullsThisCall;
        if (keepAudio) {
            const int16_t* s = reinterpret_cast<const int16_t*>(chunk);
            r.played.insert(r.played.end(), s, s + chunkBytes / 2);
            r.kinds.push_back(pulled.kind);
        }
        r.levels.push_back(pulled.level);
        r.partialFrames += pulled.level % 2;
        r.levelTimes.push_back(tp);
        if (pullsThisCall > 16) {
            r.minLevel = std::min(r.minLevel, pulled.level);
            r.maxLevel = std::max(r.maxLevel, pulled.level);
            levelSum += pulled.level;
            ++levelCount;
        }
        nextPull += pullPeriod;
        if (p.LinkLost()) {
            // The supervision restarts the call: a new prefill.
            ++r.restarts;
            r.restartGapsMs.push_back((tp - lastArrival) * 1000);
            r.restartLimitsMs.push_back(p.LostAfter() / 16.0);
            const SPlayoutCounts c = p.Counts();
            r.real += c.real;
            r.concealed += c.concealed;
            r.silent += c.silent;
            r.late += c.late;
            r.dropped += c.dropped;
            p.Begin(sizes);
            nextPull = -1;
        }
    }
    const SPlayoutCounts c = p.Counts();
    r.real += c.real;
    r.concealed += c.concealed;
    r.silent += c.silent;
    r.late += c.late;
    r.dropped += c.dropped;
    r.meanLevel = levelCount ? levelSum / levelCount : 0;
    return r;
}

// Mean level after the pulls between two times.
double meanLevel(const Result& r, double from, double to)
{
    double sum = 0;
    unsigned n = 0;
    for (size_t i = 0; i < r.levels.size(); ++i)
        if (r.levelTimes[i] >= from && r.levelTimes[i] < to) {
            sum += r.levels[i];
            ++n;
        }
    return n ? sum / n : -1;
}

// Highest level after the pulls between two times.
unsigned maxLevel(const Result& r, double from, double to)
{
    unsigned most = 0;
    for (size_t i = 0; i < r.levels.size(); ++i)
        if (r.levelTimes[i] >= from && r.levelTimes[i] < to)
            most = std::max(most, r.levels[i]);
    return most;
}

struct Verdict {
    Trace trace;
    unsigned minRestarts, maxRestarts;
    double maxConcealedPerLost;  // concealed chunks for every lost block, at most
    double maxConcealedPct;      // of all chunks, at most
    unsigned minLevel, maxLevel; // after every pull once the floor is learned
    double maxAdjustedMs = 1e9;  // stretched and shrunk together, at most
};

std::ostream& operator<<(std::ostream& o, const Verdict& v)
{
    return o << v.trace.name;
}

class PlayoutTrace : public ::testing::TestWithParam<Verdict> {};

} // namespace

TEST_P(PlayoutTrace, GivesItsVerdictsAndLevels)
{
    const Verdict& v = GetParam();
    const Result r = run(v.trace);
    const uint64_t chunks = r.real + r.concealed;
    const double concealedPct = chunks ? 100.0 * r.concealed / chunks : 0;
    std::string gaps;
    for (double g : r.restartGapsMs)
        gaps += std::to_string(static_cast<int>(g)) + " ";

    EXPECT_GE(r.restarts, v.minRestarts);
    EXPECT_LE(r.restarts, v.maxRestarts);
    // A restart only for a stream gone longer than the lost-link silence of
    // the moment (four periods, 85 ms, or ten low-profile ones, 100 ms, on a
    // clean link; longer after gaps), found at the next pull at the latest.
    for (size_t i = 0; i < r.restartGapsMs.size(); ++i) {
        EXPECT_GE(r.restartLimitsMs[i], v.trace.low ? 100.0 : 85.0);
        EXPECT_GT(r.restartGapsMs[i], r.restartLimitsMs[i]);
        EXPECT_LT(r.restartGapsMs[i], r.restartLimitsMs[i] + 2 * 1000 * PERIOD_S);
    }
    EXPECT_LE(concealedPct, v.maxConcealedPct);
    if (r.lost > 0 && r.restarts == 0) {
        EXPECT_LE(static_cast<double>(r.concealed), v.maxConcealedPerLost * r.lost);
    }
    EXPECT_GE(r.minLevel, v.minLevel);
    EXPECT_LE(r.maxLevel, v.maxLevel);
    EXPECT_LE((r.stretched + r.shrunk) * 1000.0 / RATE, v.maxAdjustedMs);
    EXPECT_EQ(r.partialFrames, 0u) << "the queue is whole frames, or every later sample is a byte off";
    std::cout << "[ figures  ] " << v.trace.name << ": sent " << r.sent << ", lost " << r.lost << ", restarts "
              << r.restarts << " (" << gaps << "ms), real " << r.real << ", concealed " << r.concealed << " (silent "
              << r.silent << "), late " << r.late << " (dropped " << r.dropped << "), stretched " << r.stretched
              << ", shrunk " << r.shrunk << " frames, level "
              << r.minLevel << ".." << r.maxLevel << " mean " << static_cast<int>(r.meanLevel) << std::endl;
}

// The worked example's sizes: prefill 1700, floor 1020..1200 (a pull may
// leave one chunk less before concealment holds the level: 680), band
// 1360..2040 for a block's arrival, upper bound 3060.
INSTANTIATE_TEST_SUITE_P(
    Traces, PlayoutTrace,
    ::testing::Values(
        // trace {name, seconds, network, sender ppm, receiver ppm},
        // restarts (fewest, most), concealed per lost block, concealed %, level range
        Verdict{{"Clean", 60, {}}, 0, 0, 0, 0, 1200, 2040, 0},
        // Random loss: every lost block concealed (about one chunk each, a
        // few more where concealment meets a late phase), the level kept.
        Verdict{{"RandomLoss5", 60, {5}}, 0, 0, 1.2, 6, 680, 2040},
        // Four in a row lost (100 ms) is a lost link: about 1.5 a minute.
        Verdict{{"RandomLoss15", 60, {15}}, 0, 2, 1.2, 17, 680, 2040},
        // Three frames lost every second: 80 ms without a block, concealed.
        Verdict{{"Bursts3", 60, {0, 3, 50}}, 0, 0, 1.2, 7, 680, 2040},
        // 200 ms without a block every 5 s (12 outages, the first before the
        // call plays): the first one that meets a playing call is a lost
        // link; from then on the lost-link silence is three times that gap,
        // and the later outages are concealed and faded to silence.
        Verdict{{"Outages200ms", 60, {0, 10, 250}}, 1, 1, 1e9, 10, 680, 2040},
        // 40 +- 30 ms of delay: at most 80 ms between two arrivals; the
        // target rises to cover it, so that hardly a block is concealed.
        Verdict{{"Jitter40pm30", 60, {0, 0, 0, 0.010, 0.070}}, 0, 0, 0, 0.3, 680, 3060, 100},
        // The sender's clock 500 ppm fast or slow against the playback's.
        Verdict{{"SenderFast500ppm", 60, {}, 500, 0}, 0, 0, 0, 0, 1200, 2040},
        Verdict{{"SenderSlow500ppm", 60, {}, -500, 0}, 0, 0, 0, 0.5, 1020, 2040},
        Verdict{{"ReceiverFast500ppm", 60, {}, 0, 500}, 0, 0, 0, 0.5, 1020, 2040},
        Verdict{{"ReceiverSlow500ppm", 60, {}, 0, -500}, 0, 0, 0, 0, 1200, 2040},
        // Jitter with every datagram in order (a queue that delays, never
        // reorders): late blocks come bunched after each gap. The target rises
        // with the lateness, so that hardly anything is concealed, and the
        // longest gaps lengthen the lost-link silence: at most the first long
        // gap of a call is taken for a lost link.
        Verdict{{"InOrder10to70", 60, inOrderJitter(0.010, 0.070)}, 0, 0, 1e9, 0.3, 680, 3060, 100},
        Verdict{{"InOrder10to130", 60, inOrderJitter(0.010, 0.130)}, 0, 1, 1e9, 0.5, 680, 4760, 200},
        Verdict{{"InOrder20to180", 60, inOrderJitter(0.020, 0.180)}, 0, 2, 1e9, 0.5, 680, 4760 + 340, 250},
        // Everything held for 300 ms every 5 s, nothing lost: the first hold
        // may be a lost link, the later ones are waited out.
        Verdict{{"Hold300msEvery5s", 60, holds(0.3, 5)}, 0, 1, 1e9, 4, 680, 6120},
        // A little jitter, as on a busy LAN: a block 25 ms late now and then
        // comes before the next pull, so nothing needs concealment (a rule
        // that conceals at the first pull below the floor would, here).
        Verdict{{"Jitter0to25", 60, {0, 0, 0, 0, 0.025}}, 0, 0, 1e9, 0.15, 680, 2380},
        // The low profile: 80-frame periods, 160-byte chunks, prefill 640.
        Verdict{{"LowClean", 60, {}, 0, 0, 0, true}, 0, 0, 0, 0, 320, 480, 0},
        Verdict{{"LowJitter40pm30", 60, {0, 0, 0, 0.010, 0.070}, 0, 0, 0, true}, 0, 0, 1e9, 0.2, 0, 1920 + 640},
        Verdict{{"LowInOrder10to130", 60, inOrderJitter(0.010, 0.130), 0, 0, 0, true}, 0, 1, 1e9, 1.5, 0, 2560},
        Verdict{{"LowInOrder20to180", 60, inOrderJitter(0.020, 0.180), 0, 0, 0, true}, 0, 2, 1e9, 2, 0, 2560},
        Verdict{{"LowHold300msEvery5s", 60, holds(0.3, 5), 0, 0, 0, true}, 0, 1, 1e9, 7, 0, 2560},
        Verdict{{"LowOutages200ms", 60, {0, 10, 250}, 0, 0, 0, true}, 1, 1, 1e9, 8, 0, 2560}),
    [](const ::testing::TestParamInfo<Verdict>& p) { return std::string(p.param.trace.name); });

TEST(PlayoutTraces, TheDelayComesBackAfterAJitterStorm)
{
    // 10 s of 20-180 ms jitter in order, then a clean link: the level held
    // rises with the storm and is back within 10 s of its end: within 5 ms
    // (80 bytes) of a clean call's in the standard profile; the low one,
    // whose call began in the storm and never saw its clean level, within
    // 20 ms (its band's width). The same where the sender's stream stops
    // for a second early in the storm (its call restarting): the level
    // built again after the pause comes back as well.
    for (bool low : {false, true})
        for (bool pause : {false, true}) {
            Trace t{"storm", 40, {}};
            t.low = low;
            t.net.inOrder = true;
            Rng jitter(11);
            t.net.extraDelay = [&jitter](unsigned k) { return k < 500 ? 0.020 + 0.160 * jitter.Uniform() : 0.0; };
            if (pause)
                t.net.extraLoss = [](unsigned k) { return k >= 30 && k < 80; };
            Trace c{"clean", 40, {}};
            c.low = low;
            const Result r = run(t), clean = run(c);
            EXPECT_LE(r.restarts, pause ? 2u : 1u) << low << pause;
            EXPECT_GT(maxLevel(r, 5, 10), maxLevel(clean, 5, 10) + BLOCK)
                << low << pause << ": the storm raises the level";
            const double within = 80.0;
            EXPECT_NEAR(meanLevel(r, 20, 22), meanLevel(clean, 20, 22), within) << low << pause;
            EXPECT_NEAR(meanLevel(r, 35, 40), meanLevel(clean, 35, 40), within) << low << pause;
        }
}

TEST(PlayoutTraces, SoundIsAdjustedByWholePeriodsAtABoundedRateWithoutAStep)
{
    // The sender's voiced sound repeats every 64 samples (125 Hz). Where
    // jitter or bunched loss make the band control stretch or
    // shrink, each block is changed by that period exactly, never two blocks
    // running, and the changes leave no step between two samples larger
    // than the sound's own (concealment aside, which has its own tests).
    Trace cleanTrace{"clean", 4, {}};
    const Result clean = run(cleanTrace, true);
    int own = 0;
    for (size_t i = 1; i < clean.played.size(); ++i)
        own = std::max(own, std::abs(clean.played[i] - clean.played[i - 1]));
    for (const Trace& t : {Trace{"InOrder10to130", 30, inOrderJitter(0.010, 0.130)},
                           Trace{"Jitter0to25", 30, {0, 0, 0, 0, 0.025}}, Trace{"Bursts3Jitter0to25", 30, {0, 3, 50, 0, 0.025}},
                           Trace{"InOrder20to180", 30, inOrderJitter(0.020, 0.180)}}) {
        const Result r = run(t, true);
        unsigned changed = 0;
        for (size_t i = 0; i < r.adjustments.size(); ++i) {
            const int f = r.adjustments[i];
            if (f == 0)
                continue;
            ++changed;
            EXPECT_EQ(std::abs(f), 64) << t.name << ", block " << i;
            if (i > 0) {
                EXPECT_EQ(r.adjustments[i - 1], 0) << t.name << ", block " << i;
            }
        }
        EXPECT_GE(changed, 1u) << t.name << ": the trace should need adjusting";
        const size_t half = r.kinds.empty() ? 1 : r.played.size() / r.kinds.size();
        int worst = 0;
        for (size_t i = 1; i < r.played.size(); ++i) {
            const size_t c = i / half;
            const bool nearConcealment = (c > 0 && r.kinds[c - 1] == PLAYOUT_CONCEALED) ||
                                         r.kinds[c] == PLAYOUT_CONCEALED ||
                                         (c + 1 < r.kinds.size() && r.kinds[c + 1] == PLAYOUT_CONCEALED);
            if (!nearConcealment)
                worst = std::max(worst, std::abs(r.played[i] - r.played[i - 1]));
        }
        EXPECT_LE(worst, own * 3 / 2) << t.name;
    }
}

TEST(PlayoutTraces, ASingleLostFrameLeavesTheLevelWhereItWas)
{
    // Frame 150 (3 s into the call) lost; the mean level over the second
    // before and over the last second after.
    for (unsigned lost : {150u, 151u, 155u, 158u}) {
        Trace t{"single", 8, {}};
        t.net.extraLoss = [lost](unsigned k) { return k == lost; };
        const Result r = run(t);
        const Result clean = run(Trace{"clean", 8, {}});
        EXPECT_EQ(r.restarts, 0u);
        EXPECT_EQ(r.concealed, 1u) << lost;
        const double before = meanLevel(r, 2, 3), after = meanLevel(r, 7, 8);
        EXPECT_NEAR(after, before, BLOCK / 4.0) << lost;
        EXPECT_NEAR(after, meanLevel(clean, 7, 8), BLOCK / 4.0) << lost;
    }
}

TEST(PlayoutTraces, ALateBlockIsConcealedAtMostOnceAndTheLevelComesBack)
{
    // One block 60 ms late, all others on time: concealment at most once in
    // its place, the late block then queued on top, and no restart.
    for (unsigned late : {150u, 153u, 157u}) {
        Trace t{"late", 8, {}};
        t.net.extraDelay = [late](unsigned k) { return k == late ? 0.060 : 0.0; };
        const Result r = run(t);
        const Result clean = run(Trace{"clean", 8, {}});
        EXPECT_EQ(r.restarts, 0u);
        EXPECT_LE(r.concealed, 1u) << late;
        EXPECT_LE(r.maxLevel, 2040u + CHUNK) << late;
        EXPECT_NEAR(meanLevel(r, 7, 8), meanLevel(clean, 7, 8), BLOCK + CHUNK) << late;
    }
}

TEST(PlayoutTraces, BlocksHeldBehindALateOneAreLateNotLost)
{
    // One datagram 50 ms late and those behind it held until it goes
    // (in order): its place is concealed, and it and the ones held behind
    // it come bunched, counted as late; no restart. The lateness raises the
    // target for some seconds, and the level is back where a clean call
    // keeps it (within 5 ms) 10 s later.
    for (unsigned late : {150u, 153u, 157u}) {
        Trace t{"held", 16, {}};
        t.net.inOrder = true;
        t.net.extraDelay = [late](unsigned k) { return k == late ? 0.050 : 0.0; };
        const Result r = run(t);
        const Result clean = run(Trace{"clean", 16, {}});
        EXPECT_EQ(r.restarts, 0u) << late;
        EXPECT_GE(r.concealed, 1u) << late;
        EXPECT_LE(r.concealed, 4u) << late;
        EXPECT_GE(r.late, 1u) << late;
        EXPECT_NEAR(meanLevel(r, 13, 16), meanLevel(clean, 13, 16), 80.0) << late;
    }
}

TEST(PlayoutTraces, AStreamThatStopsIsALostLinkAfterFourPeriods)
{
    // Everything after 2 s lost: concealment, then silence, then one
    // verdict; no block comes for the next call's prefill.
    Trace t{"stop", 4, {}};
    t.net.extraLoss = [](unsigned k) { return k >= 100; };
    const Result r = run(t);
    ASSERT_EQ(r.restarts, 1u);
    EXPECT_GT(r.restartGapsMs[0], 85.0);
    EXPECT_LE(r.restartGapsMs[0], 85.0 + 2 * 1000 * PERIOD_S);
    // 85 ms of device time is four chunks: the queue down to the floor and a
    // chunk below it, then concealment.
    EXPECT_GE(r.concealed, 2u);
    EXPECT_LE(r.concealed, 6u);
}

TEST(PlayoutConcealment, ContinuesTheSoundFadesItAndResumesWithoutAClick)
{
    // Three frames lost in the middle of a voiced sound, concealed in the
    // gap's place (the queue before it plays on) or, for a single block, at
    // the pull that finds it missing: the first concealed block keeps the
    // sound's level, and neither its start nor the resumption jumps further
    // between two samples than the sound itself does. (Pulls with no block at
    // all fade to silence: SilentAfterTheFadeUntilBlocksCome.)
    for (unsigned lost : {1u, 3u}) {
        Trace t{"lost", 6, {}};
        t.net.extraLoss = [lost](unsigned k) { return k >= 150 && k < 150 + lost; };
        const Result r = run(t, true);
        const Result clean = run(Trace{"clean", 6, {}}, true);
        ASSERT_EQ(r.restarts, 0u);
        ASSERT_GE(r.concealed, 1u);

        int maxStep = 0;
        for (size_t i = 1; i < clean.played.size(); ++i)
            maxStep = std::max(maxStep, std::abs(clean.played[i] - clean.played[i - 1]));
        ASSERT_GT(maxStep, 0);

        // Where the sound first differs from the clean call's: the gap (its
        // neighbours joined) or the concealment.
        const size_t n = std::min(r.played.size(), clean.played.size());
        size_t start = 0;
        while (start < n && r.played[start] == clean.played[start])
            ++start;
        ASSERT_LT(start + 2000, n) << lost;
        for (size_t i = start - 40; i < start + 2000; ++i)
            EXPECT_LE(std::abs(r.played[i] - r.played[i - 1]), maxStep * 3 / 2)
                << lost << " lost: sample " << i << ", the sound changed at " << start;

        auto energy = [](const std::vector<int16_t>& s, size_t from, size_t count) {
            double e = 0;
            for (size_t i = from; i < from + count; ++i)
                e += double(s[i]) * s[i];
            return e / count;
        };
        const double voiced = energy(r.played, start - 320, 320);
        ASSERT_GT(voiced, 0);
        EXPECT_GT(energy(r.played, start, 160), 0.5 * voiced) << lost << ": the first concealed block keeps the sound";
    }
}

TEST(PlayoutConcealment, TheBlocksAroundALostOneJoinWithoutAClick)
{
    // Where a lost block leaves its neighbours queued back to back, the later
    // one fades in over the earlier one's continuation, and so does the
    // concealment that later makes up for the block: no step between two
    // samples larger than the sound's own, at any phase of the loss. A
    // 230 Hz tone goes 4.6 cycles in a block: its neighbours meet 0.6 of a
    // cycle apart.
    Trace base{"clean", 5, {}};
    base.toneHz = 230;
    const Result clean = run(base, true);
    int maxStep = 0;
    for (size_t i = 1; i < clean.played.size(); ++i)
        maxStep = std::max(maxStep, std::abs(clean.played[i] - clean.played[i - 1]));
    for (unsigned lost = 150; lost < 166; ++lost) {
        Trace t = base;
        t.net.extraLoss = [lost](unsigned k) { return k == lost; };
        const Result r = run(t, true);
        size_t at = 0;
        while (at < r.played.size() && r.played[at] == clean.played[at])
            ++at;
        ASSERT_LT(at, r.played.size()) << lost;
        int worst = 0;
        // The join, and the concealment that later makes up for the block.
        for (size_t i = at; i < at + 4000 && i < r.played.size(); ++i)
            worst = std::max(worst, std::abs(r.played[i] - r.played[i - 1]));
        EXPECT_LE(worst, maxStep * 3 / 2) << "block " << lost << " lost, the join at sample " << at;
    }
}

TEST(PlayoutConcealment, SilentAfterTheFadeUntilBlocksCome)
{
    // Pulls with no block coming (the verdict aside): queued audio down to
    // the floor and one chunk below, then concealment at full level for a
    // block, fading over two, and silence from then on.
    CBufferMutex fifo;
    CPlayout p(fifo);
    p.Begin(CPlayout::ComputeSizes(PROFILE_STANDARD, 170, 2, 170, 2));
    unsigned char pcm[BLOCK], chunk[CHUNK];
    for (unsigned k = 0; !p.Filled(); ++k) {
        senderBlock(k, 0, pcm);
        p.Push(pcm);
    }
    std::vector<EPlayoutChunk> kinds;
    std::vector<int16_t> played;
    for (int i = 0; i < 12; ++i) {
        kinds.push_back(p.Pull(chunk).kind);
        const int16_t* s = reinterpret_cast<const int16_t*>(chunk);
        played.insert(played.end(), s, s + CHUNK / 2);
    }
    size_t first = 0;
    while (first < kinds.size() && kinds[first] == PLAYOUT_REAL)
        ++first;
    ASSERT_GE(first, 1u);
    ASSERT_LE(first, 4u) << "the level should have left the floor by then";
    for (size_t i = first; i < kinds.size(); ++i)
        EXPECT_EQ(kinds[i], PLAYOUT_CONCEALED) << i;
    const size_t start = first * CHUNK / 2;
    double loud = 0;
    for (size_t i = start; i < start + 160; ++i)
        loud += std::abs(played[i]);
    EXPECT_GT(loud / 160, 500) << "the first concealed block is the sound going on";
    for (size_t i = start + 480; i < played.size(); ++i)
        ASSERT_EQ(played[i], 0) << "sample " << i - start << " of the concealment";
    EXPECT_GE(p.Counts().silent, 1u);
    EXPECT_EQ(p.Counts().real, first);
}
TEST(PlayoutTraces, ALostBlockIsConcealedInItsPlace)
{
    // One block lost, at every phase against the pulls. Where the pull side
    // finds the level low, the audio queued before the gap plays on, and the
    // concealment goes where the block is missing, not where the pull
    // found the level low: the received sound differs from a clean call's
    // from the lost block's place on, never earlier, and is the clean
    // call's again, sample for sample, from two blocks after it (the
    // concealment and the block after it stand where the lost one and its
    // successor would have). Where the level never dips twice, the block's
    // neighbours join; the level is made up for later, and the sound is
    // the clean call's again within a second.
    const Result clean = run(Trace{"clean", 6, {}}, true);
    unsigned inPlace = 0;
    for (unsigned lost = 150; lost < 166; ++lost) {
        Trace t{"single", 6, {}};
        t.net.extraLoss = [lost](unsigned k) { return k == lost; };
        const Result r = run(t, true);
        ASSERT_EQ(r.restarts, 0u);
        EXPECT_EQ(r.filled, 1u) << lost;
        const size_t n = std::min(r.played.size(), clean.played.size());
        size_t at = 0;
        while (at < n && r.played[at] == clean.played[at])
            ++at;
        EXPECT_GE(at, lost * 160u) << "block " << lost << ": the sound changed before the gap";
        size_t again = n;
        while (again > 0 && r.played[again - 1] == clean.played[again - 1])
            --again;
        EXPECT_LT(again, lost * 160u + RATE) << "block " << lost << ": the sound after the gap stays shifted";
        inPlace += again <= (lost + 2) * 160 + comm::CROSSFADE_SAMPLES;
    }
    EXPECT_GE(inPlace, 4u);
}

TEST(PlayoutTraces, ABlockAPullLateIsWaitedForNotConcealed)
{
    // Block 150 comes when the level is at its lowest, late by less than a
    // pull: the first pull below the floor plays queued audio, and by the
    // next the block is there. Concealment at the first pull below the
    // floor would stand in for a block that was only a few ms late.
    for (double late : {0.005, 0.020, 0.040}) {
        Trace t{"late", 8, {}};
        t.net.extraDelay = [late](unsigned k) { return k == 150 ? late : 0.0; };
        const Result r = run(t);
        EXPECT_EQ(r.restarts, 0u) << late;
        EXPECT_EQ(r.concealed, 0u) << late;
        EXPECT_EQ(r.late, 0u) << late;
    }
}
