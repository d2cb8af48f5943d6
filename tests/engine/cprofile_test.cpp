// The latency profiles as values: the sizes each gives on the geometries a
// device may grant, the geometries refused, the command-line option and the
// starvation verdict in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cprofile.h"

namespace {

struct SizesCase {
    const SProfile* profile;
    unsigned period, buffer;   // granted, frames
    unsigned prefill, maxPlay, chunk, prime;
};

} // namespace

TEST(Profile, SizesFollowTheProfileAndTheGrantedGeometry)
{
    const std::vector<SizesCase> cases = {
        // The specification's worked example: 106.25 ms prefill, 191.25 ms
        // bound, 170-frame chunks, a 680-frame buffer primed.
        {&PROFILE_STANDARD, 170, 680, 1700, 3060, 340, 1360},
        // A device granting 160-frame periods: chunks of one period.
        {&PROFILE_STANDARD, 160, 640, 1600, 2880, 320, 1280},
        // Small periods: the chunk never asks for more room than a period makes.
        {&PROFILE_STANDARD, 80, 240, 800, 1440, 160, 480},
        {&PROFILE_STANDARD, 256, 1024, 2560, 4608, 340, 2048},
        // The low profile as asked for: 40 ms prefill, 80 ms bound, 10 ms chunks.
        {&PROFILE_LOW, 80, 240, 640, 1280, 160, 480},
        {&PROFILE_LOW, 64, 192, 512, 1024, 128, 384},
        {&PROFILE_LOW, 170, 680, 1360, 2720, 160, 1360},
    };
    for (const SizesCase& c : cases) {
        SCOPED_TRACE(std::string(c.profile->name) + " " + std::to_string(c.period) + "/" + std::to_string(c.buffer));
        const SPlayoutSizes s = ComputePlayoutSizes(*c.profile, c.period, c.buffer, 2);
        EXPECT_EQ(s.periodBytes, c.period * 2);
        EXPECT_EQ(s.prefillBytes, c.prefill);
        EXPECT_EQ(s.maxPlayBytes, c.maxPlay);
        EXPECT_EQ(s.chunkBytes, c.chunk);
        EXPECT_EQ(s.primeBytes, c.prime);
    }
}

TEST(Profile, StandardIsTheSpecifiedGeometryAndLowFitsItsBudget)
{
    EXPECT_EQ(PROFILE_STANDARD.periodFrames, 170u);
    EXPECT_EQ(PROFILE_STANDARD.bufferPeriods, 4u);
    EXPECT_EQ(PROFILE_STANDARD.starveGraceMs, 0u);
    // One 20 ms block + the prefill + the primed buffer: the design floor.
    auto floorMs = [](const SProfile& p) {
        return 20.0 + (p.prefillPeriods + p.bufferPeriods) * p.periodFrames * 1000.0 / 8000;
    };
    EXPECT_DOUBLE_EQ(floorMs(PROFILE_STANDARD), 211.25);
    EXPECT_LE(floorMs(PROFILE_LOW), 90.0);
    EXPECT_EQ(FindProfile("standard"), &PROFILE_STANDARD);
    EXPECT_EQ(FindProfile("low"), &PROFILE_LOW);
    for (const char* bad : {"", "Low", "lowest", "standard ", static_cast<const char*>(nullptr)})
        EXPECT_EQ(FindProfile(bad), nullptr) << (bad ? bad : "null");
}

