// The virtual sound card's echo path: a capture device hears what a playback
// device of the same definition played echo_delay_ms earlier, scaled by
// echo_gain. Plain alsa-lib calls, no engine; the delay is found by
// cross-correlation and checked against the instants the streams started.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "process.h"
#include "wav.h"

using namespace testsupport;

namespace {

constexpr unsigned kRate = 8000;
// 400 ms buffers in 100 ms periods: a busy machine does not underrun them.
constexpr unsigned kLatencyUs = 400000;

long long MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<int16_t> Noise(size_t n, unsigned seed, int peak)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(-peak, peak);
    std::vector<int16_t> v(n);
    for (auto& s : v)
        s = static_cast<int16_t>(d(gen));
    return v;
}

// One direction of a definition, opened as the engine's devices are
// (interleaved, mono S16_LE, 8000 Hz); closed by the destructor.
struct Stream {
    snd_pcm_t* h = nullptr;
    long long startLo = 0, startHi = 0;  // the stream started between these instants
    int err = 0;                         // the first error of the thread that ran it

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream()
    {
        if (h)
            snd_pcm_close(h);
    }
    int Open(const std::string& name, snd_pcm_stream_t dir)
    {
        int e = snd_pcm_open(&h, name.c_str(), dir, 0);
        if (e < 0) {
            h = nullptr;
            return e;
        }
        e = snd_pcm_set_params(h, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 0, kLatencyUs);
        if (e < 0)
            return e;
        // the first write starts a playback stream
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(h, sw);
        snd_pcm_sw_params_set_start_threshold(h, sw, 1);
        return snd_pcm_sw_params(h, sw);
    }
    // Starts the stream now.
    void Start()
    {
        startLo = MonotonicNs();
        err = snd_pcm_start(h);
        startHi = MonotonicNs();
    }
    // Writes v in chunks; the stream starts with the first one.
    void Write(const std::vector<int16_t>& v, size_t chunk = 400)
    {
        for (size_t done = 0; done < v.size() && !err;) {
            bool first = snd_pcm_state(h) == SND_PCM_STATE_PREPARED;
            if (first)
                startLo = MonotonicNs();
            snd_pcm_sframes_t r = snd_pcm_writei(h, v.data() + done, std::min(chunk, v.size() - done));
            if (first && snd_pcm_state(h) != SND_PCM_STATE_PREPARED)
                startHi = MonotonicNs();
            if (r < 0)
                err = static_cast<int>(r);
            else
                done += static_cast<size_t>(r);
        }
    }
    // Plays v to its end.
    void Play(const std::vector<int16_t>& v)
    {
        Write(v);
        if (!err)
            err = snd_pcm_drain(h);
    }
    // Starts the stream and reads frames.
    std::vector<int16_t> Record(size_t frames)
    {
        std::vector<int16_t> got(frames);
        Start();
        for (size_t done = 0; done < frames && !err;) {
            snd_pcm_sframes_t r = snd_pcm_readi(h, got.data() + done, std::min<size_t>(160, frames - done));
            if (r < 0)
                err = static_cast<int>(r);
            else
                done += static_cast<size_t>(r);
        }
        return got;
    }
};

// How well heard[g] follows played[g - lag] over their overlap: the
// normalised correlation and the gain that fits best.
struct Fit {
    long lag = 0;
    double corr = 0, gain = 0;
};
Fit FitAt(const std::vector<int16_t>& heard, const std::vector<int16_t>& played, long lag, size_t length)
{
    double hp = 0, hh = 0, pp = 0;
    long first = std::max(0L, lag), last = std::min<long>(heard.size(), lag + static_cast<long>(length));
    for (long g = first; g < last; g++) {
        double h = heard[g], p = played[g - lag];
        hp += h * p;
        hh += h * h;
        pp += p * p;
    }
    Fit f;
    f.lag = lag;
    f.corr = hh > 0 && pp > 0 ? hp / std::sqrt(hh * pp) : 0;
    f.gain = pp > 0 ? hp / pp : 0;
    return f;
}

