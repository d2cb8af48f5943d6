// The latency profiles as values: the playout sizes each gives on the
// geometries a device may grant, the geometries refused, the command-line
// option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cplayout.h"
#include "cprofile.h"

namespace {

struct SizesCase {
    const SProfile* profile;
    unsigned period;   // granted, frames
    unsigned prefill, maxPlay, chunk, lostAfter;
};

} // namespace

TEST(Profile, SizesFollowTheProfileAndTheGrantedGeometry)
{
    const std::vector<SizesCase> cases = {
        // The standard geometry as asked: 106.25 ms prefill, 191.25 ms
        // bound, 170-frame chunks, a lost link after four periods (85 ms).
        {&PROFILE_STANDARD, 170, 1700, 3060, 340, 1360},
        // Small periods: the chunk never asks for more room than a period
        // makes; a lost link still takes 85 ms without a block.
        {&PROFILE_STANDARD, 80, 800, 1440, 160, 1360},
        {&PROFILE_STANDARD, 256, 2560, 4608, 340, 2048},
        // The low profile as asked for: 40 ms prefill, 80 ms bound, 10 ms
        // chunks, a lost link after 100 ms without a block.
        {&PROFILE_LOW, 80, 640, 1280, 160, 1600},
        {&PROFILE_LOW, 64, 512, 1024, 128, 1360},
        {&PROFILE_LOW, 170, 1360, 2720, 340, 3400},
    };
    for (const SizesCase& c : cases) {
        SCOPED_TRACE(std::string(c.profile->name) + " " + std::to_string(c.period));
        const SPlayoutSizes s = CPlayout::ComputeSizes(*c.profile, c.period, 2, c.period, 2);
        EXPECT_EQ(s.period, c.period * 2);
        EXPECT_EQ(s.prefill, c.prefill);
        EXPECT_EQ(s.maxPlay, c.maxPlay);
        EXPECT_EQ(s.chunk, c.chunk);
        EXPECT_EQ(s.lostAfter, c.lostAfter);
        // The band: prefill +- one capture period.
        EXPECT_EQ(s.control.L, c.prefill - c.period * 2);
        EXPECT_EQ(s.control.H, c.prefill + c.period * 2);
        EXPECT_LE(s.floorMin, s.floorMax);
    }
}

TEST(Profile, StandardIsTheSpecifiedGeometryAndLowFitsItsBudget)
{
    EXPECT_EQ(PROFILE_STANDARD.periodFrames, 170u);
    EXPECT_EQ(PROFILE_STANDARD.bufferPeriods, 4u);
    EXPECT_EQ(PROFILE_STANDARD.lostAfterPeriods, 4u);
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

// argv of "prog" followed by args.
std::vector<char*> commandLine(const std::vector<const char*>& args)
{
    std::vector<char*> argv{const_cast<char*>("prog")};
    for (const char* a : args)
        argv.push_back(const_cast<char*>(a));
    return argv;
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
        std::vector<char*> argv = commandLine(c.args);
        SCOPED_TRACE(argv.size() > 1 ? std::string(argv[1]) + " ... (" + std::to_string(argv.size() - 1) + ")" : "()");
        const SProfile* profile = &PROFILE_STANDARD;
        int next = -1;
        EXPECT_EQ(ParseProfileOptions(static_cast<int>(argv.size()), argv.data(), 1, profile, next), c.ok);
        EXPECT_EQ(profile, c.profile);
        EXPECT_EQ(next, c.next);
    }
}

