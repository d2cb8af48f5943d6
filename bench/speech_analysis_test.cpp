// The speech benchmark's measures on signals whose answer is known: a
// microphone of noise bursts (speech-like: no two windows alike, pauses
// between), and recordings made from it by delaying, inserting silence,
// cutting and blanking.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "speech_analysis.h"

using namespace bench;

namespace {

const long MS = 8;  // samples per millisecond

// 300 ms bursts of low-passed noise at about RMS 3000, 100 ms pauses.
std::vector<int16_t> bursts(double seconds, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, 4000);
    std::vector<int16_t> s(static_cast<size_t>(seconds * SPEECH_RATE));
    double y = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        y = 0.6 * y + 0.4 * n(rng);
        s[i] = (i % 3200) < 2400 ? static_cast<int16_t>(std::max(-32000.0, std::min(32000.0, 2 * y))) : 0;
    }
    return s;
}

// The microphone as heard `lag` samples later: rec[p] = mic[p - lag].
std::vector<int16_t> delayed(const std::vector<int16_t>& mic, long lag)
{
    std::vector<int16_t> r(mic.size() + static_cast<size_t>(lag), 0);
    std::copy(mic.begin(), mic.end(), r.begin() + lag);
    return r;
}

struct Fixture : ::testing::Test {
    const std::vector<int16_t> mic = bursts(12, 1);
    const long from = 8000, to = 88000;  // 1 s to 11 s
};

}  // namespace

TEST_F(Fixture, SteadyDelayIsFoundEverywhereWithNoStepsAndNoSilence)
{
    const std::vector<int16_t> rec = delayed(mic, 213 * MS);
    const LagTrack t = TrackLag(mic, rec, from, to);
    ASSERT_GT(t.speechWindows, 60u);
    EXPECT_EQ(t.points.size(), t.speechWindows);
    for (const LagPoint& p : t.points)
        EXPECT_EQ(p.lag, 213 * MS);
    const DelayChanges d = DelaySteps(t);
    EXPECT_EQ(d.steps, 0u);
    const SilenceFigures s = InsertedSilence(mic, rec, t, from, to);
    EXPECT_GT(s.speechFrames, 350u);
    EXPECT_EQ(s.silentFrames, 0u);
    // Against itself at another delay: the same sound, frame by frame.
    const std::vector<int16_t> ref = delayed(mic, 120 * MS);
    const std::vector<double> dist = FrameDistances(mic, rec, t, ref, TrackLag(mic, ref, from, to), from, to);
    ASSERT_GT(dist.size(), 350u);
    for (double v : dist)
        EXPECT_LT(v, 1e-6);
}

// Each recording is the microphone at 200 ms until 4.8 s (mic time), then
// changed there; the expected figures follow.
struct Change {
    const char* name;
    long insertSilence;   // samples of silence put in at 5 s: the delay grows
    long cut;             // samples of the microphone left out at 5 s: it shrinks
    long blank;           // samples blanked at 5 s, the delay unchanged (a restart's gap)
    double stretchedMs, cutMs, silentMs;
};

class Changes : public Fixture, public ::testing::WithParamInterface<Change> {};

TEST_P(Changes, AreMeasured)
{
    const Change& c = GetParam();
    const long at = 12 * 3200 + 200;  // 4.8 s, at the start of a burst that lasts 275 ms
    std::vector<int16_t> rec(200 * MS, 0);
    rec.insert(rec.end(), mic.begin(), mic.begin() + at);
    rec.insert(rec.end(), static_cast<size_t>(c.insertSilence), 0);
    rec.insert(rec.end(), mic.begin() + at + c.cut, mic.end());
    std::fill(rec.begin() + 200 * MS + at, rec.begin() + 200 * MS + at + c.blank, 0);

    const LagTrack t = TrackLag(mic, rec, from, to);
    ASSERT_GT(t.points.size(), t.speechWindows * 8 / 10);
    EXPECT_EQ(t.points.front().lag, 200 * MS);
    EXPECT_EQ(t.points.back().lag, 200 * MS + c.insertSilence - c.cut);
    const DelayChanges d = DelaySteps(t);
    EXPECT_NEAR(d.stretchedMs, c.stretchedMs, 0.5);
    EXPECT_NEAR(d.cutMs, c.cutMs, 0.5);
    const SilenceFigures s = InsertedSilence(mic, rec, t, from, to);
    // Frames that straddle the edges of the gap count or not.
    EXPECT_NEAR(s.silentMs(), c.silentMs, 40);
    // Where sound is missing the received speech is far from the microphone's;
    // silence put in between leaves every frame of the speech there.
    const std::vector<int16_t> ref = delayed(mic, 200 * MS);
    const std::vector<double> dist = FrameDistances(mic, rec, t, ref, TrackLag(mic, ref, from, to), from, to);
    size_t far = 0;
    for (double v : dist)
        far += v > 10;
    if (c.blank > 0) {
        EXPECT_GE(far, 3u);
    }
    EXPECT_LT(far, 40u);  // elsewhere the sound is the same, wherever it lies
}

