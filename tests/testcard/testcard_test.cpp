// The virtual sound card's own tests: pacing, data in and out, skew,
// negotiation and the faults it injects. Plain alsa-lib calls, no engine.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "process.h"
#include "thread_usage.h"
#include "wav.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct PcmSetup {
    snd_pcm_uframes_t period = 170;
    snd_pcm_uframes_t buffer = 680;
    snd_pcm_uframes_t startThreshold = 1;
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
    snd_pcm_uframes_t availMin = 0;  // 0: ALSA's default
};

// One opened and configured PCM; closed by the destructor.
class Pcm {
public:
    Pcm() = default;
    ~Pcm() { Close(); }
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;

    // 0 or the first failing ALSA result.
    int Open(const char* name, snd_pcm_stream_t stream, const PcmSetup& s = PcmSetup())
    {
        int err = snd_pcm_open(&h, name, stream, 0);
        if (err < 0) {
            h = nullptr;
            return err;
        }
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_hw_params_any(h, hw);
        if ((err = snd_pcm_hw_params_set_access(h, hw, s.access)) < 0 ||
            (err = snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
            (err = snd_pcm_hw_params_set_channels(h, hw, 1)) < 0)
            return err;
        unsigned rate = 8000;
        if ((err = snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr)) < 0)
            return err;
        period = s.period;
        snd_pcm_hw_params_set_period_size_near(h, hw, &period, nullptr);
        buffer = s.buffer;
        snd_pcm_hw_params_set_buffer_size_near(h, hw, &buffer);
        if ((err = snd_pcm_hw_params(h, hw)) < 0)
            return err;
        snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
        snd_pcm_hw_params_get_buffer_size(hw, &buffer);
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(h, sw);
        snd_pcm_sw_params_set_start_threshold(h, sw, s.startThreshold);
        if (s.availMin)
            snd_pcm_sw_params_set_avail_min(h, sw, s.availMin);
        return snd_pcm_sw_params(h, sw);
    }
    void Close()
    {
        if (h)
            snd_pcm_close(h);
        h = nullptr;
    }
    // Reads/writes all frames or returns the first error.
    long Read(std::vector<int16_t>& out, size_t frames, size_t chunk = 160)
    {
        out.resize(frames);
        size_t done = 0;
        while (done < frames) {
            size_t n = std::min(chunk, frames - done);
            snd_pcm_sframes_t r = snd_pcm_readi(h, out.data() + done, n);
            if (r < 0)
                return r;
            done += static_cast<size_t>(r);
        }
        return static_cast<long>(done);
    }
    long Write(const std::vector<int16_t>& in, size_t chunk = 170)
    {
        size_t done = 0;
        while (done < in.size()) {
            size_t n = std::min(chunk, in.size() - done);
            snd_pcm_sframes_t r = snd_pcm_writei(h, in.data() + done, n);
            if (r < 0)
                return r;
            done += static_cast<size_t>(r);
        }
        return static_cast<long>(done);
    }

    snd_pcm_t* h = nullptr;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
};

std::vector<int16_t> Ramp(size_t n)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<int16_t>((i * 37) % 65536 - 32768);
    return v;
}

std::vector<int16_t> Noise(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int16_t> v(n);
    for (auto& s : v)
        s = static_cast<int16_t>(d(gen));
    return v;
}

long long MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Where needle occurs whole in haystack, searched from first to last
// (inclusive; clamped to the haystack); -1 when it does not.
long Find(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle, long first, long last)
{
    first = std::max(first, 0L);
    last = std::min(last, static_cast<long>(haystack.size()) - static_cast<long>(needle.size()));
    for (long at = first; at <= last; at++) {
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + at))
            return at;
    }
    return -1;
}

// The timeline frames (8000 Hz from origin) of the instants between lo and
// hi, one frame of rounding to each side.
struct FrameWindow {
    long first, last;
};
FrameWindow Frames(long long origin, long long lo, long long hi)
{
    return {static_cast<long>(std::floor((lo - origin) * 8e-6)) - 1,
            static_cast<long>(std::ceil((hi - origin) * 8e-6)) + 1};
}

bool AllZero(const std::vector<int16_t>& v, long from, long to)
{
    return std::all_of(v.begin() + from, v.begin() + to, [](int16_t s) { return s == 0; });
}

class TestcardTest : public ::testing::Test {
protected:
    TempDir dir{"testcard"};
    AlsaConfig cfg{dir.path()};

