#ifndef CGSM_TEST_SIGNAL_H
#define CGSM_TEST_SIGNAL_H

// A speech-like test stream for the codec: a chirp sweeping the telephone band
// under a little noise, 160 samples (320 bytes, host byte order) per block.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

inline std::vector<unsigned char> codecTestSignal(unsigned blocks)
{
    const double pi = 3.14159265358979323846;
    const double rate = 8000, f0 = 200, f1 = 3400;
    const unsigned n = blocks * 160;
    const double seconds = n / rate;
    std::mt19937 rng(8000);
    std::uniform_int_distribution<int> noise(-400, 400);
    std::vector<int16_t> samples(n);
    for (unsigned i = 0; i < n; ++i) {
        const double t = i / rate;
        const double phase = 2 * pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
        samples[i] = static_cast<int16_t>(6000 * std::sin(phase) + noise(rng));
    }
    std::vector<unsigned char> bytes(n * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

#endif
