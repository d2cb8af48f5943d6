// CAlsa on the virtual sound card: negotiation, the
// values kept, open/close, transfers, recovery texts the card can provoke.
// Cases the card cannot produce are in calsa_seam_test.cpp.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thrown.h"
#include "alsa_config.h"
#include "calsa.h"
#include "process.h"
#include "thread_usage.h"
#include "wav.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

const char* const CAPTURE_TEXT = "Device must be open for capture(mode=SND_PCM_STREAM_CAPTURE).";
const char* const PLAYBACK_TEXT = "Device must be open for playback(mode=SND_PCM_STREAM_PLAYBACK).";

void OpenCapture(CAlsa& a, const char* device = "default")
{
    a.Open(SND_PCM_STREAM_CAPTURE, 1, 8000, SND_PCM_FORMAT_S16_LE, device);
}

void OpenPlayback(CAlsa& a, const char* device = "default")
{
    a.Open(SND_PCM_STREAM_PLAYBACK, 1, 8000, SND_PCM_FORMAT_S16_LE, device);
}

using testsupport::Thrown;

// The values CAlsa holds: closed, or open on a device with what it granted.
// The parameter structures are never kept.
struct Held {
    bool open;
    snd_pcm_stream_t stream;
    snd_pcm_format_t format;
    unsigned channels, rate, frameBytes;
    unsigned periodSize, periodTime, bufferSize, bufferTime, startThreshold;
    const char* deviceName;
};

const Held CLOSED = {false, SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_UNKNOWN, 0, 0, 0, 0, 0, 0, 0, 0, ""};

void ExpectHeld(const CAlsa& a, const Held& h)
{
    if (h.open)
        EXPECT_NE(nullptr, a.pcm);
    else
        EXPECT_EQ(nullptr, a.pcm);
    EXPECT_EQ(nullptr, a.hwParams);
    EXPECT_EQ(nullptr, a.swParams);
    EXPECT_EQ(h.periodSize, a.periodSize);
    EXPECT_EQ(h.periodTime, a.periodTime);
    EXPECT_EQ(h.bufferTime, a.bufferTime);
    EXPECT_EQ(h.bufferSize, a.bufferSize);
    EXPECT_EQ(h.frameBytes, a.frameBytes);
    EXPECT_EQ(h.open, a.isOpen);
    EXPECT_EQ(h.stream, a.stream);
    EXPECT_EQ(h.format, a.format);
    EXPECT_EQ(h.channels, a.channels);
    EXPECT_EQ(h.rate, a.rate);
    EXPECT_EQ(h.startThreshold, a.startThreshold);
    EXPECT_EQ(h.deviceName, a.deviceName);
}

void ExpectClosed(const CAlsa& a)
{
    ExpectHeld(a, CLOSED);
}

int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

// The software parameters a device holds.
struct SwValues {
    snd_pcm_uframes_t startThreshold = 0, availMin = 0, silenceThreshold = 0, silenceSize = 0;
};

void ReadSwValues(snd_pcm_t* pcm, SwValues& v)
{
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    ASSERT_EQ(0, snd_pcm_sw_params_current(pcm, sw));
    snd_pcm_sw_params_get_start_threshold(sw, &v.startThreshold);
    snd_pcm_sw_params_get_avail_min(sw, &v.availMin);
    snd_pcm_sw_params_get_silence_threshold(sw, &v.silenceThreshold);
    snd_pcm_sw_params_get_silence_size(sw, &v.silenceSize);
}

class CAlsaTest : public ::testing::Test {
protected:
    TempDir dir{"calsa"};
    AlsaConfig cfg{dir.path()};

    void Use(const CardOptions& options = {}, const char* name = "default")
    {
        cfg.Device(name, options);
        cfg.Use();
    }
};

// ---------------------------------------------------------------- device setup

TEST(CAlsaClosed, ConstructedClosed)
{
    CAlsa a;
    ExpectClosed(a);
    EXPECT_EQ("", a.GetSampleFormat());
    EXPECT_EQ(-88888888L, a.GetAlsaDelay());
    EXPECT_EQ(-88888888L, CAlsa::CLOSED_DELAY);
}

TEST(CAlsaClosed, CloseAndDeleteOfANeverOpenedObjectDoNothing)
{
    auto a = std::make_unique<CAlsa>();
    a->Close();
    ExpectClosed(*a);
    EXPECT_NO_THROW(a.reset());
}