// The lag in [lo, hi] at which heard follows the first length frames of
// played best (cross-correlation).
Fit BestLag(const std::vector<int16_t>& heard, const std::vector<int16_t>& played, long lo, long hi,
            size_t length)
{
    Fit best;
    best.corr = -2;
    for (long lag = lo; lag <= hi; lag++) {
        Fit f = FitAt(heard, played, lag, std::min(length, played.size()));
        if (f.corr > best.corr)
            best = f;
    }
    return best;
}

// The lag, in frames of the capture stream after frames of the playback
// stream, at which an echo delayed by delayMs appears, given the windows of
// the two starts; one frame of rounding to each side.
struct LagRange {
    long lo, hi;
};
LagRange ExpectedLag(const Stream& mic, const Stream& spk, double delayMs)
{
    double d = delayMs * kRate / 1000.0;
    return {static_cast<long>(std::floor(d + (spk.startLo - mic.startHi) * 8e-6)) - 1,
            static_cast<long>(std::ceil(d + (spk.startHi - mic.startLo) * 8e-6)) + 1};
}

bool AllZero(const std::vector<int16_t>& v, long from, long to)
{
    from = std::max(0L, from);
    to = std::min<long>(to, v.size());
    return std::all_of(v.begin() + from, v.begin() + to, [](int16_t s) { return s == 0; });
}

class TestcardEchoTest : public ::testing::Test {
protected:
    TempDir dir{"testcard_echo"};
    AlsaConfig cfg{dir.path()};
};

// ---------------------------------------------------------------- delay and level

struct EchoCase {
    const char* name;
    bool timeline;
    double delayMs;
    double gain;
};

void PrintTo(const EchoCase& c, std::ostream* os)
{
    *os << c.name;
}

class EchoDelayAndLevel : public TestcardEchoTest, public ::testing::WithParamInterface<EchoCase> {};

// The capture (a silent microphone) hears the noise that was played, at the
// delay after it played and at the gain, as one copy: over the whole
// stretch the echo is the played signal at a single lag.
TEST_P(EchoDelayAndLevel, TheEchoOfWhatPlayedArrivesLaterByTheDelayAtTheGain)
{
    const EchoCase& c = GetParam();
    CardOptions options{{"capture", "silence"},
                        {"echo_gain", std::to_string(c.gain)},
                        {"echo_delay_ms", std::to_string(c.delayMs)}};
    if (c.timeline)
        options.push_back({"timeline", "true"});
    cfg.Device("default", options);
    cfg.Use();
    const std::vector<int16_t> played = Noise(kRate * 8 / 10, 7, 16000);
    Stream mic, spk;
    ASSERT_EQ(0, mic.Open("default", SND_PCM_STREAM_CAPTURE));
    ASSERT_EQ(0, spk.Open("default", SND_PCM_STREAM_PLAYBACK));
    const size_t frames = static_cast<size_t>(kRate * (0.1 + c.delayMs / 1000 + 0.8 + 0.6));
    std::vector<int16_t> heard;
    std::thread capture([&] { heard = mic.Record(frames); });
    SleepMs(100);
    spk.Play(played);
    capture.join();
    ASSERT_EQ(0, mic.err);
    ASSERT_EQ(0, spk.err) << "the playback did not run through";

    LagRange want = ExpectedLag(mic, spk, c.delayMs);
    Fit fit = BestLag(heard, played, want.lo - 400, want.hi + 400, kRate / 4);
    EXPECT_GE(fit.lag, want.lo) << "echo earlier than the delay";
    EXPECT_LE(fit.lag, want.hi) << "echo later than the delay";
    fit = FitAt(heard, played, fit.lag, played.size());
    EXPECT_GT(fit.corr, 0.99) << "the echo is not one copy of what played";
    EXPECT_NEAR(c.gain, fit.gain, 0.02);
    EXPECT_TRUE(AllZero(heard, 0, fit.lag)) << "heard something before the echo";
    EXPECT_TRUE(AllZero(heard, fit.lag + static_cast<long>(played.size()), static_cast<long>(heard.size())))
        << "heard something after the echo";
}