    void Use(const CardOptions& options, const char* name = "default")
    {
        cfg.Device(name, options);
        cfg.Use();
    }
};

// ---------------------------------------------------------------- negotiation

TEST_F(TestcardTest, GrantsTheRequestedPeriodAndBuffer)
{
    Use({});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK));
    EXPECT_EQ(170u, pcm.period);
    EXPECT_EQ(680u, pcm.buffer);
}

TEST_F(TestcardTest, ForcedPeriodIsGrantedInstead)
{
    Use({{"period_frames", "160"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    EXPECT_EQ(160u, pcm.period);
    EXPECT_EQ(640u, pcm.buffer);
}

TEST_F(TestcardTest, OffersOnlyMonoS16At8000)
{
    Use({});
    snd_pcm_t* h = nullptr;
    ASSERT_EQ(0, snd_pcm_open(&h, "default", SND_PCM_STREAM_PLAYBACK, 0));
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(h, hw);
    EXPECT_LT(snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S32_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_set_channels(h, hw, 2), 0);
    EXPECT_LT(snd_pcm_hw_params_set_rate(h, hw, 44100, 0), 0);
    EXPECT_EQ(0, snd_pcm_hw_params_set_rate(h, hw, 8000, 0));
    snd_pcm_close(h);
}

TEST_F(TestcardTest, UnknownOptionOrMissingSourceFailsTheOpen)
{
    Use({{"no_such_option", "1"}});
    snd_pcm_t* h = nullptr;
    EXPECT_EQ(-EINVAL, snd_pcm_open(&h, "default", SND_PCM_STREAM_PLAYBACK, 0));
    Use({{"timeline", "true"}, {"timeline_origin_ns", "soon"}});
    EXPECT_EQ(-EINVAL, snd_pcm_open(&h, "default", SND_PCM_STREAM_PLAYBACK, 0));
    Use({{"capture", "wav:" + dir / "missing.wav"}});
    EXPECT_EQ(-ENOENT, snd_pcm_open(&h, "default", SND_PCM_STREAM_CAPTURE, 0));
}

// ---------------------------------------------------------------- pacing and data

// Transfers that take the time the card's clock gives them: all the frames
// move, without an error, in a time between lo and hi seconds.
struct TimedTransfer {
    const char* name;
    CardOptions options;
    snd_pcm_stream_t stream;
    PcmSetup setup;
    size_t frames;
    double lo, hi;
};

void PrintTo(const TimedTransfer& t, std::ostream* os)
{
    *os << t.name;
}

class TestcardTimedTransfer : public TestcardTest, public ::testing::WithParamInterface<TimedTransfer> {};

TEST_P(TestcardTimedTransfer, TakesItsTime)
{
    const TimedTransfer& t = GetParam();
    Use(t.options);
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", t.stream, t.setup));
    std::vector<int16_t> data(t.frames);
    auto t0 = Clock::now();
    ASSERT_EQ(static_cast<long>(t.frames),
              t.stream == SND_PCM_STREAM_CAPTURE ? pcm.Read(data, t.frames) : pcm.Write(data));
    double s = Seconds(t0);
    EXPECT_GT(s, t.lo);
    EXPECT_LT(s, t.hi);
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, TestcardTimedTransfer,
    ::testing::Values(
        TimedTransfer{"OneSecondOfCaptureTakesAboutOneSecond", {{"capture", "tone:440:8000"}}, SND_PCM_STREAM_CAPTURE,
                      PcmSetup(), 8000, 0.95, 1.6},
        // 0.2 s of audio and the 400 ms stall, no error.
        TimedTransfer{"StallAtAPositionBlocksTheRead", {{"stall_at", "800"}, {"stall_ms", "400"}},
                      SND_PCM_STREAM_CAPTURE, PcmSetup(), 1600, 0.55, 1.2},
        // 0.3 s of audio and the 500 ms stall.
        TimedTransfer{"StallAfterATimeBlocksTheWrite", {{"stall_after_ms", "100"}, {"stall_ms", "500"}},
                      SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 1}, 2400, 0.6, 1.3}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TestcardTest, PlaybackIsPacedAndRecordedSampleForSample)
{
    const std::string out = dir / "out.wav";
    Use({{"playback", out}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 510}));
    std::vector<int16_t> sent = Ramp(8000 + 680);
    auto t0 = Clock::now();
    ASSERT_EQ(static_cast<long>(sent.size()), pcm.Write(sent));
    double s = Seconds(t0);  // the last buffer is still queued
    EXPECT_GT(s, 0.95);
    EXPECT_LT(s, 1.6);
    ASSERT_EQ(0, snd_pcm_drain(pcm.h));
    pcm.Close();
    WavData w;
    ASSERT_TRUE(ReadWav(out, w));
    EXPECT_EQ(8000u, w.rate);
    EXPECT_EQ(1u, w.channels);
    EXPECT_EQ(sent, w.samples);
}

TEST_F(TestcardTest, RecordingHeaderIsValidWhileTheDeviceIsOpen)
{
    const std::string out = dir / "open.wav";
    Use({{"playback", out}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK));
    std::vector<int16_t> sent = Ramp(8000 * 3 / 2);
    ASSERT_EQ(static_cast<long>(sent.size()), pcm.Write(sent));
    // Still open: the header has been refreshed within the last second.
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    unsigned char h[44];
    ASSERT_EQ(44u, std::fread(h, 1, 44, f));
    std::fclose(f);
    uint32_t dataBytes = h[40] | (h[41] << 8) | (h[42] << 16) | (static_cast<uint32_t>(h[43]) << 24);
    EXPECT_GE(dataBytes, 2u * 8000u * 3 / 4);
    EXPECT_LE(dataBytes, 2u * sent.size());
    EXPECT_EQ(0, std::memcmp(h, "RIFF", 4));
    std::vector<int16_t> head = ReadWavSamples(out);
    ASSERT_FALSE(head.empty());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), sent.begin()));
}