TEST_F(CAlsaTest, CaptureGetsTheRequestedValues)
{
    Use();
    CAlsa a;
    OpenCapture(a);
    // 8000 Hz mono S16_LE in 170-frame periods (21.25 ms), a buffer of four
    // (85 ms), started at three.
    ExpectHeld(a, {true, SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_S16_LE, 1, 8000, 2, 170, 21250, 680, 85000, 510, "default"});
}

TEST_F(CAlsaTest, SoftwareParametersAsTheDeviceHasThem)
{
    Use();
    for (snd_pcm_stream_t stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
        CAlsa a;
        a.Open(stream, 1, 8000, SND_PCM_FORMAT_S16_LE, "default");
        SwValues v;
        ASSERT_NO_FATAL_FAILURE(ReadSwValues(a.pcm, v));
        EXPECT_EQ(510u, v.startThreshold);
        // CAlsa asks for 170 / 8 = 21 (calsa_seam_test checks the request);
        // alsa-lib's snd_pcm_sw_params_set_avail_min itself raises any value
        // below the period size to one period, on every device.
        EXPECT_EQ(170u, v.availMin);
        EXPECT_EQ(85u, v.silenceThreshold);
        EXPECT_EQ(85u, v.silenceSize);
    }
}

TEST_F(CAlsaTest, PlaybackGetsTheRequestedValues)
{
    Use();
    CAlsa a;
    OpenPlayback(a);
    EXPECT_EQ(SND_PCM_STREAM_PLAYBACK, a.stream);
    EXPECT_EQ(170u, a.periodSize);
    EXPECT_EQ(680u, a.bufferSize);
    EXPECT_EQ(510u, a.startThreshold);
}

TEST_F(CAlsaTest, GrantedPeriodDecidesTheStartThreshold)
{
    Use({{"period_frames", "160"}}, "p160");
    CAlsa a;
    OpenCapture(a, "p160");
    EXPECT_EQ(160u, a.periodSize);
    EXPECT_EQ(20000u, a.periodTime);
    EXPECT_EQ(640u, a.bufferSize);  // 4 x the granted period
    EXPECT_EQ(a.bufferSize - 160, a.startThreshold);
    SwValues v;
    ASSERT_NO_FATAL_FAILURE(ReadSwValues(a.pcm, v));
    EXPECT_EQ(160u, v.availMin);  // 160 / 8 asked, raised to a period by alsa-lib
    EXPECT_EQ(80u, v.silenceThreshold);
}

TEST_F(CAlsaTest, OpenCloseReopen)
{
    Use();
    CAlsa a;
    OpenCapture(a);
    a.Close();
    ExpectClosed(a);
    OpenPlayback(a);
    EXPECT_TRUE(a.isOpen);
    EXPECT_EQ(SND_PCM_STREAM_PLAYBACK, a.stream);
    EXPECT_EQ(680u, a.bufferSize);
    a.Close();
    ExpectClosed(a);
    a.Close();  // again: nothing
    ExpectClosed(a);
}

TEST_F(CAlsaTest, MissingDevice)
{
    Use();
    CAlsa a;
    CException e = Thrown([&] { OpenCapture(a, "no_such_device"); });
    EXPECT_LT(e.code, 0);
    EXPECT_EQ(0u, e.text.rfind("snd_pcm_open(): ", 0)) << e.text;
    EXPECT_EQ(std::string("snd_pcm_open(): ") + snd_strerror(e.code), e.text);
    EXPECT_FALSE(a.isOpen);
    EXPECT_EQ("", a.deviceName);
    EXPECT_EQ(nullptr, a.pcm);
}

TEST_F(CAlsaTest, SecondOpenKeepsTheFirstConfiguration)
{
    Use();
    Use({{"period_frames", "160"}}, "p160");
    CAlsa a;
    OpenCapture(a);
    snd_pcm_t* first = a.pcm;
    CException e = Thrown([&] { OpenPlayback(a, "p160"); });
    EXPECT_EQ(0, e.code);
    EXPECT_EQ("Device is already open.", e.text);
    EXPECT_TRUE(a.isOpen);
    EXPECT_EQ(first, a.pcm);
    EXPECT_EQ(SND_PCM_STREAM_CAPTURE, a.stream);
    EXPECT_EQ("default", a.deviceName);
    EXPECT_EQ(170u, a.periodSize);
    EXPECT_EQ(680u, a.bufferSize);
    EXPECT_EQ(510u, a.startThreshold);
    std::vector<unsigned char> buf(320);
    EXPECT_NO_THROW(a.CaptureData(buf.data(), 320));
}