const EchoCase kEchoCases[] = {
    {"NoDelayFullGain", false, 0, 1.0},
    {"Delay30Gain05", false, 30, 0.5},
    {"Delay250Gain025", false, 250, 0.25},
    {"TimelineNoDelay", true, 0, 0.5},
    {"TimelineDelay30Gain05", true, 30, 0.5},
    {"TimelineLongestDelay", true, 1000, 0.1},
};
INSTANTIATE_TEST_SUITE_P(Cases, EchoDelayAndLevel, ::testing::ValuesIn(kEchoCases),
                         [](const ::testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });

// The echo is added to the microphone's own source and saturated at the
// limits of 16 bits, never wrapped.
TEST_F(TestcardEchoTest, EchoIsAddedToTheSourceAndSaturated)
{
    const std::string in = dir / "mouth.wav";
    const std::vector<int16_t> source = Noise(kRate * 3, 11, 20000);
    ASSERT_TRUE(WriteWav(in, source));
    const double gain = 0.75;
    cfg.Device("default", {{"capture", "wav:" + in}, {"echo_gain", "0.75"}, {"echo_delay_ms", "30"}});
    cfg.Use();
    const std::vector<int16_t> played = Noise(kRate / 2, 12, 32767);
    Stream mic, spk;
    ASSERT_EQ(0, mic.Open("default", SND_PCM_STREAM_CAPTURE));
    ASSERT_EQ(0, spk.Open("default", SND_PCM_STREAM_PLAYBACK));
    std::vector<int16_t> heard;
    std::thread capture([&] { heard = mic.Record(kRate * 3 / 2); });
    SleepMs(100);
    spk.Play(played);
    capture.join();
    ASSERT_EQ(0, mic.err);
    ASSERT_EQ(0, spk.err);

    // Without a timeline the n-th frame read is frame n of the source.
    std::vector<int16_t> echo(heard.size());
    for (size_t n = 0; n < heard.size(); n++)
        echo[n] = static_cast<int16_t>(std::clamp(heard[n] - source[n], -32768, 32767));
    LagRange want = ExpectedLag(mic, spk, 30);
    Fit fit = BestLag(echo, played, want.lo - 400, want.hi + 400, kRate / 4);
    ASSERT_GE(fit.lag, want.lo);
    ASSERT_LE(fit.lag, want.hi);
    long saturated = 0, wrong = 0;
    for (long n = 0; n < static_cast<long>(heard.size()); n++) {
        long p = n - fit.lag;
        long e = p >= 0 && p < static_cast<long>(played.size()) ? std::lrint(gain * played[p]) : 0;
        long sum = source[n] + e;
        long expected = std::clamp(sum, -32768L, 32767L);
        saturated += sum != expected;
        wrong += heard[n] != expected;
    }
    EXPECT_EQ(0, wrong) << "frames that are not source + gain x echo, saturated";
    EXPECT_GT(saturated, 100) << "the case does not reach the limits";
}

// ---------------------------------------------------------------- no echo

struct QuietCase {
    const char* name;
    bool timeline;
    const char* gain;  // nullptr: the option is not given
};

void PrintTo(const QuietCase& c, std::ostream* os)
{
    *os << c.name;
}

class NoEcho : public TestcardEchoTest, public ::testing::WithParamInterface<QuietCase> {};

