// The playout steering on its own: control values, the band, the cut above
// the upper bound, frame stretching and the supervision's sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "cplayout.h"

namespace {

// The worked example: 170-frame periods, 2-byte frames on both devices.
const unsigned PREFILL = 1700;
const unsigned MAX_PLAY = 3060;

std::vector<unsigned char> ramp(unsigned bytes, unsigned start = 0)
{
    std::vector<unsigned char> v(bytes);
    for (unsigned i = 0; i < bytes; ++i)
        v[i] = static_cast<unsigned char>((start + i) & 0xff);
    return v;
}

std::vector<unsigned char> drain(CBufferMutex& b)
{
    std::vector<unsigned char> v(b.Size());
    if (!v.empty())
        b.PopDataFront(static_cast<unsigned>(v.size()), v.data());
    return v;
}

std::vector<unsigned char> drain(CBuffer& b)
{
    std::vector<unsigned char> v(b.Size());
    if (!v.empty())
        b.PopDataFront(static_cast<unsigned>(v.size()), v.data());
    return v;
}

// 160 samples numbered 0..159, so every 2-byte unit is recognisable.
std::vector<int16_t> numberedBlock()
{
    std::vector<int16_t> s(160);
    for (int i = 0; i < 160; ++i)
        s[i] = static_cast<int16_t>(i + 1000);
    return s;
}

} // namespace

TEST(PlayoutControl, WorkedExampleValues)
{
    SPlayoutControl c = CPlayout::ComputeControl(170, 2, PREFILL, MAX_PLAY);
    EXPECT_EQ(c.P, 340u);
    EXPECT_EQ(c.S, 68u);
    EXPECT_EQ(c.K, 3u);
    EXPECT_EQ(c.L, 1360u);
    EXPECT_EQ(c.H, 2040u);
    // A profile's band of two capture periods each side; the low profile's
    // values on 80-frame periods (prefill 640, bound 1280).
    c = CPlayout::ComputeControl(170, 2, PREFILL, MAX_PLAY, 2);
    EXPECT_EQ(c.L, 1020u);
    EXPECT_EQ(c.H, 2380u);
    c = CPlayout::ComputeControl(80, 2, 640, 1280, 1);
    EXPECT_EQ(c.S, 32u);
    EXPECT_EQ(c.L, 480u);
    EXPECT_EQ(c.H, 800u);

    const SPlayoutSizes z = CPlayout::ComputeSizes(PROFILE_STANDARD, 170, 2, 170, 2);
    EXPECT_EQ(z.prefill, PREFILL);
    EXPECT_EQ(z.maxPlay, MAX_PLAY);
    EXPECT_EQ(z.period, 340u);
    EXPECT_EQ(z.chunk, 340u);
    EXPECT_EQ(z.lostAfter, 1360u);  // four periods, 85 ms
    EXPECT_EQ(z.floorMin, 1020u);
    EXPECT_EQ(z.floorMax, 1200u);
    EXPECT_EQ(z.control.L, 1360u);
    EXPECT_EQ(z.control.maxPlayBytes, MAX_PLAY);
    // A raised target keeps the bound's room above it inside the FIFO's
    // ring of two bounds: 4760 bytes, 297.5 ms; a lost link after a second
    // at the most; a clean stream's lateness of a chunk and the 20 bytes a
    // period is longer than a block.
    EXPECT_EQ(z.targetMax, 4760u);
    EXPECT_EQ(z.lostMax, 16000u);
    EXPECT_EQ(z.allowance, 360u);
    const SPlayoutSizes low = CPlayout::ComputeSizes(PROFILE_LOW, 80, 2, 80, 2);
    EXPECT_EQ(low.targetMax, 1920u);  // 120 ms
    EXPECT_EQ(low.allowance, 160u);

    // A granted 160-frame period: a chunk is at most one period, so a pull
    // never waits for more room than a period makes.
    const SPlayoutSizes g = CPlayout::ComputeSizes(PROFILE_STANDARD, 160, 2, 160, 2);
    EXPECT_EQ(g.prefill, 1600u);
    EXPECT_EQ(g.chunk, 320u);
    EXPECT_EQ(g.lostAfter, 1360u);  // never sooner than 85 ms
    EXPECT_LE(g.floorMin, g.floorMax);
}

struct LevelCase {
    unsigned queued;      // bytes in the playout FIFO when the block arrives
    int adjustment;       // frames added (+) or removed (-)
    unsigned newLevel;    // newBytesInBuffer as logged (after any cut)
    unsigned finalSize;   // FIFO size after the block was appended
};

class PlayoutLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(PlayoutLevels, BlockIsAppendedAsTheBandSays)
{
    const LevelCase& c = GetParam();
    CBufferMutex fifo;
    CPlayout playout(fifo);
    playout.Begin(CPlayout::ComputeSizes(PROFILE_STANDARD, 170, 2, 170, 2));

    std::vector<unsigned char> old = ramp(c.queued);
    fifo.PushDataBack(old.data(), c.queued);
    std::vector<unsigned char> block(320, 0x55);

    SPlayoutStep step = playout.PlayoutBlock(block.data());
    EXPECT_TRUE(step.controlled);
    EXPECT_EQ(step.bytesInBuffer, c.queued);
    EXPECT_EQ(step.newBytesInBuffer, c.newLevel);
    EXPECT_EQ(step.frames, c.adjustment);
    EXPECT_EQ(fifo.Size(), c.finalSize);

    char expected[128];
    snprintf(expected, sizeof expected, "bytesInBuffer: %u, newBytesInBuffer: %u, appendFrames: %i", c.queued,
             c.newLevel, c.adjustment);
    char line[128];
    CPlayout::FormatStep(step, line, sizeof line);
    EXPECT_STREQ(line, expected);

    // Whatever was cut came from the front: the newest old bytes survive in
    // order, and the block follows them.
    std::vector<unsigned char> all = drain(fifo);
    unsigned kept = c.finalSize - static_cast<unsigned>(320 + 2 * c.adjustment);
    ASSERT_LE(kept, c.queued);
    std::vector<unsigned char> expectKept(old.end() - kept, old.end());
    EXPECT_EQ(std::vector<unsigned char>(all.begin(), all.begin() + kept), expectKept);
    for (size_t i = kept; i < all.size(); ++i)
        ASSERT_EQ(all[i], 0x55) << i;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExample, PlayoutLevels,
    ::testing::Values(
        // Inside the band (newBytesInBuffer 1360..2040): unchanged.
        LevelCase{1040, 0, 1360, 1360}, LevelCase{1400, 0, 1720, 1720}, LevelCase{1720, 0, 2040, 2040},
        // Just below the band, less than one step away: still unchanged.
        LevelCase{1000, 0, 1320, 1320},
        // Two steps below: 6 frames (12 bytes) added.
        LevelCase{900, 6, 1220, 1232},
        // Empty FIFO: (1360 - 320) / 68 = 15 steps, capped at 10 -> 30 frames.
        LevelCase{0, 30, 320, 380},
        // Above the band: (2100 + 320 - 2040) / 68 = 5 steps -> 15 frames removed.
        LevelCase{2100, -15, 2420, 2390},
        // A burst above the upper bound: 260 oldest bytes cut, level held at
        // the bound, block shrunk by 30 frames.
        LevelCase{3000, -30, 3060, 3000}));

TEST(AppendFrames, UnitsSitAfterEverySegment)
{
    // For a 320-byte block and 2-byte frames: n = 3 -> seg 51, n = 6 -> 24,
    // ... n = 30 -> 3 (bytes).
    const std::vector<std::pair<int, unsigned>> segs = {{3, 51},  {6, 24},  {9, 15},  {12, 11}, {15, 8},
                                                        {18, 6},  {21, 5},  {24, 4},  {27, 3},  {30, 3}};
    std::vector<int16_t> samples = numberedBlock();
    const unsigned char* src = reinterpret_cast<const unsigned char*>(samples.data());
    for (int sign : {+1, -1}) {
        for (auto [n, seg] : segs) {
            SCOPED_TRACE("frames " + std::to_string(sign * n));
            CBuffer block;
            block.PushDataBack(src, 320);
            CPlayout::AppendFrames(block, sign * n, 2);
            std::vector<unsigned char> out = drain(block);
            ASSERT_EQ(out.size(), static_cast<size_t>(320 + sign * 2 * n));

            // Build the expectation byte by byte: seg bytes, then a 2-byte unit
            // doubled (stretch) or skipped (shrink), n times; then the rest.
            std::vector<unsigned char> expect;
            unsigned pos = 0;
            for (int i = 0; i < n; ++i) {
                expect.insert(expect.end(), src + pos, src + pos + seg);
                pos += seg;
                if (sign > 0) {
                    expect.insert(expect.end(), src + pos, src + pos + 2);
                    expect.insert(expect.end(), src + pos, src + pos + 2);
                }
                pos += 2;
            }
            expect.insert(expect.end(), src + pos, src + 320);
            EXPECT_EQ(out, expect);
        }
    }
}

