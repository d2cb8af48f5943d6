// The engine's playout control, its frame stretching, and the Start failures
// that need no working sound device.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ccommunicator.h"
#include "recording_logger.h"
#include "udp_port.h"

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
    SPlayoutControl c = CCommunicator::ComputeControl(170, 2, PREFILL, MAX_PLAY);
    EXPECT_EQ(c.P, 340u);
    EXPECT_EQ(c.S, 68u);
    EXPECT_EQ(c.K, 3u);
    EXPECT_EQ(c.L, 1360u);
    EXPECT_EQ(c.H, 2040u);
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
    RecordingLogger log;
    CCommunicator comm;
    comm.logger = &log;
    comm.prefillBytes = PREFILL;
    comm.maxPlayBytes = MAX_PLAY;
    CCommunicator::RecvState st;
    st.ctl = CCommunicator::ComputeControl(170, 2, PREFILL, MAX_PLAY);

    std::vector<unsigned char> old = ramp(c.queued);
    comm.bufferPlay.PushDataBack(old.data(), c.queued);
    std::vector<unsigned char> block(320, 0x55);

    int a = comm.PlayoutBlock(st, block.data());
    EXPECT_EQ(a, c.adjustment);
    EXPECT_EQ(comm.bufferPlay.Size(), c.finalSize);

    char expected[128];
    snprintf(expected, sizeof expected, "bytesInBuffer: %u, newBytesInBuffer: %u, appendFrames: %i", c.queued,
             c.newLevel, c.adjustment);
    std::vector<std::string> diag = log.Lines(0);
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0], expected);

    // Whatever was cut came from the front: the newest old bytes survive in order.
    std::vector<unsigned char> all = drain(comm.bufferPlay);
    unsigned kept = c.finalSize - static_cast<unsigned>(320 + 2 * c.adjustment);
    ASSERT_LE(kept, c.queued);
    std::vector<unsigned char> expectKept(old.end() - kept, old.end());
    EXPECT_EQ(std::vector<unsigned char>(all.begin(), all.begin() + kept), expectKept);
    comm.logger = nullptr;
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

