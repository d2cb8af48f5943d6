#ifndef CPROFILE_H
#define CPROFILE_H

#include <cstdint>
#include <string>

// A latency profile: the set of numbers a call's delay is made of, chosen
// when the call starts. Delay is the sum of buffers (one 20 ms block, the
// capture period, the playout prefill, the playback device's buffer), and a
// profile fixes each of them; the device geometry it asks for may be granted
// otherwise, so the sizes derived from it follow what the device granted.
// Only the device set-up and the playout read these values.
struct SProfile {
    const char* name;            // as the command line names it
    unsigned periodFrames;       // period asked of both devices
    unsigned bufferPeriods;      // buffer asked: this many periods
    unsigned prefillPeriods;     // playback periods queued before playback begins
    unsigned maxExtraPeriods;    // playout FIFO bound: prefill plus this many periods
    unsigned bandCapturePeriods; // target band: prefill +- this many capture periods
    unsigned chunkFrames;        // most frames one pull takes; never more than one granted period
    // A lost link: no block has come while the device played this many
    // periods (or chunks, if larger).
    unsigned lostAfterPeriods;
};

// The standard profile: 170-frame periods, a 680-frame buffer, a prefill of
// five periods, 170-frame chunks, a lost link after four periods without a block.
extern const SProfile PROFILE_STANDARD;
// Low latency: 80-frame (10 ms) periods, a 240-frame buffer, a prefill of
// four periods (40 ms), chunks of one period; a lost link after ten periods
// (100 ms) without a block, so that two or three lost blocks in a row are
// concealed rather than taken for one.
extern const SProfile PROFILE_LOW;

// The profile by its name ("standard", "low"); null for any other.
const SProfile* FindProfile(const char* name);

// The command-line option of the programs: "--profile low|standard".
extern const char* const PROFILE_OPTION;
extern const char* const PROFILE_USAGE;   // "[--profile low|standard]"

// The command-line option that turns the echo control on.
extern const char* const ECHO_CANCEL_OPTION;  // "--echo-cancel"
// The options of a call as the programs' usage lines name them:
// "[--echo-cancel] [--profile low|standard] [--key FILE]".
extern const char* const CALL_OPTIONS_USAGE;

// Reads the options standing at argv[first...] up to the first argument that
// is not an option: "--profile NAME" sets profile (the last one counts).
// next is the index of the first argument that is not an option. false (with
// next at the offending argument) for an unknown option, a missing or an
// unknown profile name.
bool ParseProfileOptions(int argc, char** argv, int first, const SProfile*& profile, int& next);
// The same, where "--echo-cancel" also stands, in any order with "--profile":
// it sets echoCancel (which is left as it was without it); with keyFile,
// "--key FILE" too, which sets *keyFile to FILE (the last one counts).
bool ParseCallOptions(int argc, char** argv, int first, const SProfile*& profile, bool& echoCancel, int& next,
                      const char** keyFile = nullptr);

// Why a granted geometry cannot carry a call (empty when it can): a device
// buffer of fewer than two periods, or a capture period the playout band
// cannot be built on (under 5 bytes, or not below the prefill).
std::string GeometryProblem(const SProfile& profile, unsigned playPeriodFrames, unsigned playBufferFrames,
                            unsigned playFrameBytes, unsigned capPeriodFrames, unsigned capBufferFrames,
                            unsigned capFrameBytes);

// One line naming the profile and what the call got: "profile low: ...".
std::string DescribeProfile(const SProfile& profile, unsigned prefillBytes, unsigned chunkBytes,
                            unsigned playPeriodFrames, unsigned playBufferFrames, unsigned capPeriodFrames);

#endif