// Writes all of data as an application that recovers from underruns does
// (prepare and go on with the frames not yet taken); the underruns it met
// are counted. 0 or the first error other than an underrun.
static int WriteThroughUnderruns(Pcm& pcm, const std::vector<int16_t>& data, int& underruns, size_t chunk = 170)
{
    size_t done = 0;
    while (done < data.size()) {
        snd_pcm_sframes_t r = snd_pcm_writei(pcm.h, data.data() + done, std::min(chunk, data.size() - done));
        if (r == -EPIPE) {
            underruns++;
            if (int err = snd_pcm_prepare(pcm.h); err < 0)
                return err;
            continue;
        }
        if (r < 0)
            return static_cast<int>(r);
        done += static_cast<size_t>(r);
    }
    return 0;
}

// Without a timeline a recording holds every frame the card took, once, in
// order, whether or not the stream underran on the way (a slow writer on a
// loaded machine underruns now and then; xrun_at makes one sure).
TEST_F(TestcardTest, AppendContinuesAnEarlierRecording)
{
    for (const char* xrunAt : {"", "300"}) {
        SCOPED_TRACE(std::string("xrun_at ") + xrunAt);
        const std::string out = dir / (std::string("append") + xrunAt + ".wav");
        CardOptions options{{"playback", out}, {"append", "true"}};
        if (*xrunAt)
            options.push_back({"xrun_at", xrunAt});
        Use(options);
        std::vector<int16_t> first = Ramp(1000), second = Noise(700, 5);
        int underruns = 0;
        for (const auto* part : {&first, &second}) {
            Pcm pcm;
            ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK));
            ASSERT_EQ(0, WriteThroughUnderruns(pcm, *part, underruns));
        }
        if (*xrunAt) {
            EXPECT_GE(underruns, 1);
        }
        std::vector<int16_t> both = first;
        both.insert(both.end(), second.begin(), second.end());
        EXPECT_EQ(both, ReadWavSamples(out));
    }
}

