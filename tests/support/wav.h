#ifndef TEST_SUPPORT_WAV_H
#define TEST_SUPPORT_WAV_H

// 16-bit PCM WAV files for tests: what the virtual sound card recorded, and
// sources for it to capture from. Built on testcard/wavfile.c.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct WavData {
    unsigned rate = 0;
    unsigned channels = 0;
    std::vector<int16_t> samples;  // interleaved
};

// Reads a whole 16-bit PCM file; false when it is missing or not such a file.
// Tolerates stale header sizes (a recording still open or cut by a crash).
bool ReadWav(const std::string& path, WavData& out);
// Samples only (empty when unreadable).
std::vector<int16_t> ReadWavSamples(const std::string& path);
// Writes a mono (or interleaved) 16-bit PCM file.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples,
              unsigned rate = 8000, unsigned channels = 1);

}  // namespace testsupport

#endif
