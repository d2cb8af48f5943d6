/*
 * Carries one sound device's settings as plain values, with period and buffer sizes each given in
 * frames, bytes and microseconds; the numbers are zero until filled in.
 */
#ifndef SALSAINFO_H
#define SALSAINFO_H

#include <cstdint>
#include <string>

// Report of one opened sound device.
struct SAlsaInfo {
    std::string deviceName;
    std::string streamName;
    std::string sampleFormat;
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t frameBytes = 0;
    unsigned long periodFrames = 0;
    unsigned long periodBytes = 0;
    uint32_t periodTimeUs = 0;
    unsigned long bufferFrames = 0;
    unsigned long bufferBytes = 0;
    uint32_t bufferTimeUs = 0;
    unsigned long thresholdFrames = 0;
};

#endif
