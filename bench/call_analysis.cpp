/*
 * Makes the test signals for the microphones and turns recordings and transfer stamps into
 * numbers. The chirp of MakeChirp is laid into a train whose start frames are handed back,
 * FindTemplate finds such a chirp again in a recording, and ClockOrigin and WriteTime tie frame
 * positions to times. Summarize and LinearFit condense series of values. The functions share no
 * state, only the constants below.
 */
#include "call_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace bench {

namespace {

const double CHIRP_SECONDS = 0.040;
const double CHIRP_FROM_HZ = 400;
const double CHIRP_TO_HZ = 2400;
const double CHIRP_AMPLITUDE = 12000;
const double ORIGIN_BIN = 0.0002;           // residual histogram bin, s
const double ORIGIN_BELOW_MODE = 0.002;     // how far under the densest bin the edge may lie
const double ORIGIN_ABOVE_MODE = 0.0005;

// Interpolates between the two neighbouring ranks of an ascending input. For {10, 20, 30, 40} and
// q 0.5 the position is 1.5, which gives 25.
double quantile(const std::vector<double>& sorted, double q)
{
    if (sorted.empty())
        return 0;
    double pos = q * (sorted.size() - 1);
    size_t i = static_cast<size_t>(pos);
    double f = pos - i;
    return i + 1 < sorted.size() ? sorted[i] * (1 - f) + sorted[i + 1] * f : sorted[i];
}

}  // namespace

// Takes a copy because it sorts. An empty input gives n 0 and zeros, so n tells whether the other
// figures mean anything.
Stats Summarize(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.p05 = quantile(v, 0.05);
    s.median = quantile(v, 0.5);
    s.p95 = quantile(v, 0.95);
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / v.size();
    return s;
}

std::string StatsText(const Stats& s, int decimals)
{
    char buf[256];
    snprintf(buf, sizeof buf, "n %zu median %.*f p05 %.*f p95 %.*f min %.*f max %.*f", s.n, decimals, s.median,
             decimals, s.p05, decimals, s.p95, decimals, s.min, decimals, s.max);
    return buf;
}

Fit LinearFit(const std::vector<double>& x, const std::vector<double>& y)
{
    Fit f;
    const size_t n = std::min(x.size(), y.size());
    if (n < 2)
        return f;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    // When all x are equal there is no slope to find; 0 makes the intercept the mean of y.
    f.slope = sxx > 0 ? sxy / sxx : 0;
    f.intercept = my - f.slope * mx;
    return f;
}

std::vector<float> MakeChirp(unsigned rate)
{
    const size_t n = static_cast<size_t>(CHIRP_SECONDS * rate);
    std::vector<float> c(n);
    const double k = (CHIRP_TO_HZ - CHIRP_FROM_HZ) / CHIRP_SECONDS;
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / rate;
        // Hann window: it falls to 0 at both ends, so the chirp starts and ends without a click.
        double window = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
        // The phase is the integral of a frequency rising at the rate k: halfway, at 0.020 s, it
        // has gone from 400 to 1400 Hz.
        c[i] = static_cast<float>(CHIRP_AMPLITUDE * window *
                                  std::sin(2 * M_PI * (CHIRP_FROM_HZ * t + 0.5 * k * t * t)));
    }
    return c;
}

std::vector<int16_t> MakeChirpTrain(size_t frames, unsigned rate, size_t first, size_t spacing,
                                    std::vector<size_t>& starts)
{
    std::vector<int16_t> s(frames, 0);
    const std::vector<float> chirp = MakeChirp(rate);
    starts.clear();
    for (size_t at = first; at + chirp.size() <= s.size(); at += spacing) {
        starts.push_back(at);
        for (size_t i = 0; i < chirp.size(); ++i)
            s[at + i] = static_cast<int16_t>(std::lrint(chirp[i]));
    }
    return s;
}

std::vector<int16_t> MakeNoise(double seconds, unsigned rate, unsigned seed)
{
    std::vector<int16_t> s(static_cast<size_t>(seconds * rate));
    std::mt19937 gen(seed);
    std::normal_distribution<double> white(0, 6000);
    double y = 0;
    for (int16_t& v : s) {
        // One-pole low-pass. It brings the deviation from 6000 down to about 3000, so the limits
        // at 30000 are hardly ever met.
        y = 0.6 * y + 0.4 * white(gen);
        v = static_cast<int16_t>(std::max(-30000.0, std::min(30000.0, y)));
    }
    return s;
}

long FindTemplate(const std::vector<int16_t>& rec, const std::vector<float>& tpl, long from, long to,
                  double& score)
{
    score = 0;
    const long m = static_cast<long>(tpl.size());
    from = std::max(from, 0L);
    // Keeps rec[L + m] inside the recording, which the running sum reads even at the last offset.
    to = std::min(to, static_cast<long>(rec.size()) - m);
    if (to <= from)
        return -1;
    double et = 0;
    for (float v : tpl)
        et += static_cast<double>(v) * v;
    // Energy of the recording window by running sums.
    double er = 0;
    for (long j = 0; j < m; ++j)
        er += static_cast<double>(rec[from + j]) * rec[from + j];
    long best = -1;
    double bestScore = -2;
    for (long L = from; L < to; ++L) {
        double dot = 0;
        for (long j = 0; j < m; ++j)
            dot += tpl[j] * static_cast<double>(rec[L + j]);
        double ncc = er > 1 ? dot / std::sqrt(et * er) : 0;
        if (ncc > bestScore) {
            bestScore = ncc;
            best = L;
        }
        // Slides the window by one frame. The squares are whole numbers, so no rounding error
        // builds up over a long recording.
        er += static_cast<double>(rec[L + m]) * rec[L + m] - static_cast<double>(rec[L]) * rec[L];
    }
    score = bestScore;
    return best;
}

double ClockOrigin(const std::vector<double>& stamps, double anchor, double period)
{
    if (stamps.empty() || period <= 0)
        return anchor;
    std::vector<double> r;
    r.reserve(stamps.size());
    for (double t : stamps) {
        double x = t - anchor;
        // Distance to the nearest multiple of the period: 41.5 ms after the anchor, with a 20 ms
        // period, leaves 1.5 ms.
        r.push_back(x - std::floor(x / period + 0.5) * period);  // [-P/2, P/2)
    }
    const size_t bins = static_cast<size_t>(std::ceil(period / ORIGIN_BIN));
    std::vector<size_t> count(bins, 0);
    for (double v : r)
        count[static_cast<size_t>((v + period / 2) / ORIGIN_BIN) % bins]++;
    size_t best = static_cast<size_t>(std::max_element(count.begin(), count.end()) - count.begin());
    const double center = -period / 2 + (best + 0.5) * ORIGIN_BIN;
    double edge = std::numeric_limits<double>::infinity();
    for (double v : r) {
        double d = v - center;
        // Wrapped again, so a cluster that straddles the ends of the period still counts as one.
        d -= std::floor(d / period + 0.5) * period;
        if (d >= -ORIGIN_BELOW_MODE && d <= ORIGIN_ABOVE_MODE)
            edge = std::min(edge, d);
    }
    return anchor + center + (std::isfinite(edge) ? edge : 0);
}

double WriteTime(const std::vector<SizeObs>& sizes, uint64_t frame)
{
    // The sizes must ascend. A size of 160 covers frames 0 to 159, so frame 160 needs the next
    // larger observation.
    auto it = std::upper_bound(sizes.begin(), sizes.end(), frame,
                               [](uint64_t f, const SizeObs& o) { return f < o.frames; });
    return it == sizes.end() ? -1 : it->t;
}

}  // namespace bench