TEST_F(TestcardTest, CaptureDeliversTheWavSourceThenSilence)
{
    const std::string in = dir / "in.wav";
    std::vector<int16_t> src = Noise(3000, 7);
    ASSERT_TRUE(WriteWav(in, src));
    Use({{"capture", "wav:" + in}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got;
    ASSERT_EQ(3400, pcm.Read(got, 3400));
    EXPECT_TRUE(std::equal(src.begin(), src.end(), got.begin()));
    for (size_t i = 3000; i < got.size(); i++)
        ASSERT_EQ(0, got[i]) << i;
}

TEST_F(TestcardTest, LoopedWavSourceStartsAgain)
{
    const std::string in = dir / "loop.wav";
    std::vector<int16_t> src = Noise(1000, 11);
    ASSERT_TRUE(WriteWav(in, src));
    Use({{"capture", in}, {"loop", "true"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got;
    ASSERT_EQ(2500, pcm.Read(got, 2500, 170));
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(src[i % 1000], got[i]) << i;
}

TEST_F(TestcardTest, ToneHasItsFrequencyAndAmplitude)
{
    Use({{"capture", "tone:1000:10000"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got;
    ASSERT_EQ(4000, pcm.Read(got, 4000));
    int peak = 0, crossings = 0;
    for (size_t i = 0; i < got.size(); i++) {
        peak = std::max(peak, std::abs(static_cast<int>(got[i])));
        if (i && (got[i - 1] < 0) != (got[i] < 0))
            crossings++;
    }
    EXPECT_NEAR(10000, peak, 50);
    EXPECT_NEAR(2 * 1000 * 4000 / 8000, crossings, 4);  // two per cycle
}

TEST_F(TestcardTest, SilenceIsTheDefaultSource)
{
    Use({});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got;
    ASSERT_EQ(800, pcm.Read(got, 800));
    for (int16_t s : got)
        ASSERT_EQ(0, s);
}

TEST_F(TestcardTest, SkewChangesTheRateMeasurably)
{
    cfg.Device("nominal", {});
    cfg.Device("fast", {{"skew_ppm", "100000"}});
    cfg.Use();
    PcmSetup big{400, 16000, 1};
    Pcm a, b;
    ASSERT_EQ(0, a.Open("nominal", SND_PCM_STREAM_CAPTURE, big));
    ASSERT_EQ(0, b.Open("fast", SND_PCM_STREAM_CAPTURE, big));
    ASSERT_EQ(0, snd_pcm_start(a.h));
    ASSERT_EQ(0, snd_pcm_start(b.h));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    snd_pcm_sframes_t fa = snd_pcm_avail(a.h);
    snd_pcm_sframes_t fb = snd_pcm_avail(b.h);
    ASSERT_GT(fa, 4000);
    ASSERT_GT(fb, 4000);
    EXPECT_NEAR(1.10, static_cast<double>(fb) / static_cast<double>(fa), 0.02);
}

TEST_F(TestcardTest, BlockedWritesWakeAboutOncePerPeriod)
{
    Use({});
    Pcm pcm;
    PcmSetup s{170, 680, 510};
    s.availMin = 21;  // as the engine asks
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, s));
    ASSERT_EQ(680, pcm.Write(std::vector<int16_t>(680), 680));
    const ThreadUsageSince usage;
    auto t0 = Clock::now();
    ASSERT_EQ(170 * 47, pcm.Write(std::vector<int16_t>(170 * 47), 170));
    double s1 = Seconds(t0);
    const ThreadUse used = usage.Now();
    EXPECT_GT(s1, 0.9);
    EXPECT_GE(used.wakeups, 30);   // it did block
    EXPECT_LE(used.wakeups, 100);  // about one per period (47), not one per avail_min (376)
    EXPECT_LT(used.cpuSeconds, 0.1 * s1);
}

// 160-frame reads on 170-frame periods, as the engine reads: a blocked read
// returns at every period boundary, and one read in 17 finds a whole block
// left over and returns at once (16 periods of 10 spare frames). The reader
// comes back 1 ms after each read, as a busy machine brings it back late:
// then it has taken a few frames past the boundary, and a card that waited
// for a whole avail_min again woke it only every second period, for two
// blocks at once.
TEST_F(TestcardTest, BlockedReadsReturnOncePerPeriodBoundary)
{
    Use({});
    Pcm pcm;
    PcmSetup s{170, 680, 510};
    s.availMin = 21;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE, s));
    ASSERT_EQ(0, snd_pcm_start(pcm.h));
    std::vector<int16_t> block(160);
    const int reads = 170;  // 160 x 170 frames = 160 periods, 3.4 s
    std::vector<double> gaps;
    auto last = Clock::now();
    for (int i = 0; i < reads; ++i) {
        ASSERT_EQ(160, snd_pcm_readi(pcm.h, block.data(), 160));
        auto now = Clock::now();
        if (i > 0)
            gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int quick = 0, onePeriod = 0, twoPeriods = 0;
    for (double g : gaps) {
        quick += g < 8;
        onePeriod += g >= 12 && g < 32;
        twoPeriods += g >= 35 && g < 50;
    }
    // Expected: about 10 quick returns (169 / 17) and the rest one period
    // apart; a late wake-up on a loaded machine shortens one gap and
    // lengthens another, so the bounds are wide.
    EXPECT_GE(quick, 5);
    EXPECT_LE(quick, 30) << "reads returned in pairs";
    EXPECT_GE(onePeriod, 120);
    EXPECT_LE(twoPeriods, 15);
}

// ready_early: the playback descriptor wakes a waiter when the given number
// of frames fewer than avail_min are free, as a sound server's plugin does,
// so snd_pcm_wait returns while alsa-lib still counts less than a period.
TEST_F(TestcardTest, EarlyDescriptorWakesBeforeAPeriodIsFree)
{
    // Long periods (128 ms), so that a waiter woken late on a loaded
    // machine still finds less than a period free.
    Use({{"ready_early", "1000"}});
    Pcm pcm;
    PcmSetup s{1024, 4096, 3072};
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, s));
    ASSERT_EQ(1024u, pcm.period);
    ASSERT_EQ(4096, pcm.Write(std::vector<int16_t>(4096), 4096));
    ASSERT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(pcm.h));
    EXPECT_EQ(1, snd_pcm_wait(pcm.h, 1000));
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm.h);
    EXPECT_GE(avail, 24);
    EXPECT_LT(avail, 1024) << "woke only when a period was free";
}

TEST_F(TestcardTest, MmapAccessWorks)
{
    const std::string out = dir / "mmap.wav";
    Use({{"playback", out}});
    Pcm pcm;
    PcmSetup s{170, 680, 510, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, s));
    std::vector<int16_t> sent = Ramp(2000);
    size_t done = 0;
    while (done < sent.size()) {
        snd_pcm_sframes_t r = snd_pcm_mmap_writei(pcm.h, sent.data() + done, std::min<size_t>(170, sent.size() - done));
        ASSERT_GT(r, 0);
        done += static_cast<size_t>(r);
    }
    ASSERT_EQ(0, snd_pcm_drain(pcm.h));
    pcm.Close();
    EXPECT_EQ(sent, ReadWavSamples(out));
}

