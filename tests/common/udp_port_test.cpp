// The test suite's UDP ports: one process's ports are never another's, and
// none lies where the kernel hands out ephemeral ports.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

#include "udp_port.h"

namespace {
int EphemeralLow()
{
    int lo = 0, hi = 0;
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (!f || std::fscanf(f, "%d %d", &lo, &hi) != 2)
        lo = 32768;
    if (f)
        std::fclose(f);
    return lo;
}
}  // namespace

TEST(ReservedUdpPort, TwoProcessesNeverShareAPortAndNoneIsEphemeral)
{
    constexpr int kEach = 40;
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Reserves its ports, reports them, and holds them until told to go.
        for (int i = 0; i < kEach; ++i) {
            const int port = ReservedUdpPort();
            if (write(toParent[1], &port, sizeof port) != sizeof port)
                _exit(2);
        }
        char go;
        _exit(read(toChild[0], &go, 1) == 1 ? 0 : 3);
    }
    std::set<int> theirs;
    for (int i = 0; i < kEach; ++i) {
        int port = 0;
        ASSERT_EQ(read(toParent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        ASSERT_NE(port, 0);
        theirs.insert(port);
    }
    std::vector<int> ours;
    for (int i = 0; i < kEach; ++i)
        ours.push_back(ReservedUdpPort());
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(theirs.size(), static_cast<size_t>(kEach));
    const int low = EphemeralLow();
    std::set<int> distinct;
    for (int port : ours) {
        EXPECT_NE(port, 0);
        EXPECT_LT(port, low) << port;
        EXPECT_EQ(theirs.count(port), 0u) << "port " << port << " handed to both processes";
        // What the engine's server does with it: binding succeeds.
        EXPECT_EQ(BindUdp(port), port);
        distinct.insert(port);
    }
    EXPECT_EQ(distinct.size(), ours.size());
    for (int port : theirs)
        EXPECT_LT(port, low) << port;
}
