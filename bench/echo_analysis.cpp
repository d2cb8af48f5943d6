/*
 * Measures how much of a source signal survives in an output recording, and makes repeatable test
 * sounds. BestLag supplies the kind of delay that FittedEnergy takes; FittedEnergy's result is on
 * the same scale as Energy of the source window, so the two can be divided. The generators start
 * from fixed seeds, so equal arguments give equal samples. No state is kept between calls.
 */
#include "echo_analysis.h"

#include <algorithm>
#include <cmath>

namespace bench {

double Energy(const std::vector<int16_t>& x, size_t from, size_t n)
{
    double e = 0;
    for (size_t i = from; i < from + n && i < x.size(); ++i)
        e += static_cast<double>(x[i]) * x[i];
    return e;
}

// The correlation is a plain sum, not normalised, so loud stretches of out weigh more. Negative
// lags are not tried.
long BestLag(const std::vector<int16_t>& src, const std::vector<int16_t>& out, size_t from, size_t to,
             long minLag, long maxLag)
{
    long lag = minLag;
    // Starting below zero lets silence, with c = 0, pick the first lag tried; later ties keep the
    // smaller lag.
    double best = -1;
    for (long l = minLag < 0 ? 0 : minLag; l <= maxLag; ++l) {
        double c = 0;
        for (size_t i = from; i < to && i + l < out.size() && i < src.size(); ++i)
            c += static_cast<double>(out[i + l]) * src[i];
        if (c > best) {
            best = c;
            lag = l;
        }
    }
    return lag;
}

double FittedEnergy(const std::vector<int16_t>& src, const std::vector<int16_t>& out, size_t from, size_t n,
                    long lag)
{
    // Taps centred on the lag: out[lag + i] ~ sum_k h[k] src[i + k - FIT_TAPS / 2].
    const int half = FIT_TAPS / 2;
    auto x = [&](long i) -> double { return i >= 0 && static_cast<size_t>(i) < src.size() ? src[i] : 0.0; };
    auto y = [&](long i) -> double { return i >= 0 && static_cast<size_t>(i) < out.size() ? out[i] : 0.0; };
    double a[FIT_TAPS][FIT_TAPS + 1] = {};
    for (size_t i = from; i < from + n; ++i) {
        double v[FIT_TAPS];
        for (unsigned k = 0; k < FIT_TAPS; ++k)
            v[k] = x(static_cast<long>(i) + static_cast<long>(k) - half);
        const double t = y(static_cast<long>(i) + lag);
        for (unsigned r = 0; r < FIT_TAPS; ++r) {
            for (unsigned c = 0; c < FIT_TAPS; ++c)
                a[r][c] += v[r] * v[c];
            a[r][FIT_TAPS] += v[r] * t;
        }
    }
    // Normal equations by Gaussian elimination with a little regularisation.
    for (unsigned r = 0; r < FIT_TAPS; ++r)
        a[r][r] += 1e-6 * (a[r][r] + 1);
    for (unsigned c = 0; c < FIT_TAPS; ++c) {
        unsigned p = c;
        for (unsigned r = c + 1; r < FIT_TAPS; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c]))
                p = r;
        for (unsigned k = 0; k <= FIT_TAPS; ++k)
            std::swap(a[c][k], a[p][k]);
        if (a[c][c] == 0)
            return 0;
        // Rows above the pivot are cleared too, so each tap is later one division, without back
        // substitution.
        for (unsigned r = 0; r < FIT_TAPS; ++r) {
            if (r == c)
                continue;
            const double f = a[r][c] / a[c][c];
            for (unsigned k = c; k <= FIT_TAPS; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    double h[FIT_TAPS];
    for (unsigned k = 0; k < FIT_TAPS; ++k)
        h[k] = a[k][FIT_TAPS] / a[k][k];
    double e = 0;
    for (size_t i = from; i < from + n; ++i) {
        double f = 0;
        for (unsigned k = 0; k < FIT_TAPS; ++k)
            f += h[k] * x(static_cast<long>(i) + static_cast<long>(k) - half);
        e += f * f;
    }
    return e;
}

std::vector<int16_t> MusicLike(size_t n, unsigned rate)
{
    std::vector<int16_t> s(n, 0);
    uint32_t x = 12345;
    const size_t note = rate / 4;
    for (size_t at = 0; at < n; at += note) {
        x = x * 1103515245u + 12345u;
        // Steps of a semitone: a draw of 12 gives 400 Hz.
        const double f0 = 200 * std::pow(2.0, static_cast<double>((x >> 16) % 25) / 12);
        for (size_t i = 0; i < note && at + i < n; ++i) {
            // The 5 ms ramp starts each note from zero, avoiding a click.
            const double t = static_cast<double>(i) / rate, env = std::exp(-3 * t) * std::min(1.0, t * 200);
            double v = 0;
            for (int h = 1; h <= 4; ++h)
                if (h * f0 < rate / 2.0)
                    v += std::sin(2 * M_PI * h * f0 * t) / h;
            s[at + i] = static_cast<int16_t>(5000 * env * v);
        }
    }
    return s;
}

std::vector<double> RoomNoise(size_t n, double dbfs)
{
    std::vector<double> v(n, 0);
    uint32_t x = 987654321u;
    double lp = 0, e = 0;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const double w = static_cast<double>(x % 20001) / 10000.0 - 1.0;
        lp = 0.95 * lp + 0.05 * w;
        v[i] = 4 * lp + 0.1 * w;
        e += v[i] * v[i];
    }
    // The gain needs the energy of the whole signal, hence a second pass; -20 dBFS gives an RMS of
    // 3276.8.
    const double gain = 32768 * std::pow(10, dbfs / 20) / std::sqrt(e / static_cast<double>(n) + 1e-12);
    for (double& d : v)
        d *= gain;
    return v;
}

}  // namespace bench
