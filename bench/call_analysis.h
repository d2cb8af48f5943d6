#ifndef BENCH_CALL_ANALYSIS_H
#define BENCH_CALL_ANALYSIS_H

// Signals the bench puts into a microphone, where they come out again, and
// the device clocks that turn sample positions into times.
//
// Clock model (testcard/README.md): a card's position follows CLOCK_MONOTONIC
// from the stream's start at rate x (1 + skew_ppm / 1e6), and a blocked
// transfer wakes at a period boundary. So the i-th captured frame entered the
// microphone at T0 + i / rate, the n-th recorded frame left the speaker at
// T0 + n / rate, and the transfers the endpoint makes happen at T0 + k x period
// plus a small delay. ClockOrigin finds T0 from such stamps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call_rig.h"

namespace bench {

struct Stats {
    size_t n = 0;
    double min = 0, p05 = 0, median = 0, p95 = 0, max = 0, mean = 0;
};
Stats Summarize(std::vector<double> v);
std::string StatsText(const Stats& s, int decimals = 1);

struct Fit {
    double slope = 0, intercept = 0;
};
Fit LinearFit(const std::vector<double>& x, const std::vector<double>& y);

// A short windowed chirp, the event the bench looks for.
std::vector<float> MakeChirp(unsigned rate);
// A microphone signal of `frames`: the chirp every `spacing` frames from
// `first` on, silence between. The events' first frames go to starts. With
// frames equal to spacing it is one period of a looped microphone.
std::vector<int16_t> MakeChirpTrain(size_t frames, unsigned rate, size_t first, size_t spacing,
                                    std::vector<size_t>& starts);
// Low-pass noise at a speech-like level (for recovery runs: every block carries sound).
std::vector<int16_t> MakeNoise(double seconds, unsigned rate, unsigned seed);

// Best normalised cross-correlation of tpl within rec[from, to); returns the
// offset (or -1) and the score.
long FindTemplate(const std::vector<int16_t>& rec, const std::vector<float>& tpl, long from, long to,
                  double& score);

// T0 of a device clock from stamps of transfers that happen at
// T0 + k x period + delay, delay >= 0 and usually small; anchor must lie
// within half a period of T0. The lowest edge of the densest cluster of
// residuals is taken, so late stamps (a loaded machine) do not matter.
double ClockOrigin(const std::vector<double>& stamps, double anchor, double period);

// Frames per second of a card with this skew.
inline double CardRate(double nominal, double ppm)
{
    return nominal * (1.0 + ppm / 1e6);
}

// The time of the first observation whose size exceeds frame (-1 if none).
double WriteTime(const std::vector<SizeObs>& sizes, uint64_t frame);

}  // namespace bench

#endif