// ---------------------------------------------------------------- timeline

// Writes v, the first period with start threshold 1 starting the stream;
// the window holds the instant of the start.
void WriteFromStart(Pcm& pcm, const std::vector<int16_t>& v, long long& lo, long long& hi)
{
    lo = MonotonicNs();
    ASSERT_EQ(170, snd_pcm_writei(pcm.h, v.data(), 170));
    hi = MonotonicNs();
    std::vector<int16_t> rest(v.begin() + 170, v.end());
    ASSERT_EQ(static_cast<long>(rest.size()), pcm.Write(rest));
}

// Sample k of a timeline recording is what played k / rate after the
// origin: the time before the open, an underrun, a dropped stream and a
// closed device are silence in their places, frames dropped unplayed are
// not in the file, and a reopened device goes on in the same file.
TEST_F(TestcardTest, TimelineRecordingHoldsSilenceWhereNothingPlayed)
{
    const std::string out = dir / "timeline.wav";
    const long long origin = MonotonicNs();
    Use({{"playback", out}, {"timeline", "true"}, {"timeline_origin_ns", std::to_string(origin)}});
    const std::vector<int16_t> a = Noise(1600, 1), b = Noise(2400, 2), c = Noise(800, 3), d = Noise(800, 4);
    long long lo[4], hi[4];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        Pcm pcm;
        ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 1}));
        WriteFromStart(pcm, a, lo[0], hi[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_EQ(-EPIPE, snd_pcm_avail(pcm.h)) << "an underrun";
        ASSERT_EQ(0, snd_pcm_prepare(pcm.h));
        WriteFromStart(pcm, b, lo[1], hi[1]);
        ASSERT_EQ(0, snd_pcm_drop(pcm.h));  // up to a buffer of b never plays
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(0, snd_pcm_prepare(pcm.h));
        WriteFromStart(pcm, c, lo[2], hi[2]);
        ASSERT_EQ(0, snd_pcm_drain(pcm.h));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        Pcm pcm;
        ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 1}));
        WriteFromStart(pcm, d, lo[3], hi[3]);
        ASSERT_EQ(0, snd_pcm_drain(pcm.h));
    }
    const std::vector<int16_t> rec = ReadWavSamples(out);
    const std::vector<int16_t>* parts[] = {&a, &b, &c, &d};
    long end = 0;  // where silence begins after the previous part
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("part " + std::to_string(i));
        const std::vector<int16_t>& part = *parts[i];
        FrameWindow w = Frames(origin, lo[i], hi[i]);
        // the first 160 frames are played whatever comes later
        long at = Find(rec, std::vector<int16_t>(part.begin(), part.begin() + 160), w.first, w.last);
        ASSERT_GE(at, 0) << "not where it played, between frames " << w.first << " and " << w.last;
        ASSERT_GE(at, end);
        EXPECT_TRUE(AllZero(rec, end, at)) << "silence before it";
        long played = 0;
        while (played < static_cast<long>(part.size()) && at + played < static_cast<long>(rec.size()) &&
               rec[at + played] == part[played])
            played++;
        if (i == 1) {  // dropped while a buffer was queued; at most that is missing
            EXPECT_GE(played, static_cast<long>(part.size()) - 680 - 170);
        } else {
            EXPECT_EQ(static_cast<long>(part.size()), played);
        }
        end = at + played;
    }
    EXPECT_EQ(static_cast<size_t>(end), rec.size()) << "the file ends with the last frame played";
}

