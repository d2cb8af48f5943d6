#ifndef BENCH_ECHO_ANALYSIS_H
#define BENCH_ECHO_ANALYSIS_H

// Measures of an echo canceller's output that the benchmarks share.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// The energy of the part of out[lag + i] that follows src[i] through a short
// linear filter (FIT_TAPS taps, least squares over the window), for i in
// [from, from + n). A canceller (or a codec) may filter the speech it passes
// (a DC notch, a spectral gain, a codec's own shaping) without taking its
// level: the fitted filter absorbs that, so what the fit leaves out is echo,
// noise and distortion, and the fitted energy against src's energy is the
// level the speech kept.
const unsigned FIT_TAPS = 16;
double FittedEnergy(const std::vector<int16_t>& src, const std::vector<int16_t>& out, size_t from, size_t n,
                    long lag);

double Energy(const std::vector<int16_t>& x, size_t from, size_t n);

// The lag in [minLag, maxLag] at which out follows src best over [from, to).
long BestLag(const std::vector<int16_t>& src, const std::vector<int16_t>& out, size_t from, size_t to,
             long minLag, long maxLag);

// Music-like sound: a note every 250 ms (a fundamental from 200 to 800 Hz
// with three harmonics, struck and decaying), never a pause; n samples at
// rate.
std::vector<int16_t> MusicLike(size_t n, unsigned rate);

// Pink-ish noise (white through a one-pole low-pass and a little of it
// straight), n samples at the given RMS in dBFS.
std::vector<double> RoomNoise(size_t n, double dbfs);

}  // namespace bench

#endif