TEST(AppendFrames, ZeroOrOversizedAdjustmentLeavesBlock)
{
    for (int frames : {0, 320, -320, 400}) {
        CBuffer block;
        std::vector<unsigned char> b = ramp(320);
        block.PushDataBack(b.data(), 320);
        CPlayout::AppendFrames(block, frames, 2);
        EXPECT_EQ(drain(block), b) << frames;
    }
}

TEST(PlayoutControl, SupervisionSleepsUntilTheLinkCouldFirstCountAsLost)
{
    // Lost after 1360 bytes of device time (85 ms at 16000 bytes a second);
    // the next pull takes a chunk (340 bytes) ahead of the device.
    struct Case {
        unsigned since, lostAfter, bytesPerSecond, sleepUs;
    } cases[] = {
        {0, 1360, 16000, 50000},    // 63.75 ms away: capped
        {340, 1360, 16000, 42500},  {680, 1360, 16000, 21250},
        {1020, 1360, 16000, 10000}, // one chunk away: the plain period
        {1360, 1360, 16000, 10000}, {2000, 1360, 16000, 10000},
        {0, 1360, 0, 10000},        // no rate known: the plain period
    };
    for (const Case& c : cases)
        EXPECT_EQ(CPlayout::CheckSleepUs(c.since, c.lostAfter, c.bytesPerSecond), c.sleepUs)
            << c.since << " " << c.lostAfter << " " << c.bytesPerSecond;
}

namespace {

// The standard profile's arrival figures: block 320, prefill 1700, a clean
// lateness of 360 (a 340-byte chunk, a period 20 bytes longer than a block).
CPlayoutArrivals::SConfig standardArrivals()
{
    CPlayoutArrivals::SConfig c;
    c.block = 320;
    c.prefill = 1700;
    c.targetMax = 4760;
    c.allowance = 360;
    c.lostAfter = 1360;
    c.lostMax = 16000;
    c.second = 16000;
    return c;
}

// A clean stream as the device's pulls see it: one block a pull (340 bytes
// of device time), and two in one pull every sixteenth.
void cleanSeconds(CPlayoutArrivals& a, double seconds)
{
    for (unsigned i = 0; i < seconds * 50; ++i)
        a.Note(i % 16 == 15 ? 0 : 340);
}

} // namespace

TEST(PlayoutArrivals, ACleanStreamKeepsThePrefillAndTheCleanVerdict)
{
    CPlayoutArrivals a;
    a.Reset(standardArrivals());
    cleanSeconds(a, 20);
    EXPECT_EQ(a.Target(), 1700u);
    EXPECT_EQ(a.LostAfter(), 1360u);
    EXPECT_EQ(a.Lateness(), 0u);
}