// Without echo_gain, or with 0, the microphone hears its source and nothing
// else while the speaker plays.
TEST_P(NoEcho, TheMicrophoneHearsOnlyItsSource)
{
    const QuietCase& c = GetParam();
    const std::string in = dir / "mouth.wav";
    const std::vector<int16_t> source = Noise(kRate * 4, 13, 12000);
    ASSERT_TRUE(WriteWav(in, source));
    CardOptions options{{"capture", "wav:" + in}, {"echo_delay_ms", "30"}};
    if (c.gain)
        options.push_back({"echo_gain", c.gain});
    if (c.timeline)
        options.push_back({"timeline", "true"});
    cfg.Device("default", options);
    cfg.Use();
    Stream mic, spk;
    ASSERT_EQ(0, mic.Open("default", SND_PCM_STREAM_CAPTURE));
    ASSERT_EQ(0, spk.Open("default", SND_PCM_STREAM_PLAYBACK));
    std::vector<int16_t> heard;
    std::thread capture([&] { heard = mic.Record(kRate); });
    SleepMs(100);
    spk.Play(Noise(kRate / 2, 14, 16000));
    capture.join();
    ASSERT_EQ(0, mic.err);
    ASSERT_EQ(0, spk.err);
    if (c.timeline) {  // a stretch of the source, from where it was at the start
        auto at = std::search(source.begin(), source.end(), heard.begin(), heard.end());
        EXPECT_NE(source.end(), at) << "not the source alone";
    } else {
        EXPECT_TRUE(std::equal(heard.begin(), heard.end(), source.begin())) << "not the source alone";
    }
}

const QuietCase kQuietCases[] = {
    {"NoOption", false, nullptr},
    {"GainZero", false, "0"},
    {"TimelineNoOption", true, nullptr},
    {"TimelineGainZero", true, "0.0"},
};
INSTANTIATE_TEST_SUITE_P(Cases, NoEcho, ::testing::ValuesIn(kQuietCases),
                         [](const ::testing::TestParamInfo<QuietCase>& i) { return std::string(i.param.name); });

// Two definitions with the same options, each played and captured at once:
// each microphone hears its own speaker only.
TEST_F(TestcardEchoTest, TwoDefinitionsDoNotHearEachOther)
{
    const CardOptions options{{"capture", "silence"}, {"echo_gain", "1"}, {"echo_delay_ms", "30"}};
    cfg.Device("left", options);
    cfg.Device("right", options);
    cfg.Use();
    const std::vector<int16_t> played[2] = {Noise(kRate / 2, 15, 16000), Noise(kRate / 2, 16, 16000)};
    const char* names[2] = {"left", "right"};
    Stream mic[2], spk[2];
    std::vector<int16_t> heard[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, mic[i].Open(names[i], SND_PCM_STREAM_CAPTURE));
        ASSERT_EQ(0, spk[i].Open(names[i], SND_PCM_STREAM_PLAYBACK));
    }
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] { heard[i] = mic[i].Record(kRate * 3 / 2); });
    SleepMs(100);
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] { spk[i].Play(played[i]); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_EQ(0, mic[i].err);
        ASSERT_EQ(0, spk[i].err);
        LagRange own = ExpectedLag(mic[i], spk[i], 30), other = ExpectedLag(mic[i], spk[1 - i], 30);
        Fit fit = BestLag(heard[i], played[i], own.lo - 400, own.hi + 400, played[i].size());
        EXPECT_GT(fit.corr, 0.99) << "its own speaker is not all it hears";
        Fit cross = BestLag(heard[i], played[1 - i], other.lo - 400, other.hi + 400, played[1 - i].size());
        EXPECT_LT(std::fabs(cross.corr), 0.1) << "it hears the other definition's speaker";
    }
}

// ---------------------------------------------------------------- what played

class WhatPlayed : public TestcardEchoTest, public ::testing::WithParamInterface<bool> {};