TEST(Profile, EchoOptionStandsBesideTheProfileInAnyOrder)
{
    struct Case {
        std::vector<const char*> args;   // after the program name
        bool ok;
        const SProfile* profile;
        bool echo;
        int next;
    };
    const std::vector<Case> cases = {
        {{"10.0.0.1"}, true, &PROFILE_STANDARD, false, 1},
        {{"--echo-cancel", "10.0.0.1"}, true, &PROFILE_STANDARD, true, 2},
        {{"--echo-cancel", "--profile", "low", "10.0.0.1", "7391"}, true, &PROFILE_LOW, true, 4},
        {{"--profile", "low", "--echo-cancel", "10.0.0.1"}, true, &PROFILE_LOW, true, 4},
        {{"--echo-cancel", "--echo-cancel", "x"}, true, &PROFILE_STANDARD, true, 3},
        {{"--echo-cancel"}, true, &PROFILE_STANDARD, true, 2},
        // After the first other argument nothing is an option any more.
        {{"10.0.0.1", "--echo-cancel"}, true, &PROFILE_STANDARD, false, 1},
        {{"--profile", "--echo-cancel", "10.0.0.1"}, false, &PROFILE_STANDARD, false, 1},
        {{"--echo-cancel", "--profile", "fast"}, false, &PROFILE_STANDARD, true, 2},
        {{"--echo", "10.0.0.1"}, false, &PROFILE_STANDARD, false, 1},
        {{"--echo-cancel=on", "10.0.0.1"}, false, &PROFILE_STANDARD, false, 1},
        {{"--echo-cancellation", "10.0.0.1"}, false, &PROFILE_STANDARD, false, 1},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = commandLine(c.args);
        SCOPED_TRACE(argv.size() > 1 ? std::string(argv[1]) + " ... (" + std::to_string(argv.size() - 1) + ")" : "()");
        const SProfile* profile = &PROFILE_STANDARD;
        bool echo = false;
        int next = -1;
        EXPECT_EQ(ParseCallOptions(static_cast<int>(argv.size()), argv.data(), 1, profile, echo, next), c.ok);
        EXPECT_EQ(profile, c.profile);
        EXPECT_EQ(echo, c.echo);
        EXPECT_EQ(next, c.next);
    }
    // The profile-only parser does not take it.
    std::vector<char*> argv = commandLine({"--echo-cancel", "10.0.0.1"});
    const SProfile* profile = &PROFILE_STANDARD;
    int next = -1;
    EXPECT_FALSE(ParseProfileOptions(3, argv.data(), 1, profile, next));
    EXPECT_EQ(1, next);
}

TEST(Profile, KeyOptionTakesAFileNameBesideTheOthers)
{
    struct Case {
        std::vector<const char*> args;  // after the program name
        bool ok;
        const char* key;                // what --key left, "" for nothing
        int next;
    } cases[] = {
        {{"--key", "k.hex", "10.0.0.1"}, true, "k.hex", 3},
        {{"--echo-cancel", "--key", "k", "--profile", "low", "10.0.0.1"}, true, "k", 6},
        {{"--key", "a", "--key", "b", "10.0.0.1"}, true, "b", 5},
        {{"10.0.0.1", "--key", "k"}, true, "", 1},  // after the address: not an option
        {{"--key"}, false, "", 1},
        {{"--key", "", "10.0.0.1"}, false, "", 1},
        {{"--keys", "k", "10.0.0.1"}, false, "", 1},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = commandLine(c.args);
        SCOPED_TRACE(std::string(argv[1]) + " ... (" + std::to_string(argv.size() - 1) + ")");
        const SProfile* profile = &PROFILE_STANDARD;
        bool echo = false;
        const char* key = "";
        int next = -1;
        EXPECT_EQ(ParseCallOptions(static_cast<int>(argv.size()), argv.data(), 1, profile, echo, next, &key), c.ok);
        EXPECT_STREQ(key, c.key);
        EXPECT_EQ(next, c.next);
    }
    // Without a place for the key file, the option is unknown.
    std::vector<char*> argv = commandLine({"--key", "k", "10.0.0.1"});
    const SProfile* profile = &PROFILE_STANDARD;
    bool echo = false;
    int next = -1;
    EXPECT_FALSE(ParseCallOptions(4, argv.data(), 1, profile, echo, next));
}
