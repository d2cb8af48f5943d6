// A stranger's datagrams never enter the engine's receive queue: the kernel
// drops them at the socket (its drop counter in /proc/net/udp counts them),
// so a flood cannot push the peer's datagrams out of a full queue. The
// engine calls itself on 127.0.0.1; the stranger sends from 127.0.0.2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "alsa_config.h"
#include "ccommunicator.h"
#include "process.h"
#include "recording_logger.h"
#include "udp_port.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Datagrams the kernel dropped at the socket bound to port on every address
// (the last column of its line in /proc/net/udp); -1 when there is none.
long socketDrops(unsigned short port)
{
    char local[32];
    snprintf(local, sizeof local, "00000000:%04X", port);
    std::istringstream in(ReadFile("/proc/net/udp"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address, last;
        fields >> slot >> address;
        if (address != local)
            continue;
        while (fields >> last) {
        }
        return std::stol(last);
    }
    return -1;
}

} // namespace

TEST(StrangerDatagrams, AreDroppedBeforeTheEngineSocketQueuesThem)
{
    TempDir dir("stranger");
    AlsaConfig cfg(dir.path());
    cfg.Device("default", {{"capture", "tone:700:6000"}, {"playback", dir / "speaker.wav"}});
    cfg.Use();

    const auto port = static_cast<unsigned short>(ReservedUdpPort());
    ASSERT_NE(port, 0);
    RecordingLogger log;
    CCommunicator comm;
    comm.Start("127.0.0.1", port, &log, "default", "default", false);
    ASSERT_TRUE(WaitUntil([&] { return comm.GetStatus() == STATUS_ESTABLISHED; }, 5000ms));
    const long dropsBefore = socketDrops(port);
    ASSERT_GE(dropsBefore, 0);

    // Frames that would decode, slowly enough for the engine to read every
    // one of them if they were queued.
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    const int count = 200;
    unsigned char frame[33] = {0xd0};
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(sendto(stranger, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 33);
        std::this_thread::sleep_for(1ms);
    }
    close(stranger);

    EXPECT_TRUE(WaitUntil([&] { return socketDrops(port) - dropsBefore >= count; }, 2000ms))
        << "dropped at the socket: " << socketDrops(port) - dropsBefore << " of " << count;
    // The engine still hears its peer, itself.
    const uint64_t recv = comm.GetRecvBytes();
    EXPECT_TRUE(WaitUntil([&] { return comm.GetRecvBytes() >= recv + 33 * 10; }, 2000ms));
    comm.Stop();
}