TEST(Profile, GeometriesThePlayoutCannotUseAreNamed)
{
    struct Case {
        const SProfile* profile;
        unsigned playPeriod, playBuffer, capPeriod, capBuffer;
        const char* problem;   // part of the text; null when usable
    };
    const std::vector<Case> cases = {
        {&PROFILE_STANDARD, 170, 680, 170, 680, nullptr},
        {&PROFILE_STANDARD, 80, 240, 80, 240, nullptr},
        {&PROFILE_LOW, 80, 240, 80, 240, nullptr},
        {&PROFILE_LOW, 80, 160, 80, 160, nullptr},
        {&PROFILE_LOW, 1024, 4096, 1024, 4096, nullptr},
        // One period per buffer: no room ever opens before the buffer is empty.
        {&PROFILE_STANDARD, 170, 170, 170, 680, "playback device granted 170-frame periods in a 170-frame buffer"},
        {&PROFILE_LOW, 80, 240, 240, 240, "capture device granted 240-frame periods in a 240-frame buffer"},
        // A capture period as large as the prefill: the band's lower edge would wrap.
        {&PROFILE_STANDARD, 170, 680, 850, 1700, "below the prefill of 1700 bytes"},
        {&PROFILE_LOW, 80, 240, 320, 640, "below the prefill of 640 bytes"},
        {&PROFILE_LOW, 80, 240, 319, 638, nullptr},
        // Under 5 bytes a capture period gives no band step.
        {&PROFILE_LOW, 80, 240, 2, 64, "at least 5 bytes"},
        {&PROFILE_LOW, 0, 0, 80, 240, "at least two periods"},
    };
    for (const Case& c : cases) {
        const std::string p = GeometryProblem(*c.profile, c.playPeriod, c.playBuffer, 2, c.capPeriod, c.capBuffer, 2);
        SCOPED_TRACE(std::string(c.profile->name) + " " + std::to_string(c.playPeriod) + "/" +
                     std::to_string(c.playBuffer) + " " + std::to_string(c.capPeriod) + "/" +
                     std::to_string(c.capBuffer) + ": " + p);
        if (c.problem)
            EXPECT_NE(p.find(c.problem), std::string::npos);
        else
            EXPECT_TRUE(p.empty());
    }
}

TEST(Profile, OptionsBeforeTheFirstOtherArgument)
{
    struct Case {
        std::vector<const char*> args;   // after the program name
        bool ok;
        const SProfile* profile;
        int next;
    };
    const std::vector<Case> cases = {
        {{}, true, &PROFILE_STANDARD, 1},
        {{"10.0.0.1"}, true, &PROFILE_STANDARD, 1},
        {{"--profile", "low", "10.0.0.1", "7391"}, true, &PROFILE_LOW, 3},
        {{"--profile", "standard", "10.0.0.1"}, true, &PROFILE_STANDARD, 3},
        {{"--profile", "low", "--profile", "standard", "x"}, true, &PROFILE_STANDARD, 5},
        {{"--profile", "low"}, true, &PROFILE_LOW, 3},
        // After the first other argument nothing is an option any more.
        {{"10.0.0.1", "--profile", "low"}, true, &PROFILE_STANDARD, 1},
        {{"--profile"}, false, &PROFILE_STANDARD, 1},
        {{"--profile", "fast", "10.0.0.1"}, false, &PROFILE_STANDARD, 1},
        {{"--profile", "10.0.0.1"}, false, &PROFILE_STANDARD, 1},
        {{"--verbose", "10.0.0.1"}, false, &PROFILE_STANDARD, 1},
        {{"--profile", "low", "-p", "10.0.0.1"}, false, &PROFILE_LOW, 3},
        {{"--profile=low", "10.0.0.1"}, false, &PROFILE_STANDARD, 1},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("prog")};
        std::string joined;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
            joined += std::string(a) + " ";
        }
        SCOPED_TRACE(joined);
        const SProfile* profile = &PROFILE_STANDARD;
        int next = -1;
        EXPECT_EQ(ParseProfileOptions(static_cast<int>(argv.size()), argv.data(), 1, profile, next), c.ok);
        EXPECT_EQ(profile, c.profile);
        EXPECT_EQ(next, c.next);
    }
}

TEST(Profile, StarvationIsALostLinkOnceNoBlockCameForTheGrace)
{
    struct Case {
        bool starved;
        uint32_t sinceLastBlockMs;
        unsigned graceMs;
        bool lost;
    };
    const std::vector<Case> cases = {
        // The standard rule: the level alone, at once.
        {true, 1, 0, true},
        {false, 1000, 0, false},
        // With a grace: a shallow FIFO between two blocks, or after a lost
        // one, is no lost link while blocks still come.
        {true, 10, 80, false},
        {true, 79, 80, false},
        {true, 80, 80, true},
        {true, 1000, 80, true},
        // Nothing came for long, but the FIFO still plays: not starved.
        {false, 1000, 80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sinceLastBlockMs) + " ms since the last block, grace " +
                     std::to_string(c.graceMs) + (c.starved ? ", starved" : ""));
        EXPECT_EQ(StarvationIsLostLink(c.starved, c.sinceLastBlockMs, c.graceMs), c.lost);
    }
}