TEST_F(CAlsaTest, FailedHardwareSetupClosesTheHandle)
{
    Use();
    CAlsa a;
    const int before = OpenDescriptors();
    for (int i = 0; i < 10; i++) {
        CException e = Thrown([&] { a.Open(SND_PCM_STREAM_CAPTURE, 1, 8000, SND_PCM_FORMAT_S32_LE, "default"); });
        EXPECT_EQ(-EINVAL, e.code);
        EXPECT_EQ(std::string("snd_pcm_hw_params_set_format(): ") + snd_strerror(-EINVAL), e.text);
        ExpectClosed(a);
        e = Thrown([&] { a.Open(SND_PCM_STREAM_PLAYBACK, 2, 8000, SND_PCM_FORMAT_S16_LE, "default"); });
        EXPECT_EQ(-EINVAL, e.code);
        EXPECT_EQ(std::string("snd_pcm_hw_params_set_channels(): ") + snd_strerror(-EINVAL), e.text);
        ExpectClosed(a);
    }
    EXPECT_EQ(before, OpenDescriptors());  // every handle (and its timer) closed
    OpenCapture(a);  // and the object is usable
    EXPECT_TRUE(a.isOpen);
}

TEST_F(CAlsaTest, SampleFormatAndDelay)
{
    Use();
    CAlsa a;
    OpenPlayback(a);
    EXPECT_EQ("S16_LE (Signed 16 bit Little Endian)", a.GetSampleFormat());
    EXPECT_EQ(0, a.GetAlsaDelay());
    std::vector<unsigned char> silence(2 * 340);
    a.PlayData(silence.data(), silence.size());
    long d = a.GetAlsaDelay();
    EXPECT_GE(d, 0);
    EXPECT_LE(d, 340);
    a.Close();
    EXPECT_EQ("", a.GetSampleFormat());
    EXPECT_EQ(-88888888L, a.GetAlsaDelay());
}

// ---------------------------------------------------------------- capture and playback

TEST_F(CAlsaTest, DirectionErrors)
{
    Use();
    CAlsa cap, play, closed;
    OpenCapture(cap);
    OpenPlayback(play);
    std::vector<unsigned char> buf(340);
    CException e = Thrown([&] { cap.PlayData(buf.data(), 340); });
    EXPECT_EQ(0, e.code);
    EXPECT_EQ(PLAYBACK_TEXT, e.text);
    e = Thrown([&] { play.CaptureData(buf.data(), 320); });
    EXPECT_EQ(0, e.code);
    EXPECT_EQ(CAPTURE_TEXT, e.text);
    e = Thrown([&] { closed.CaptureData(buf.data(), 320); });
    EXPECT_EQ(0, e.code);
    EXPECT_EQ(CAPTURE_TEXT, e.text);
    e = Thrown([&] { closed.PlayData(buf.data(), 340); });
    EXPECT_EQ(0, e.code);
    EXPECT_EQ(PLAYBACK_TEXT, e.text);
    // Neither touched its device: both are still prepared, nothing moved.
    EXPECT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(cap.pcm));
    EXPECT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(play.pcm));
    EXPECT_EQ(680, snd_pcm_avail(play.pcm));
}

TEST_F(CAlsaTest, CaptureOfOneSecondIsPacedAndEqualsTheSource)
{
    const std::string in = dir / "in.wav";
    std::vector<int16_t> src(8000);
    std::mt19937 gen(3);
    for (auto& s : src)
        s = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(gen));
    ASSERT_TRUE(WriteWav(in, src));
    Use({{"capture", "wav:" + in}});
    CAlsa a;
    OpenCapture(a);
    std::vector<int16_t> got(8000);
    auto t0 = Clock::now();
    for (int i = 0; i < 50; i++)
        a.CaptureData(reinterpret_cast<unsigned char*>(got.data() + 160 * i), 320);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GT(s, 0.95);
    EXPECT_LT(s, 1.6);
    EXPECT_EQ(src, got);
}