// A timeline capture hears the source where it is at the instant of capture
// (from the first open of the definition, the default origin): after a
// drop and after a close and reopen it goes on at the current time, not
// where it stopped or at the start of the file.
TEST_F(TestcardTest, TimelineCaptureHearsTheSourceAtTheCurrentTime)
{
    const std::string in = dir / "speech.wav";
    const std::vector<int16_t> src = Noise(8000 * 5, 21);
    ASSERT_TRUE(WriteWav(in, src));
    Use({{"capture", "wav:" + in}, {"timeline", "true"}});
    long long openLo = MonotonicNs();
    auto pcm = std::make_unique<Pcm>();
    ASSERT_EQ(0, pcm->Open("default", SND_PCM_STREAM_CAPTURE, PcmSetup{170, 680, 1}));
    long long openHi = MonotonicNs();
    auto heardAtTheStart = [&](long readFrames) {
        long long lo = MonotonicNs();
        std::vector<int16_t> got;
        ASSERT_EQ(readFrames, pcm->Read(got, readFrames));
        long long hi = MonotonicNs();
        // the stream started within [lo, hi], the origin within [openLo, openHi]
        FrameWindow w{Frames(openHi, lo, lo).first, Frames(openLo, hi, hi).last};
        EXPECT_GE(Find(src, got, w.first, w.last), 0)
            << "not the source between frames " << w.first << " and " << w.last;
    };
    heardAtTheStart(800);
    ASSERT_EQ(0, snd_pcm_drop(pcm->h));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(0, snd_pcm_prepare(pcm->h));
    heardAtTheStart(800);
    pcm.reset();
    // Freeing alsa-lib's configuration also lets it unload the card's
    // module; the origin outlives that.
    cfg.Use();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pcm = std::make_unique<Pcm>();
    ASSERT_EQ(0, pcm->Open("default", SND_PCM_STREAM_CAPTURE, PcmSetup{170, 680, 1}));
    heardAtTheStart(1600);
}