// The echo is what the card's clock played: an underrun is silence in it,
// and frames dropped before they played are never heard.
TEST_P(WhatPlayed, UnderrunsAndDroppedFramesAreSilentInTheEcho)
{
    CardOptions options{{"capture", "silence"}, {"echo_gain", "1"}, {"echo_delay_ms", "30"}};
    if (GetParam())
        options.push_back({"timeline", "true"});
    cfg.Device("default", options);
    cfg.Use();
    const std::vector<int16_t> a = Noise(kRate * 3 / 10, 17, 16000), b = Noise(kRate * 4 / 10, 18, 16000);
    Stream mic, spk;
    ASSERT_EQ(0, mic.Open("default", SND_PCM_STREAM_CAPTURE));
    ASSERT_EQ(0, spk.Open("default", SND_PCM_STREAM_PLAYBACK));
    std::vector<int16_t> heard;
    std::thread capture([&] { heard = mic.Record(kRate * 2); });
    SleepMs(100);
    spk.Write(a);  // then nothing: it underruns when a has played
    const long long aLo = spk.startLo, aHi = spk.startHi;
    SleepMs(700);
    ASSERT_EQ(-EPIPE, snd_pcm_avail(spk.h)) << "an underrun";
    ASSERT_EQ(0, snd_pcm_prepare(spk.h));
    spk.Write(b);  // all of b fits the buffer at once
    SleepMs(100);
    ASSERT_EQ(0, snd_pcm_drop(spk.h));
    capture.join();
    ASSERT_EQ(0, mic.err);
    ASSERT_EQ(0, spk.err);

    long lagB;
    {
        LagRange want = ExpectedLag(mic, spk, 30);
        Fit fit = BestLag(heard, b, want.lo - 400, want.hi + 400, 400);
        ASSERT_GE(fit.lag, want.lo);
        ASSERT_LE(fit.lag, want.hi);
        lagB = fit.lag;
    }
    spk.startLo = aLo;
    spk.startHi = aHi;
    LagRange want = ExpectedLag(mic, spk, 30);
    Fit fitA = BestLag(heard, a, want.lo - 400, want.hi + 400, 400);
    ASSERT_GE(fitA.lag, want.lo);
    ASSERT_LE(fitA.lag, want.hi);
    const long endA = fitA.lag + static_cast<long>(a.size());
    ASSERT_LE(endA, static_cast<long>(heard.size()));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), heard.begin() + fitA.lag)) << "a is heard whole";
    EXPECT_TRUE(AllZero(heard, 0, fitA.lag)) << "before a";
    EXPECT_GT(lagB - endA, static_cast<long>(kRate / 5)) << "the underrun is not there";
    EXPECT_TRUE(AllZero(heard, endA, lagB)) << "the underrun is not silent";
    long heardOfB = 0;
    while (heardOfB < static_cast<long>(b.size()) && lagB + heardOfB < static_cast<long>(heard.size()) &&
           heard[lagB + heardOfB] == b[heardOfB])
        heardOfB++;
    EXPECT_GE(heardOfB, 400) << "b played for 100 ms";
    EXPECT_LE(heardOfB, static_cast<long>(b.size()) - 400) << "dropped frames were heard";
    EXPECT_TRUE(AllZero(heard, lagB + heardOfB, static_cast<long>(heard.size()))) << "after the drop";
}