TEST(PlayoutControl, StarvedWhenLessThanAPeriodOrNothingPlayableIsQueued)
{
    // 170-frame periods: one period and one playback chunk are both 340
    // bytes; a level of exactly 340 is never played, so it counts as starved.
    struct Case {
        unsigned level, period, chunk;
        bool starved;
    } cases[] = {
        {0, 340, 340, true},   {338, 340, 340, true}, {340, 340, 340, true},
        {342, 340, 340, false}, {1700, 340, 340, false},
        // A granted 160-frame period: 320 bytes, the chunk stays 340.
        {318, 320, 340, true}, {330, 320, 340, true}, {342, 320, 340, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CCommunicator::PlayoutStarved(c.level, c.period, c.chunk), c.starved)
            << c.level << " " << c.period << " " << c.chunk;
}

TEST(AppendFrames, UnitsSitAfterEverySegment)
{
    // For a 320-byte block and 2-byte frames: n = 3 -> seg 51, n = 6 -> 24,
    // ... n = 30 -> 3 (bytes).
    const std::vector<std::pair<int, unsigned>> segs = {{3, 51},  {6, 24},  {9, 15},  {12, 11}, {15, 8},
                                                        {18, 6},  {21, 5},  {24, 4},  {27, 3},  {30, 3}};
    CCommunicator comm;
    std::vector<int16_t> samples = numberedBlock();
    const unsigned char* src = reinterpret_cast<const unsigned char*>(samples.data());
    for (int sign : {+1, -1}) {
        for (auto [n, seg] : segs) {
            SCOPED_TRACE("frames " + std::to_string(sign * n));
            CBuffer block;
            block.PushDataBack(src, 320);
            comm.appendFrames(block, sign * n);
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
    CCommunicator comm;
    for (int frames : {0, 320, -320, 400}) {
        CBuffer block;
        std::vector<unsigned char> b = ramp(320);
        block.PushDataBack(b.data(), 320);
        comm.appendFrames(block, frames);
        EXPECT_EQ(drain(block), b) << frames;
    }
}

// ---------------------------------------------------------------- Start failures

namespace {
// Points alsa-lib at an empty configuration: every device name is unknown.
class NoSoundDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/engine-nosound-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string conf = dir + "/asound.conf";
        FILE* f = fopen(conf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("# no devices\n", f);
        fclose(f);
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        snd_config_update_free_global();
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    std::string dir;
};


CException startAndCatch(CCommunicator& comm, const char* addr, unsigned short port, CAbsLogger* log,
                         const char* dev = "nosuchdevice", bool wd = false)
{
    try {
        comm.Start(addr, port, log, dev, dev, wd);
    } catch (const CException& e) {
        return e;
    }
    return CException(-1, "no exception");
}
} // namespace

TEST_F(NoSoundDevices, StartFailuresCarryTheirCodesAndLines)
{
    UdpServer holder(0);
    sockaddr_in held;
    socklen_t len = sizeof held;
    getsockname(holder.sock, reinterpret_cast<sockaddr*>(&held), &len);
    const unsigned short heldPort = ntohs(held.sin_port);

    struct Case {
        const char* what;
        const char* addr;
        unsigned short port;
        int code;
        std::string text;
        std::string line;
    } cases[] = {
        {"port 0", "127.0.0.1", 0, 1001, "could not start UDP server", "Exception: 1001 - could not start UDP server!"},
        {"port in use", "127.0.0.1", heldPort, 1001, "could not start UDP server",
         "Exception: 1001 - could not start UDP server!"},
        {"unresolvable host", "", static_cast<unsigned short>(FreeUdpPort()), 1002,
         "could not start UDP client", "Exception: 1002 - could not start UDP client!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingLogger log; // outlives the engine, whose destructor still reports
        CCommunicator comm;
        CException e = startAndCatch(comm, c.addr, c.port, &log);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
        EXPECT_TRUE(log.HasLine(c.line));
        EXPECT_EQ(comm.status.load(), STATUS_INIT);
        EXPECT_EQ(comm.GetIpAddr(), nullptr);
    }
}

TEST_F(NoSoundDevices, MissingDeviceGives1003AndLeavesInitUntilStop)
{
    RecordingLogger log;
    CCommunicator comm;
    CException e = startAndCatch(comm, "127.0.0.1", static_cast<unsigned short>(FreeUdpPort()), &log);
    EXPECT_EQ(e.code, 1003);
    const std::string prefix = "could not open pcm device (";
    EXPECT_EQ(e.text.rfind(prefix, 0), 0u) << e.text;
    EXPECT_NE(e.text.find(": snd_pcm_open(): "), std::string::npos) << e.text;
    EXPECT_EQ(e.text.back(), ')');
    // The code inside the text is ALSA's negative error number.
    EXPECT_EQ(e.text.substr(prefix.size(), 1), "-");
    EXPECT_TRUE(log.HasLine("Exception: 1003 - " + e.text));
    EXPECT_TRUE(log.HasLine("net ok"));
    EXPECT_FALSE(log.HasLine("audio ok"));

    // Still initialising: a second Start is refused with 1000, and its line
    // goes to the logger of the call in progress.
    RecordingLogger other;
    CException again = startAndCatch(comm, "127.0.0.1", 1, &other);
    EXPECT_EQ(again.code, 1000);
    EXPECT_EQ(again.text, "already running");
    EXPECT_TRUE(log.HasLine("Exception: 1000 - already running"));
    EXPECT_TRUE(other.Entries().empty());
    EXPECT_EQ(comm.status.load(), STATUS_INIT);
    EXPECT_EQ(comm.GetAlsaInfo(comm.alsaCapture).deviceName, "");

    log.Clear();
    comm.Stop();
    EXPECT_EQ(comm.status.load(), STATUS_STOPPED);
    EXPECT_EQ(log.Statuses(), (std::vector<CCommunicatorStatus>{STATUS_CLOSING, STATUS_STOPPED}));
    EXPECT_TRUE(log.HasLine("Stop ok"));
    EXPECT_EQ(comm.alsaCapture, nullptr);
    EXPECT_EQ(comm.alsaPlayback, nullptr);
    EXPECT_EQ(comm.udpServer, nullptr);
    EXPECT_EQ(comm.udpClient, nullptr);

    // Stopped: a further Stop reports nothing, restart does nothing.
    log.Clear();
    comm.Stop();
    comm.restartCommumicator();
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(NoSoundDevices, NullLoggerRunsSilentlyAndDropsThePreviousOne)
{
    RecordingLogger first;
    CCommunicator comm;
    startAndCatch(comm, "127.0.0.1", 0, &first);
    comm.Stop();
    first.Clear();
    CException e = startAndCatch(comm, "127.0.0.1", 0, nullptr);
    EXPECT_EQ(e.code, 1001);
    comm.Stop();
    EXPECT_TRUE(first.Entries().empty());
}

TEST(EngineDefaults, StoppedEngineReportsNothing)
{
    CCommunicator comm;
    EXPECT_EQ(comm.status.load(), STATUS_STOPPED);
    EXPECT_EQ(comm.packetSize, 33u);
    EXPECT_EQ(comm.GetIpAddr(), nullptr);
    EXPECT_EQ(comm.GetTotalRecvBytes(), 0u);
    EXPECT_EQ(comm.GetTotalSendBytes(), 0u);
    CAlsa closed;
    SAlsaInfo info = comm.GetAlsaInfo(&closed);
    EXPECT_EQ(info.deviceName, "");
    EXPECT_EQ(info.streamName, "");
    EXPECT_EQ(info.sampleFormat, "");
    EXPECT_EQ(info.rate, 0u);
    EXPECT_EQ(info.bufferBytes, 0u);
    // Any pointer is accepted while stopped: it is not touched.
    EXPECT_EQ(comm.GetAlsaInfo(reinterpret_cast<CAlsa*>(0x1)).periodFrames, 0u);
}