// Two processes given one origin share its time axis: a microphone in one
// process, piped to a speaker in another, shows up in the speaker's
// recording later than in the microphone's file by the path's delay only
// (never earlier, and not by the time the second process started later).
TEST_F(TestcardTest, TwoProcessesShareATimelineOrigin)
{
    const std::string in = dir / "speech.wav", out = dir / "ear.wav";
    const std::vector<int16_t> src = Noise(8000 * 4, 33);
    ASSERT_TRUE(WriteWav(in, src));
    const long long origin = MonotonicNs();
    const std::string originText = std::to_string(origin);
    cfg.Device("mic", {{"capture", "wav:" + in}, {"timeline", "true"}, {"timeline_origin_ns", originText}});
    cfg.Device("spk", {{"playback", out}, {"timeline", "true"}, {"timeline_origin_ns", originText}});
    cfg.Use();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // the talker: 1.2 s from the microphone into the pipe
        close(pipeFds[0]);
        snd_pcm_t* h = nullptr;
        if (snd_pcm_open(&h, "mic", SND_PCM_STREAM_CAPTURE, 0) < 0 ||
            snd_pcm_set_params(h, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 8000, 0, 85000) < 0)
            _exit(2);
        int16_t block[160];
        for (int i = 0; i < 60; i++) {
            if (snd_pcm_readi(h, block, 160) != 160 || write(pipeFds[1], block, sizeof(block)) != sizeof(block))
                _exit(3);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    {
        Pcm spk;
        ASSERT_EQ(0, spk.Open("spk", SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 510}));
        int16_t block[160];
        size_t have = 0;
        ssize_t r;
        while ((r = read(pipeFds[0], reinterpret_cast<char*>(block) + have, sizeof(block) - have)) > 0) {
            have += static_cast<size_t>(r);
            if (have == sizeof(block)) {
                ASSERT_EQ(160, snd_pcm_writei(spk.h, block, 160));
                have = 0;
            }
        }
        ASSERT_EQ(0, snd_pcm_drain(spk.h));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_EQ(0, ExitCode(status));
    const std::vector<int16_t> rec = ReadWavSamples(out);
    auto heard = std::find_if(rec.begin(), rec.end(), [](int16_t s) { return s != 0; });
    ASSERT_GT(rec.end() - heard, 1000);
    const long ear = heard - rec.begin() + 200;  // a stretch inside what was heard
    long mouth = Find(src, std::vector<int16_t>(rec.begin() + ear, rec.begin() + ear + 200), 0,
                      static_cast<long>(src.size()));
    ASSERT_GE(mouth, 0) << "the recording is not the microphone's source";
    EXPECT_GE(mouth, 600 * 8 - 1) << "the microphone started at its own open, not at the origin";
    const long lag = ear - mouth;  // mouth-to-ear delay, frames
    EXPECT_GE(lag, 0) << "heard before it was said";
    EXPECT_LE(lag, 8000 * 4 / 10);
}

// ---------------------------------------------------------------- faults

TEST_F(TestcardTest, PlaybackUnderrunsWhenStarved)
{
    Use({});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 510}));
    ASSERT_EQ(680, pcm.Write(std::vector<int16_t>(680)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(-EPIPE, snd_pcm_writei(pcm.h, std::vector<int16_t>(170).data(), 170));
    EXPECT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm.h));
    ASSERT_EQ(0, snd_pcm_prepare(pcm.h));
    EXPECT_EQ(170, snd_pcm_writei(pcm.h, std::vector<int16_t>(170).data(), 170));
}

TEST_F(TestcardTest, CaptureOverrunsWhenNotRead)
{
    Use({});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got;
    ASSERT_EQ(160, pcm.Read(got, 160));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(-EPIPE, snd_pcm_readi(pcm.h, got.data(), 160));
}

// Faults at a position of the stream: blocks are moved until the card
// reports the fault (at most a second of frames), then the stream is
// recovered, or found not to recover, as the fault says. Reads take one
// 160-frame block, as the engine reads; writes one 170-frame period, started
// at 510 frames, as the engine writes.
struct PositionFault {
    const char* name;
    CardOptions options;
    snd_pcm_stream_t stream;
    snd_pcm_sframes_t error;     // what the transfer at the fault returns
    long minFrames, maxFrames;   // frames moved before it; -1: not judged
    std::function<void(Pcm&)> after;
};

void PrintTo(const PositionFault& f, std::ostream* os)
{
    *os << f.name;
}

class TestcardPositionFault : public TestcardTest, public ::testing::WithParamInterface<PositionFault> {};

const snd_pcm_uframes_t READ_BLOCK = 160, WRITE_BLOCK = 170;

snd_pcm_sframes_t ReadBlock(Pcm& pcm)
{
    std::vector<int16_t> block(READ_BLOCK);
    return snd_pcm_readi(pcm.h, block.data(), READ_BLOCK);
}

snd_pcm_sframes_t WriteBlock(Pcm& pcm)
{
    std::vector<int16_t> block(WRITE_BLOCK);
    return snd_pcm_writei(pcm.h, block.data(), WRITE_BLOCK);
}

TEST_P(TestcardPositionFault, ComesAtItsPosition)
{
    const PositionFault& f = GetParam();
    Use(f.options);
    const bool capture = f.stream == SND_PCM_STREAM_CAPTURE;
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", f.stream, capture ? PcmSetup() : PcmSetup{170, 680, 510}));
    long frames = 0;
    snd_pcm_sframes_t r = 0;
    while (frames < 8000 && (r = capture ? ReadBlock(pcm) : WriteBlock(pcm)) > 0)
        frames += r;
    EXPECT_EQ(f.error, r);
    if (f.minFrames >= 0) {
        EXPECT_GE(frames, f.minFrames);
        EXPECT_LE(frames, f.maxFrames);
    }
    f.after(pcm);
}

