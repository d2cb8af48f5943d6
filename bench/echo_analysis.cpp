/*
 * Measures how much of a source signal survives in an output: its raw energy, the delay at which
 * the two correlate most, and the energy a fitted short filter explains. BestLag and FittedEnergy
 * both pair src[i] with out[i + lag], so a lag found by the one fits the other. The functions
 * share no state.
 */
#include "echo_analysis.h"

#include <cmath>

namespace bench {

double Energy(const std::vector<int16_t>& x, size_t from, size_t n)
{
    double e = 0;
    for (size_t i = from; i < from + n && i < x.size(); ++i)
        e += static_cast<double>(x[i]) * x[i];
    return e;
}

long BestLag(const std::vector<int16_t>& src, const std::vector<int16_t>& out, size_t from, size_t to,
             long minLag, long maxLag)
{
    long lag = minLag;
    double best = -1;
    // Lags below zero are left out because i + l is an unsigned index. The strict comparison
    // further down keeps the smaller lag on a tie, so with silence the first lag tried wins.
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
    // Samples outside either signal read as zero, so the window and the taps may reach past the
    // ends.
    auto x = [&](long i) -> double { return i >= 0 && static_cast<size_t>(i) < src.size() ? src[i] : 0.0; };
    auto y = [&](long i) -> double { return i >= 0 && static_cast<size_t>(i) < out.size() ? out[i] : 0.0; };
    // Columns 0 to 15 gather the products of the taps' inputs, column 16 their products with the
    // delayed output.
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
        // With a silent source the regularisation still leaves 1e-6 on the diagonal, so the fit
        // goes through and gives zero taps and zero energy.
        if (a[c][c] == 0)
            return 0;
        // Rows above the pivot are cleared as well as those below, so no back substitution is
        // needed and a tap is one division.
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

}  // namespace bench