// A device whose descriptor says "ready" before alsa-lib counts a period
// free: a blocking write left to alsa-lib polls in a loop until the room is
// there. PulseAudio's plugin is one frame early, and the server frees room
// in steps, so that loop ran for most of every period; the card, whose
// pointer moves frame by frame, is made half a period early for the same
// loop. PlayData still sleeps until it can write: a second of the engine's
// 170-frame chunks costs little CPU and a few wake-ups per period, and every
// frame is played.
TEST_F(CAlsaTest, PlaybackOnADescriptorThatWakesEarlyDoesNotSpin)
{
    const std::string rec = dir.path() + "/early.wav";
    Use({{"ready_early", "85"}, {"playback", rec}});
    CAlsa a;
    OpenPlayback(a);
    std::vector<unsigned char> silence(a.bufferSize * a.frameBytes);
    a.PlayData(silence.data(), static_cast<unsigned>(silence.size()));
    std::vector<unsigned char> chunk(170 * a.frameBytes, 1);
    const ThreadUsageSince usage;
    auto t0 = Clock::now();
    for (int i = 0; i < 47; ++i)
        a.PlayData(chunk.data(), static_cast<unsigned>(chunk.size()));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const ThreadUse used = usage.Now();
    EXPECT_GT(s, 0.8);  // paced by the device
    EXPECT_LT(used.cpuSeconds, 0.1 * s) << used.wakeups << " wake-ups";
    EXPECT_LE(used.wakeups, 3 * 47);
    const size_t written = a.bufferSize + 47 * 170;
    a.Close();
    EXPECT_EQ(written, ReadWavSamples(rec).size());
}

TEST_F(CAlsaTest, PlaybackIsRecorded)
{
    const std::string out = dir / "out.wav";
    Use({{"playback", out}});
    std::vector<int16_t> sent(680 + 170 * 20);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<int16_t>(i * 101);
    {
        CAlsa a;
        OpenPlayback(a);
        for (size_t i = 0; i < sent.size();) {
            size_t n = i == 0 ? 680 : 170;
            a.PlayData(reinterpret_cast<unsigned char*>(sent.data() + i), static_cast<unsigned>(2 * n));
            i += n;
        }
    }  // Close drops what is queued; the card recorded it when written
    EXPECT_EQ(sent, ReadWavSamples(out));
}

TEST_F(CAlsaTest, OddByteCountReadsWholeFramesOnly)
{
    Use({{"capture", "tone:441:10000"}});
    CAlsa a;
    OpenCapture(a);
    std::vector<unsigned char> buf(322, 0xAA);
    a.CaptureData(buf.data(), 1);  // less than a frame: nothing
    EXPECT_EQ(std::vector<unsigned char>(322, 0xAA), buf);
    a.CaptureData(buf.data(), 321);
    EXPECT_EQ(0xAA, buf[320]);
    EXPECT_EQ(0xAA, buf[321]);
    int nonSilent = 0;
    for (int i = 0; i < 160; i++)
        nonSilent += (buf[2 * i] | buf[2 * i + 1]) != 0 && !(buf[2 * i] == 0xAA && buf[2 * i + 1] == 0xAA);
    EXPECT_GT(nonSilent, 150);
}

TEST_F(CAlsaTest, PlaybackUnderrunThenTheNextBlockPlays)
{
    Use();
    CAlsa a;
    OpenPlayback(a);
    std::vector<unsigned char> silence(2 * 680), block(2 * 170);
    a.PlayData(silence.data(), silence.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CException e = Thrown([&] { a.PlayData(block.data(), block.size()); });
    EXPECT_EQ(-EPIPE, e.code);
    EXPECT_EQ("snd_pcm_writei(): underrun occurred", e.text);
    EXPECT_TRUE(a.isOpen);
    EXPECT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(a.pcm));
    EXPECT_NO_THROW(a.PlayData(block.data(), block.size()));
}

TEST_F(CAlsaTest, CaptureOverrunThenTheNextBlockReads)
{
    Use();
    CAlsa a;
    OpenCapture(a);
    std::vector<unsigned char> buf(320);
    a.CaptureData(buf.data(), 320);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CException e = Thrown([&] { a.CaptureData(buf.data(), 320); });
    EXPECT_EQ(-EPIPE, e.code);
    EXPECT_EQ("snd_pcm_readi(): overrun occurred", e.text);
    EXPECT_NO_THROW(a.CaptureData(buf.data(), 320));
}

