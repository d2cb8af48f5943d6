/*
 * Moves 16-bit PCM samples between WAV files and vectors, using the C functions of wavfile.h for
 * loading and for the header. The loader's buffer is copied and freed here.
 */
#include "wav.h"

#include <cstdio>
#include <cstdlib>

#include "wavfile.h"

namespace testsupport {

bool ReadWav(const std::string& path, WavData& out)
{
    int16_t* samples = nullptr;
    size_t count = 0;
    wav_info_t info;
    if (wav_load_s16(path.c_str(), &samples, &count, &info) != 0)
        return false;
    out.rate = info.rate;
    out.channels = info.channels;
    out.samples.assign(samples, samples + count);
    std::free(samples);
    return true;
}

std::vector<int16_t> ReadWavSamples(const std::string& path)
{
    WavData data;
    // On failure data stays untouched, so the result is empty.
    ReadWav(path, data);
    return data.samples;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, unsigned rate,
              unsigned channels)
{
    uint8_t header[WAV_HEADER_BYTES];
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); i++) {
        // Low byte first whatever the host's order: -2 becomes 0xfffe and is stored as fe ff.
        const uint16_t v = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    wav_make_header(header, rate, channels, 16, static_cast<uint32_t>(bytes.size()));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(header, 1, sizeof(header), f) == sizeof(header) &&
              std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that it runs even after a failed write; its own result reports data
    // that could not be flushed.
    return std::fclose(f) == 0 && ok;
}

}  // namespace testsupport
