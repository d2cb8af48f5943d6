// The virtual sound card's own tests: pacing, data in and out, skew,
// negotiation and the faults it injects. Plain alsa-lib calls, no engine.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "process.h"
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
    Use({{"capture", "wav:" + dir / "missing.wav"}});
    EXPECT_EQ(-ENOENT, snd_pcm_open(&h, "default", SND_PCM_STREAM_CAPTURE, 0));
}

// ---------------------------------------------------------------- pacing and data

TEST_F(TestcardTest, OneSecondOfCaptureTakesAboutOneSecond)
{
    Use({{"capture", "tone:440:8000"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> data;
    auto t0 = Clock::now();
    ASSERT_EQ(8000, pcm.Read(data, 8000));
    double s = Seconds(t0);
    EXPECT_GT(s, 0.95);
    EXPECT_LT(s, 1.6);
}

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

TEST_F(TestcardTest, AppendContinuesAnEarlierRecording)
{
    const std::string out = dir / "append.wav";
    Use({{"playback", out}, {"append", "true"}});
    std::vector<int16_t> first = Ramp(1000), second = Noise(700, 5);
    for (const auto* part : {&first, &second}) {
        Pcm pcm;
        ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK));
        ASSERT_EQ(static_cast<long>(part->size()), pcm.Write(*part));
    }
    std::vector<int16_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(both, ReadWavSamples(out));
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
    rusage r0, r1;
    getrusage(RUSAGE_THREAD, &r0);
    auto t0 = Clock::now();
    ASSERT_EQ(170 * 47, pcm.Write(std::vector<int16_t>(170 * 47), 170));
    double s1 = Seconds(t0);
    getrusage(RUSAGE_THREAD, &r1);
    long wakes = r1.ru_nvcsw - r0.ru_nvcsw;
    double cpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                 ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
    EXPECT_GT(s1, 0.9);
    EXPECT_GE(wakes, 30);   // it did block
    EXPECT_LE(wakes, 100);  // about one per period (47), not one per avail_min (376)
    EXPECT_LT(cpu, 0.1 * s1);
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

TEST_F(TestcardTest, ForcedOverrunAtAPosition)
{
    Use({{"xrun_at", "1600"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got(160);
    long frames = 0;
    snd_pcm_sframes_t r = 0;
    while (frames < 8000 && (r = snd_pcm_readi(pcm.h, got.data(), 160)) > 0)
        frames += r;
    EXPECT_EQ(-EPIPE, r);
    EXPECT_GE(frames, 1600 - 680);
    EXPECT_LE(frames, 1600);
    ASSERT_EQ(0, snd_pcm_prepare(pcm.h));
    EXPECT_EQ(160, snd_pcm_readi(pcm.h, got.data(), 160));  // only once
    EXPECT_EQ(160, snd_pcm_readi(pcm.h, got.data(), 160));
}

TEST_F(TestcardTest, ForcedUnderrunAtAPosition)
{
    Use({{"xrun_at", "2000"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 510}));
    std::vector<int16_t> block(170);
    long frames = 0;
    snd_pcm_sframes_t r = 0;
    while (frames < 8000 && (r = snd_pcm_writei(pcm.h, block.data(), 170)) > 0)
        frames += r;
    EXPECT_EQ(-EPIPE, r);
    EXPECT_GE(frames, 2000);
    EXPECT_LE(frames, 2000 + 680 + 170);
}

TEST_F(TestcardTest, SuspendAndResume)
{
    Use({{"suspend_at", "800"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got(160);
    snd_pcm_sframes_t r = 0;
    long frames = 0;
    while (frames < 8000 && (r = snd_pcm_readi(pcm.h, got.data(), 160)) > 0)
        frames += r;
    EXPECT_EQ(-ESTRPIPE, r);
    EXPECT_EQ(SND_PCM_STATE_SUSPENDED, snd_pcm_state(pcm.h));
    EXPECT_EQ(0, snd_pcm_resume(pcm.h));
    EXPECT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(pcm.h));
    EXPECT_EQ(160, snd_pcm_readi(pcm.h, got.data(), 160));
}

TEST_F(TestcardTest, SuspendWhoseResumeFails)
{
    Use({{"suspend_at", "800"}, {"resume_fails", "true"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 510}));
    std::vector<int16_t> block(170);
    snd_pcm_sframes_t r = 0;
    long frames = 0;
    while (frames < 8000 && (r = snd_pcm_writei(pcm.h, block.data(), 170)) > 0)
        frames += r;
    EXPECT_EQ(-ESTRPIPE, r);
    snd_pcm_resume(pcm.h);  // alsa-lib's ioplug reports 0 regardless
    EXPECT_EQ(SND_PCM_STATE_SUSPENDED, snd_pcm_state(pcm.h));
    EXPECT_EQ(-ESTRPIPE, snd_pcm_writei(pcm.h, block.data(), 170));
    ASSERT_EQ(0, snd_pcm_prepare(pcm.h));
    EXPECT_EQ(170, snd_pcm_writei(pcm.h, block.data(), 170));
}

TEST_F(TestcardTest, StallAtAPositionBlocksTheRead)
{
    Use({{"stall_at", "800"}, {"stall_ms", "400"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got;
    auto t0 = Clock::now();
    ASSERT_EQ(1600, pcm.Read(got, 1600));  // 0.2 s of audio, no error
    double s = Seconds(t0);
    EXPECT_GT(s, 0.55);
    EXPECT_LT(s, 1.2);
}

TEST_F(TestcardTest, StallAfterATimeBlocksTheWrite)
{
    Use({{"stall_after_ms", "100"}, {"stall_ms", "500"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_PLAYBACK, PcmSetup{170, 680, 1}));
    auto t0 = Clock::now();
    ASSERT_EQ(2400, pcm.Write(std::vector<int16_t>(2400)));  // 0.3 s of audio
    double s = Seconds(t0);
    EXPECT_GT(s, 0.6);
    EXPECT_LT(s, 1.3);
}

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

TEST_F(TestcardTest, PrepareFailsAfterTheOpen)
{
    Use({{"xrun_at", "400"}, {"fail_prepare", "EIO"}});
    Pcm pcm;
    ASSERT_EQ(0, pcm.Open("default", SND_PCM_STREAM_CAPTURE));
    std::vector<int16_t> got(160);
    snd_pcm_sframes_t r = 0;
    long frames = 0;
    while (frames < 8000 && (r = snd_pcm_readi(pcm.h, got.data(), 160)) > 0)
        frames += r;
    EXPECT_EQ(-EPIPE, r);
    EXPECT_EQ(-EIO, snd_pcm_prepare(pcm.h));
    EXPECT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm.h));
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
