// The Start failures that need no working sound device, and a stopped
// engine's defaults.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "calsa.h"
#include "ccommunicator.h"
#include "engine_access.h"
#include "recording_logger.h"
#include "udp_port.h"

// ---------------------------------------------------------------- Start failures

namespace {
// Points alsa-lib at an empty configuration: every device name is unknown.
class NoSoundDevices : public ::testing::Test {
protected:
    // Each test gets its own temporary directory with a configuration file holding only a comment
    // line, so no device name resolves, whatever sound hardware the machine has.
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X's, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/engine-nosound-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string conf = dir + "/asound.conf";
        FILE* f = fopen(conf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("# no devices\n", f);
        fclose(f);
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        // alsa-lib caches its configuration for the whole process. Dropping the cache makes the
        // next open read the file set above instead of one loaded by an earlier test.
        snd_config_update_free_global();
    }
    void TearDown() override
    {
        // With an error_code the removal reports failure without throwing, so a leftover directory
        // does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};


// Opens the same device name for both directions and hands back what Start threw. If Start
// succeeds, the result has code -1, which matches no expected code, so the caller's comparison
// fails.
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
    // Asks for port 0 and reads back the port actually bound. The holder lives until the end of
    // the test, which keeps that port taken for the "port in use" case.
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
        {"unresolvable host", "", static_cast<unsigned short>(ReservedUdpPort()), 1002,
         "could not start UDP client", "Exception: 1002 - could not start UDP client!"},
    };
    // The device name is unknown in these cases too, yet the codes are 1001 and 1002 and not 1003:
    // the network steps fail before a device is opened.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingLogger log; // outlives the engine, whose destructor still reports
        CCommunicator comm;
        CException e = startAndCatch(comm, c.addr, c.port, &log);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, c.text);
        // Escaping a test body (or any catch of std::exception) it shows both.
        EXPECT_STREQ(static_cast<const std::exception&>(e).what(), (std::to_string(c.code) + ": " + c.text).c_str());
        EXPECT_TRUE(log.HasLine(c.line));
        EXPECT_EQ(comm.GetStatus(), STATUS_INIT);
        EXPECT_EQ(comm.GetIpAddr(), nullptr);
    }
}

TEST_F(NoSoundDevices, MissingDeviceGives1003AndLeavesInitUntilStop)
{
    RecordingLogger log;
    CCommunicator comm;
    CException e = startAndCatch(comm, "127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &log);
    EXPECT_EQ(e.code, 1003);
    const std::string prefix = "could not open pcm device (";
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // check; a miss gives npos.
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
    // The status is still STATUS_INIT after the failed Start, and that alone causes the refusal:
    // 1000 comes back instead of an error about the port or the device.
    CException again = startAndCatch(comm, "127.0.0.1", 1, &other);
    EXPECT_EQ(again.code, 1000);
    EXPECT_EQ(again.text, "already running");
    EXPECT_TRUE(log.HasLine("Exception: 1000 - already running"));
    EXPECT_TRUE(other.Entries().empty());
    EXPECT_EQ(comm.GetStatus(), STATUS_INIT);
    EXPECT_EQ(comm.GetAlsaInfo(comm.alsaCapture).deviceName, "");

    // Clearing here lets the exact status list below cover Stop alone, without the entries of the
    // two Start calls.
    log.Clear();
    comm.Stop();
    EXPECT_EQ(comm.GetStatus(), STATUS_STOPPED);
    EXPECT_EQ(log.Statuses(), (std::vector<CCommunicatorStatus>{STATUS_CLOSING, STATUS_STOPPED}));
    EXPECT_TRUE(log.HasLine("Stop ok"));
    EXPECT_EQ(comm.alsaCapture, nullptr);
    EXPECT_EQ(comm.alsaPlayback, nullptr);
    // The network was already up ("net ok") when the device failed, so Stop has sockets to release
    // here.
    EXPECT_FALSE(CCommunicatorTestAccess::HoldsSockets(comm));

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
    // Port 0 makes this Start fail with 1001. Its result is ignored, since the call only serves to
    // give the engine its first logger.
    startAndCatch(comm, "127.0.0.1", 0, &first);
    // Without this Stop the engine would stay in STATUS_INIT and the next Start would give 1000
    // instead of 1001.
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
    EXPECT_EQ(comm.GetStatus(), STATUS_STOPPED);
    EXPECT_EQ(CCommunicatorTestAccess::PacketSize(comm), 33u);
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