std::vector<PositionFault> PositionFaults()
{
    return {
        {"ForcedOverrunAtAPosition", {{"xrun_at", "1600"}}, SND_PCM_STREAM_CAPTURE, -EPIPE, 1600 - 680, 1600,
         [](Pcm& pcm) {
             ASSERT_EQ(0, snd_pcm_prepare(pcm.h));
             EXPECT_EQ(160, ReadBlock(pcm));  // only once
             EXPECT_EQ(160, ReadBlock(pcm));
         }},
        {"ForcedUnderrunAtAPosition", {{"xrun_at", "2000"}}, SND_PCM_STREAM_PLAYBACK, -EPIPE, 2000,
         2000 + 680 + 170, [](Pcm&) {}},
        {"SuspendAndResume", {{"suspend_at", "800"}}, SND_PCM_STREAM_CAPTURE, -ESTRPIPE, -1, -1,
         [](Pcm& pcm) {
             EXPECT_EQ(SND_PCM_STATE_SUSPENDED, snd_pcm_state(pcm.h));
             EXPECT_EQ(0, snd_pcm_resume(pcm.h));
             EXPECT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(pcm.h));
             EXPECT_EQ(160, ReadBlock(pcm));
         }},
        {"SuspendWhoseResumeFails", {{"suspend_at", "800"}, {"resume_fails", "true"}}, SND_PCM_STREAM_PLAYBACK,
         -ESTRPIPE, -1, -1,
         [](Pcm& pcm) {
             snd_pcm_resume(pcm.h);  // alsa-lib's ioplug reports 0 regardless
             EXPECT_EQ(SND_PCM_STATE_SUSPENDED, snd_pcm_state(pcm.h));
             EXPECT_EQ(-ESTRPIPE, WriteBlock(pcm));
             ASSERT_EQ(0, snd_pcm_prepare(pcm.h));
             EXPECT_EQ(170, WriteBlock(pcm));
         }},
        {"PrepareFailsAfterTheOpen", {{"xrun_at", "400"}, {"fail_prepare", "EIO"}}, SND_PCM_STREAM_CAPTURE, -EPIPE,
         -1, -1,
         [](Pcm& pcm) {
             EXPECT_EQ(-EIO, snd_pcm_prepare(pcm.h));
             EXPECT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm.h));
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, TestcardPositionFault, ::testing::ValuesIn(PositionFaults()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(TestcardTest, StallWhileAFileExists)
{
    const std::string flag = dir / "stall";
    Use({{"stall_file", flag}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got;
    ASSERT_EQ(800, pcm.Read(got, 800));
    WriteFile(flag, "");
    std::thread unstall([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        unlink(flag.c_str());
    });
    auto t0 = Clock::now();
    long r = pcm.Read(got, 800);
    double s = Seconds(t0);
    unstall.join();
    EXPECT_EQ(800, r);  // no overrun: the clock stood still
    EXPECT_GT(s, 0.45);
    EXPECT_LT(s, 1.2);
}

TEST_F(TestcardTest, EveryTransferFails)
{
    Use({{"fail_transfers", "EIO"}});
    Pcm cap, play;
    ASSERT_EQ(0, cap.Open("default", SND_PCM_STREAM_CAPTURE));
    ASSERT_EQ(0, play.Open("default", SND_PCM_STREAM_PLAYBACK));
    std::vector<int16_t> buf(160);
    auto t0 = Clock::now();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(-EIO, snd_pcm_readi(cap.h, buf.data(), 160));
        EXPECT_EQ(-EIO, snd_pcm_writei(play.h, buf.data(), 160));
        EXPECT_EQ(0, snd_pcm_prepare(cap.h));
        EXPECT_EQ(0, snd_pcm_prepare(play.h));
    }
    EXPECT_LT(Seconds(t0), 0.5);
}

TEST_F(TestcardTest, FaultsCanBeLimitedToOneDirection)
{
    Use({{"fail_transfers", "EIO"}, {"faults", "capture"}});
    Pcm cap, play;
    ASSERT_EQ(0, cap.Open("default", SND_PCM_STREAM_CAPTURE));
    ASSERT_EQ(0, play.Open("default", SND_PCM_STREAM_PLAYBACK));
    std::vector<int16_t> buf(160);
    EXPECT_EQ(-EIO, snd_pcm_readi(cap.h, buf.data(), 160));
    EXPECT_EQ(160, snd_pcm_writei(play.h, buf.data(), 160));
}

}  // namespace