INSTANTIATE_TEST_SUITE_P(Clock, WhatPlayed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Timeline" : "OwnClock"; });

// ---------------------------------------------------------------- a changing echo path

// How well heard[g] follows gain x played[g - lag] over heard frames [from, to).
Fit SegmentFit(const std::vector<int16_t>& heard, const std::vector<int16_t>& played, long from, long to, long lag)
{
    double hp = 0, hh = 0, pp = 0;
    for (long g = std::max(from, lag); g < std::min<long>(to, heard.size()); g++) {
        const long p = g - lag;
        if (p >= static_cast<long>(played.size()))
            break;
        hp += double(heard[g]) * played[p];
        hh += double(heard[g]) * heard[g];
        pp += double(played[p]) * played[p];
    }
    Fit f;
    f.lag = lag;
    f.corr = hh > 0 && pp > 0 ? hp / std::sqrt(hh * pp) : 0;
    f.gain = pp > 0 ? hp / pp : 0;
    return f;
}

// While the devices are open and playing, echo_path_file gives the echo
// path a new gain and delay; content that does not read as both changes
// nothing; without the file the options' path is back.
TEST_F(TestcardEchoTest, AnEchoPathFileChangesThePathWhileTheDevicesRun)
{
    const std::string control = dir / "echo-path";
    cfg.Device("default", {{"capture", "silence"}, {"echo_gain", "0.5"}, {"echo_delay_ms", "30"},
                           {"echo_path_file", control}});
    cfg.Use();
    const long phase = kRate * 6 / 10;  // each state of the file for 0.6 s
    const std::vector<int16_t> played = Noise(4 * phase, 21, 16000);
    Stream mic, spk;
    ASSERT_EQ(0, mic.Open("default", SND_PCM_STREAM_CAPTURE));
    ASSERT_EQ(0, spk.Open("default", SND_PCM_STREAM_PLAYBACK));
    std::vector<int16_t> heard;
    std::thread capture([&] { heard = mic.Record(static_cast<size_t>(4 * phase + kRate)); });
    SleepMs(100);
    long long changedNs[3] = {0, 0, 0};
    std::thread control_writer([&] {
        const char* texts[3] = {"0.25 120\n", "loud 5", nullptr};
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; i++) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(700 + 600 * i));
            if (texts[i]) {
                WriteFile(control + ".new", texts[i]);
                std::rename((control + ".new").c_str(), control.c_str());
            } else {
                std::remove(control.c_str());
            }
            changedNs[i] = MonotonicNs();
        }
    });
    spk.Play(played);
    control_writer.join();
    capture.join();
    ASSERT_EQ(0, mic.err);
    ASSERT_EQ(0, spk.err);

    struct Expect {
        double delayMs, gain;
    };
    // Between the changes (100 ms from either): the options' path, the
    // file's, still the file's (bad content), the options' again.
    const Expect expect[4] = {{30, 0.5}, {120, 0.25}, {120, 0.25}, {30, 0.5}};
    const long long bounds[5] = {spk.startHi, changedNs[0], changedNs[1], changedNs[2], spk.startLo + 4 * phase * 125000LL};
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE("stretch " + std::to_string(k));
        const long from = static_cast<long>((bounds[k] - mic.startLo) * 8e-6) + kRate / 10;
        const long to = static_cast<long>((bounds[k + 1] - mic.startHi) * 8e-6) + (k == 3 ? 0 : -static_cast<long>(kRate) / 10);
        ASSERT_GT(to - from, kRate / 4) << "the machine was too slow for the stretches";
        const LagRange want = ExpectedLag(mic, spk, expect[k].delayMs);
        Fit best;
        best.corr = -2;
        for (long lag = want.lo - 400; lag <= want.hi + 400; lag++) {
            const Fit f = SegmentFit(heard, played, from, to, lag);
            if (f.corr > best.corr)
                best = f;
        }
        EXPECT_GE(best.lag, want.lo);
        EXPECT_LE(best.lag, want.hi);
        EXPECT_GT(best.corr, 0.99);
        EXPECT_NEAR(expect[k].gain, best.gain, 0.02);
    }
}

// ---------------------------------------------------------------- options

struct BadValue {
    const char* option;
    const char* value;
};

// Every bad value of the echo options makes the open fail with -EINVAL, in
// both directions; the limits themselves are accepted.
TEST_F(TestcardEchoTest, BadValuesAreRefusedAtOpen)
{
    const BadValue bad[] = {
        {"echo_gain", "-0.1"}, {"echo_gain", "1.5"},     {"echo_gain", "loud"},  {"echo_gain", "nan"},
        {"echo_gain", "inf"},  {"echo_delay_ms", "-1"},  {"echo_delay_ms", "1000.5"},
        {"echo_delay_ms", "soon"}, {"echo_delay_ms", "nan"},
    };
    for (const BadValue& v : bad) {
        SCOPED_TRACE(std::string(v.option) + " " + v.value);
        CardOptions options{{v.option, v.value}};
        if (std::string(v.option) != "echo_gain")
            options.push_back({"echo_gain", "0.5"});
        cfg.Device("default", options);
        cfg.Use();
        for (snd_pcm_stream_t dir : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
            snd_pcm_t* h = nullptr;
            EXPECT_EQ(-EINVAL, snd_pcm_open(&h, "default", dir, 0));
            if (h)
                snd_pcm_close(h);
        }
    }
    cfg.Device("default", {{"echo_gain", "1"}, {"echo_delay_ms", "1000"}});
    cfg.Use();
    for (snd_pcm_stream_t dir : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
        Stream s;
        EXPECT_EQ(0, s.Open("default", dir));
    }
}

}  // namespace
