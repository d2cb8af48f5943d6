/*
 * Holds the two playout profiles a call can run with, reads the command-line options that choose
 * between them, and checks a profile against what the sound devices granted. Both option parsers
 * go through one shared loop, which stops at the first argument that is no option and hands its
 * index back. The geometry check returns its complaint as text, and an empty string means the
 * devices fit the profile.
 */
#include "cprofile.h"

#include <cstring>

#include "comm_defaults.h"

// The values are matched to the members of SProfile by position, so a member added or moved there
// has to be followed in both profiles.
const SProfile PROFILE_STANDARD = {"standard",
                                   comm::PERIOD_FRAMES,
                                   comm::BUFFER_PERIODS,
                                   comm::PREFILL_PERIODS,
                                   comm::MAX_PLAY_EXTRA_PERIODS,
                                   1,
                                   comm::PLAY_CHUNK_FRAMES,
                                   comm::LINK_LOST_PERIODS};
const SProfile PROFILE_LOW = {"low", 80, 3, 4, 4, 1, comm::PLAY_CHUNK_FRAMES, 10};

const char* const PROFILE_OPTION = "--profile";
const char* const PROFILE_USAGE = "[--profile low|standard]";

const SProfile* FindProfile(const char* name)
{
    if (!name)
        return nullptr;
    // The match is exact and case-sensitive; an unknown name falls through to null, which the
    // option loop turns into a refusal.
    for (const SProfile* p : {&PROFILE_STANDARD, &PROFILE_LOW})
        if (std::strcmp(name, p->name) == 0)
            return p;
    return nullptr;
}

const char* const ECHO_CANCEL_OPTION = "--echo-cancel";
const char* const CALL_OPTIONS_USAGE = "[--echo-cancel] [--profile low|standard] [--key FILE]";
const char* const KEY_OPTION = "--key";

namespace {

// echoCancel or keyFile null: that option is not one of the options read.
bool parseOptions(int argc, char** argv, int first, const SProfile*& profile, bool* echoCancel,
                  const char** keyFile, int& next)
{
    // Set before anything can fail: on a false return next is the index of the option refused,
    // while values read from earlier options stay written.
    next = first;
    // An empty argument ends the options too, but a lone "-" enters the loop and is refused.
    while (next < argc && argv[next][0] == '-') {
        if (echoCancel && std::strcmp(argv[next], ECHO_CANCEL_OPTION) == 0) {
            *echoCancel = true;
            ++next;
            continue;
        }
        if (keyFile && std::strcmp(argv[next], KEY_OPTION) == 0) {
            // The name is taken as it stands, even if it begins with a dash.
            if (next + 1 >= argc || argv[next + 1][0] == '\0')
                return false;
            *keyFile = argv[next + 1];
            next += 2;
            continue;
        }
        if (std::strcmp(argv[next], PROFILE_OPTION) != 0)
            return false;
        const SProfile* p = next + 1 < argc ? FindProfile(argv[next + 1]) : nullptr;
        if (!p)
            return false;
        // Given twice, the last one counts; without the option the caller's own choice stays.
        profile = p;
        next += 2;
    }
    return true;
}

} // namespace

bool ParseProfileOptions(int argc, char** argv, int first, const SProfile*& profile, int& next)
{
    // The two nulls make --echo-cancel and --key unknown options here, so either one is refused.
    return parseOptions(argc, argv, first, profile, nullptr, nullptr, next);
}

bool ParseCallOptions(int argc, char** argv, int first, const SProfile*& profile, bool& echoCancel, int& next,
                      const char** keyFile)
{
    return parseOptions(argc, argv, first, profile, &echoCancel, keyFile, next);
}

std::string GeometryProblem(const SProfile& profile, unsigned playPeriodFrames, unsigned playBufferFrames,
                            unsigned playFrameBytes, unsigned capPeriodFrames, unsigned capBufferFrames,
                            unsigned capFrameBytes)
{
    auto geometry = [](const char* which, unsigned period, unsigned buffer) {
        return std::string(which) + " device granted " + std::to_string(period) + "-frame periods in a " +
               std::to_string(buffer) + "-frame buffer";
    };
    if (playPeriodFrames == 0 || playFrameBytes == 0 || playBufferFrames < 2 * playPeriodFrames)
        return geometry("playback", playPeriodFrames, playBufferFrames) + "; at least two periods are needed";
    if (capPeriodFrames == 0 || capFrameBytes == 0 || capBufferFrames < 2 * capPeriodFrames)
        return geometry("capture", capPeriodFrames, capBufferFrames) + "; at least two periods are needed";
    const unsigned prefill = playPeriodFrames * playFrameBytes * profile.prefillPeriods;
    const unsigned capPeriodBytes = capPeriodFrames * capFrameBytes;
    // Equality fails as well: with a prefill of 4 periods of 80 two-byte frames (640 bytes) and a
    // bandCapturePeriods of 1, a 160-byte capture period passes and a 640-byte one does not.
    if (capPeriodBytes < 5 || capPeriodBytes * profile.bandCapturePeriods >= prefill)
        return geometry("capture", capPeriodFrames, capBufferFrames) + "; the playout band needs a capture period of " +
               "at least 5 bytes and below the prefill of " + std::to_string(prefill) + " bytes";
    return std::string();
}

std::string DescribeProfile(const SProfile& profile, unsigned prefillBytes, unsigned chunkBytes,
                            unsigned playPeriodFrames, unsigned playBufferFrames, unsigned capPeriodFrames)
{
    return std::string("profile ") + profile.name + ": playback " + std::to_string(playPeriodFrames) +
           "-frame periods, " + std::to_string(playBufferFrames) + "-frame buffer, capture " +
           std::to_string(capPeriodFrames) + "-frame periods, prefill " + std::to_string(prefillBytes) +
           " bytes, chunk " + std::to_string(chunkBytes) + " bytes";
}