TEST(PlayoutArrivals, LatenessIsWhatTheBlocksBunchedAfterAGapMakeUp)
{
    struct Case {
        const char* name;
        unsigned gap;          // one gap in a clean stream
        unsigned bunched;      // blocks that then come at once
        unsigned minTarget, maxTarget;
        unsigned minLost, maxLost;
    } cases[] = {
        // A block lost: a 660-byte gap, the next ones on time. Nothing is
        // made up, so nothing is late, and the gap is a clean one's.
        {"one lost", 660, 0, 1700, 1700, 1360, 1360},
        // Three lost in a row (80 ms): still no lateness; the silence
        // needed for a lost link grows to three times the gap.
        {"three lost", 1300, 0, 1700, 1700, 3900, 3900},
        // 60 ms late, three blocks behind it: 60 ms of lateness less the
        // clean allowance raises the target.
        {"60 ms late", 1300, 3, 1700 + 960 - 360 - 100, 1700 + 960 - 360 + 100, 3900, 3900},
        // A 300 ms hold: the target goes to its bound, the verdict waits
        // three times the hold, at most a second.
        {"300 ms hold", 5100, 15, 4760, 4760, 15300, 15300},
        {"600 ms hold", 9900, 30, 4760, 4760, 16000, 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPlayoutArrivals a;
        a.Reset(standardArrivals());
        cleanSeconds(a, 2);
        a.Note(c.gap);
        for (unsigned i = 0; i < c.bunched; ++i)
            a.Note(0);
        EXPECT_GE(a.Target(), c.minTarget);
        EXPECT_LE(a.Target(), c.maxTarget);
        EXPECT_GE(a.LostAfter(), c.minLost);
        EXPECT_LE(a.LostAfter(), c.maxLost);
    }
}

TEST(PlayoutArrivals, TheTargetFallsSlowlyOnceTheLinkCalmsAndTheVerdictForgetsTheGap)
{
    CPlayoutArrivals a;
    a.Reset(standardArrivals());
    cleanSeconds(a, 2);
    a.Note(5100);
    for (unsigned i = 0; i < 15; ++i)
        a.Note(0);
    ASSERT_EQ(a.Target(), 4760u);
    // Held while the lateness is within the last seconds, then down by
    // 80 ms a second: from 3060 bytes above the prefill in under 3 s more.
    cleanSeconds(a, CPlayoutArrivals::TARGET_SECONDS - 1);
    EXPECT_EQ(a.Target(), 4760u);
    cleanSeconds(a, 2);
    EXPECT_LT(a.Target(), 4760u);
    EXPECT_GT(a.Target(), 1700u);
    cleanSeconds(a, 3);
    EXPECT_EQ(a.Target(), 1700u);
    // The long gap counts for the verdict over ten seconds.
    EXPECT_GT(a.LostAfter(), 1360u);
    cleanSeconds(a, CPlayoutArrivals::GAP_SECONDS);
    EXPECT_EQ(a.LostAfter(), 1360u);
}

TEST(PlayoutArrivals, ARestartKeepsWhatTheStreamShowed)
{
    // A call restarted after 1700 bytes without a block: the next call of
    // the stream waits three times that before it calls the link lost; a
    // new stream starts from the clean figures.
    CPlayoutArrivals a;
    a.Reset(standardArrivals());
    cleanSeconds(a, 2);
    a.Restarted(standardArrivals(), 1700);
    EXPECT_EQ(a.LostAfter(), 5100u);
    EXPECT_EQ(a.Target(), 1700u);
    a.Reset(standardArrivals());
    EXPECT_EQ(a.LostAfter(), 1360u);
}

namespace {

// A voiced block: a pulse train of `period` samples through a decaying
// resonance, from sample `start` of the sound on.
std::vector<int16_t> voiced(unsigned period, unsigned start = 0, unsigned n = 160)
{
    std::vector<int16_t> s(n);
    for (unsigned i = 0; i < n; ++i) {
        const double phase = static_cast<double>((start + i) % period) / period;
        s[i] = static_cast<int16_t>(8000 * std::exp(-phase * 6) * std::sin(2 * M_PI * 5.6 * phase));
    }
    return s;
}

int largestStep(const std::vector<int16_t>& s)
{
    int most = 0;
    for (size_t i = 1; i < s.size(); ++i)
        most = std::max(most, std::abs(s[i] - s[i - 1]));
    return most;
}

std::vector<unsigned char> bytesOf(const std::vector<int16_t>& s)
{
    std::vector<unsigned char> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

} // namespace

TEST(PlayoutStretcher, FindsTheWaveformsPeriodAndNothingInNoise)
{
    for (unsigned period : {20u, 40u, 57u, 64u, 80u}) {
        const std::vector<int16_t> s = voiced(period);
        double score = 0;
        EXPECT_EQ(CPlayoutStretcher::BestLag(s.data(), 160, 80, &score), period) << period;
        EXPECT_GT(score, 0.95) << period;
    }
    // A period longer than allowed is not taken for a shorter one.
    const std::vector<int16_t> s = voiced(64);
    EXPECT_EQ(CPlayoutStretcher::BestLag(s.data(), 160, 50), 0u);
    std::vector<int16_t> noise(160);
    uint32_t r = 1;
    for (int16_t& v : noise) {
        r = r * 1103515245u + 12345u;
        v = static_cast<int16_t>((r >> 16) % 16000) - 8000;
    }
    EXPECT_EQ(CPlayoutStretcher::BestLag(noise.data(), 160, 80), 0u);
}

TEST(PlayoutStretcher, APeriodCutOrRepeatedJoinsWithoutAStepAndKeepsTheEnds)
{
    // The changed block begins where the block began and ends where it
    // ended, so it joins its neighbours as before; inside, no step is larger
    // than the sound's own.
    for (unsigned period : {40u, 64u, 80u}) {
        SCOPED_TRACE(period);
        const std::vector<int16_t> x = voiced(period, 13);
        const int own = largestStep(voiced(period, 0, 480));
        std::vector<int16_t> cut(240), longer(240);
        const unsigned nc = CPlayoutStretcher::CutPeriod(x.data(), 160, period, cut.data());
        const unsigned nl = CPlayoutStretcher::RepeatPeriod(x.data(), 160, period, longer.data());
        ASSERT_EQ(nc, 160 - period);
        ASSERT_EQ(nl, 160 + period);
        cut.resize(nc);
        longer.resize(nl);
        EXPECT_EQ(cut.front(), x.front());
        EXPECT_EQ(cut.back(), x.back());
        EXPECT_EQ(longer.front(), x.front());
        EXPECT_EQ(longer.back(), x.back());
        EXPECT_LE(largestStep(cut), own);
        EXPECT_LE(largestStep(longer), own);
        // A periodic sound stays the same sound, a period shorter or longer.
        const std::vector<int16_t> shorter = voiced(period, 13, nc), more = voiced(period, 13, nl);
        for (unsigned i = 0; i < nc; ++i)
            ASSERT_NEAR(cut[i], shorter[i], 1) << i;
        for (unsigned i = 0; i < nl; ++i)
            ASSERT_NEAR(longer[i], more[i], 1) << i;
    }
}

TEST(PlayoutStretcher, SoundIsChangedByWholePeriodsAtABoundedRateQuietAsAsked)
{
    struct Case {
        const char* name;
        bool quiet;
        std::vector<int> asked;     // frames the band asks for, block by block
        std::vector<int> changed;   // frames changed
    } cases[] = {
        // Sound with a 64-sample period: the asked frames are owed until a
        // period is due, then one period goes; never two blocks running.
        {"shrink", false, {-3, -30, -30, -30, -30, -30}, {0, 0, 0, -64, 0, -64}},
        {"stretch", false, {30, 30, 30, 30, 30}, {0, 0, 64, 0, 64}},
        // A level at the band's edge asks now and then: what it asks adds
        // up. Nothing asked for OWED_BLOCKS blocks, or asked the other way:
        // nothing owed from before.
        {"now and then", false, {-30, 0, 0, -30, 0, -30}, {0, 0, 0, 0, 0, -64}},
        {"band reached", false, {-30, -30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 -30, -30, -30},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -64}},
        {"turned", false, {-30, -30, 30, 30, 30}, {0, 0, 0, 0, 64}},
        // Quiet: the frames as asked, spread over the block.
        {"quiet", true, {-3, -30, 6, 0}, {-3, -30, 6, 0}},
    };
    const std::vector<unsigned char> loud = bytesOf(voiced(64));
    const std::vector<unsigned char> still(320, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPlayoutStretcher st;
        st.Reset();
        for (size_t i = 0; i < c.asked.size(); ++i) {
            unsigned char out[320 + 4 * CPlayoutStretcher::MAX_OWED];
            unsigned bytes = 0;
            const int got = st.Apply(c.quiet ? still.data() : loud.data(), c.asked[i], c.quiet, 2, out, &bytes);
            EXPECT_EQ(got, c.changed[i]) << "block " << i;
            EXPECT_EQ(bytes, static_cast<unsigned>(320 + 2 * got)) << "block " << i;
        }
    }
}

TEST(PlayoutControl, TheBandAroundARaisedTargetIsInWholeFrames)
{
    // The target falls by any number of bytes; the band and the bound it
    // gives stay whole frames, so that a cut down to the bound never takes
    // part of a frame (every later sample would be a byte off: loud noise).
    for (unsigned frameBytes : {2u, 4u}) {
        const SPlayoutSizes s = CPlayout::ComputeSizes(PROFILE_STANDARD, 170, frameBytes, 170, frameBytes);
        for (unsigned target = s.prefill; target < s.prefill + 3 * frameBytes + 1; ++target) {
            const SPlayoutControl c = CPlayout::BandAround(s, target);
            EXPECT_EQ(c.L % frameBytes, 0u) << frameBytes << " " << target;
            EXPECT_EQ(c.H % frameBytes, 0u) << frameBytes << " " << target;
            EXPECT_EQ(c.maxPlayBytes % frameBytes, 0u) << frameBytes << " " << target;
            EXPECT_LE(c.maxPlayBytes, s.maxPlay + (target - s.prefill));
        }
    }
}