// Faults the card raises at a position of the stream: CAlsa's transfers
// (one block in the device's direction: 320 bytes read, 340 written) go on
// until one throws, and what it throws names the fault and the recovery.
struct PositionFault {
    const char* name;
    CardOptions options;
    snd_pcm_stream_t stream;
    int code;
    const char* text;
    bool nextTransferPlays;  // the transfer after the fault is judged to work
};

void PrintTo(const PositionFault& f, std::ostream* os)
{
    *os << f.name;
}

class CAlsaPositionFault : public CAlsaTest, public ::testing::WithParamInterface<PositionFault> {};

TEST_P(CAlsaPositionFault, ThrowsTheFaultAndItsRecovery)
{
    const PositionFault& f = GetParam();
    Use(f.options);
    CAlsa a;
    a.Open(f.stream, 1, 8000, SND_PCM_FORMAT_S16_LE, "default");
    const bool capture = f.stream == SND_PCM_STREAM_CAPTURE;
    std::vector<unsigned char> block(capture ? 320 : 2 * 170);
    auto transfer = [&] {
        if (capture)
            a.CaptureData(block.data(), block.size());
        else
            a.PlayData(block.data(), block.size());
    };
    CException e = Thrown([&] {
        for (int i = 0; i < 50; i++)
            transfer();
    });
    EXPECT_EQ(f.code, e.code);
    EXPECT_EQ(f.text, e.text);
    EXPECT_TRUE(a.isOpen);
    if (f.nextTransferPlays) {
        EXPECT_NO_THROW(transfer());
    }
}

// The ioplug layer reports every resume as done (testcard/README.md): a
// resume that fails shows only as the failed prepare after it.
INSTANTIATE_TEST_SUITE_P(
    Faults, CAlsaPositionFault,
    ::testing::Values(
        PositionFault{"OverrunWithFailedPrepare", {{"xrun_at", "800"}, {"fail_prepare", "EIO"}},
                      SND_PCM_STREAM_CAPTURE, -EPIPE, "snd_pcm_readi(): overrun occurred, snd_pcm_prepare() failed",
                      false},
        PositionFault{"SuspendIsResumedAndPrepared", {{"suspend_at", "1000"}}, SND_PCM_STREAM_PLAYBACK, -ESTRPIPE,
                      "snd_pcm_writei(): a suspend event occurred", true},
        PositionFault{"SuspendWithFailedPrepare",
                      {{"suspend_at", "800"}, {"resume_fails", "true"}, {"fail_prepare", "EIO"}},
                      SND_PCM_STREAM_CAPTURE, -ESTRPIPE,
                      "snd_pcm_readi(): a suspend event occurred, snd_pcm_prepare() failed", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CAlsaTest, OtherTransferErrorsCarryAlsaText)
{
    Use({{"fail_transfers", "EIO"}});
    CAlsa cap, play;
    OpenCapture(cap);
    OpenPlayback(play);
    std::vector<unsigned char> buf(340);
    CException e = Thrown([&] { cap.CaptureData(buf.data(), 320); });
    EXPECT_EQ(-EIO, e.code);
    EXPECT_EQ(std::string("snd_pcm_readi(): ") + snd_strerror(-EIO), e.text);
    e = Thrown([&] { play.PlayData(buf.data(), 340); });
    EXPECT_EQ(-EIO, e.code);
    EXPECT_EQ(std::string("snd_pcm_writei(): ") + snd_strerror(-EIO), e.text);
}

TEST_F(CAlsaTest, StallBlocksTheRead)
{
    const std::string flag = dir / "stall";
    Use({{"stall_file", flag}});
    CAlsa a;
    OpenCapture(a);
    std::vector<unsigned char> buf(320);
    a.CaptureData(buf.data(), 320);
    WriteFile(flag, "");
    std::thread unstall([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::remove(flag.c_str());
    });
    auto t0 = Clock::now();
    EXPECT_NO_THROW(a.CaptureData(buf.data(), 320));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    unstall.join();
    EXPECT_GT(s, 0.35);
}

}  // namespace