INSTANTIATE_TEST_SUITE_P(Speech, Changes,
                         ::testing::Values(Change{"SilenceInserted", 100 * MS, 0, 0, 100, 0, 100},
                                           Change{"TimeCut", 0, 60 * MS, 0, 0, 60, 0},
                                           Change{"SoundBlanked", 0, 0, 250 * MS, 0, 0, 250}),
                         [](const ::testing::TestParamInfo<Change>& i) { return i.param.name; });

TEST_F(Fixture, StoiLikeIsOneForTheSameSpeechAndFallsWithGapsAndClicks)
{
    const long lag = 213 * MS;
    const std::vector<int16_t> rec = delayed(mic, lag);
    const LagTrack t = TrackLag(mic, rec, from, to);
    EXPECT_NEAR(StoiLike(mic, rec, t, from, to), 1.0, 1e-9);

    // 20 ms blanked every 100 ms (gaps of concealment gone silent), and a
    // short step every 40 ms (joins that click): each well below the clean
    // figure, the gaps lowest; steady noise in its place (no envelope to
    // follow) near 0.
    std::vector<int16_t> gaps = rec, clicks = rec;
    for (size_t i = static_cast<size_t>(lag); i + 160 < gaps.size(); i += 800)
        std::fill(gaps.begin() + static_cast<long>(i), gaps.begin() + static_cast<long>(i) + 160, 0);
    for (size_t i = static_cast<size_t>(lag); i + 4 < clicks.size(); i += 320)
        for (size_t j = 0; j < 4; ++j)
            clicks[i + j] = static_cast<int16_t>(j % 2 ? -20000 : 20000);
    const double gapped = StoiLike(mic, gaps, t, from, to), clicked = StoiLike(mic, clicks, t, from, to);
    EXPECT_LT(gapped, 0.85);
    EXPECT_LT(clicked, 0.97);
    EXPECT_LT(gapped, clicked);
    std::mt19937 rng(3);
    std::normal_distribution<double> n(0, 3000);
    std::vector<int16_t> noise(rec.size());
    for (int16_t& v : noise)
        v = static_cast<int16_t>(n(rng));
    EXPECT_LT(std::fabs(StoiLike(mic, noise, t, from, to)), 0.2);
    // Nothing placed: no figure.
    EXPECT_EQ(StoiLike(mic, rec, LagTrack(), from, to), -1);
}

TEST(DropStrays, DropsWeakMatchesAwayFromTheirNeighboursAndKeepsRealSteps)
{
    // lag, score: a weak stray at 3, a weak true match at 5, a step down
    // at 7 (weak at its start), a strong match far from its neighbours at 11.
    const std::vector<std::pair<long, double>> in = {{1700, 0.9}, {1700, 0.9}, {1710, 0.95}, {3500, 0.6},
                                                     {1700, 0.9}, {1660, 0.55}, {1700, 0.9}, {1540, 0.6},
                                                     {1540, 0.9}, {1540, 0.9}, {1540, 0.9}, {400, 0.8},
                                                     {1540, 0.9}};
    LagTrack t;
    t.window = 1600;
    for (size_t i = 0; i < in.size(); ++i)
        t.points.push_back({static_cast<long>(i * 800), in[i].first, in[i].second});
    DropStrays(t, 0.7, 240);
    std::vector<long> lags;
    for (const LagPoint& p : t.points)
        lags.push_back(p.lag);
    EXPECT_EQ(lags, (std::vector<long>{1700, 1700, 1710, 1700, 1660, 1700, 1540, 1540, 1540, 1540, 400, 1540}));
}

TEST(SpectralDistance, IsZeroForTheSameFrameAndLargeAgainstSilence)
{
    const std::vector<int16_t> s = bursts(0.1, 3);
    const std::vector<int16_t> quiet(SPEECH_FRAME, 0);
    EXPECT_DOUBLE_EQ(SpectralDistance(s.data(), s.data()), 0.0);
    EXPECT_GT(SpectralDistance(s.data(), quiet.data()), 30.0);
    EXPECT_DOUBLE_EQ(SpectralDistance(quiet.data(), quiet.data()), 0.0);
    // Half the level: 6 dB in every bin.
    std::vector<int16_t> half(s.begin(), s.begin() + SPEECH_FRAME);
    for (int16_t& v : half)
        v = static_cast<int16_t>(v / 2);
    EXPECT_NEAR(SpectralDistance(s.data(), half.data()), 6.0, 0.3);
}
