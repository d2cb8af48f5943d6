/*
 * Compares 16-bit samples of a microphone with a recording of the same sound heard later. TrackLag
 * must run first: it slides windows of the microphone over the recording and yields points in
 * rising microphone order, already passed through DropStrays. DelaySteps and InsertedSilence read
 * those points directly, while FrameDistances and StoiLike ask LagAt for the delay at a frame's
 * middle and then compare the two aligned frames by spectrum or by band envelope. The sine, cosine
 * and window tables are built once, on first use, and only read afterwards.
 */
#include "speech_analysis.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// Hann-windowed power spectrum on a 256-point grid, 100-3800 Hz.
const size_t DFT_POINTS = 256;
// Bin k lies at k * 8000 / 256 = k * 31.25 Hz.
const size_t FIRST_BIN = 4;     // 125 Hz
const size_t LAST_BIN = 121;    // 3781 Hz
// A frame of white noise at RMS 10 (-70 dB below full scale) has this power
// in every bin: quieter bins count as this, so silence compares as silence.
const double POWER_FLOOR = 10.0 * 10.0 * SPEECH_FRAME * 0.375;

// The 160 samples of a frame are treated as if padded with zeros to 256 points, so the tables need
// only 160 columns. Each is one flat array of 118 rows, and the window is already multiplied in.
struct Dft {
    std::vector<double> window, cosTable, sinTable;  // [bin - FIRST_BIN][sample]
    Dft()
    {
        window.resize(SPEECH_FRAME);
        for (size_t i = 0; i < SPEECH_FRAME; ++i)
            window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / SPEECH_FRAME);
        // Bins outside, samples inside: Spectrum finds a row at k * SPEECH_FRAME and depends on
        // this order.
        for (size_t k = FIRST_BIN; k <= LAST_BIN; ++k)
            for (size_t i = 0; i < SPEECH_FRAME; ++i) {
                cosTable.push_back(std::cos(2 * M_PI * k * i / DFT_POINTS) * window[i]);
                sinTable.push_back(std::sin(2 * M_PI * k * i / DFT_POINTS) * window[i]);
            }
    }
    void Spectrum(const int16_t* s, std::vector<double>& db) const
    {
        db.resize(LAST_BIN - FIRST_BIN + 1);
        for (size_t k = 0; k < db.size(); ++k) {
            const double* c = &cosTable[k * SPEECH_FRAME];
            const double* sn = &sinTable[k * SPEECH_FRAME];
            double re = 0, im = 0;
            for (size_t i = 0; i < SPEECH_FRAME; ++i) {
                re += c[i] * s[i];
                im += sn[i] * s[i];
            }
            // The floor is 100 * 160 * 0.375 = 6000, or about 37.8 dB, 0.375 being the mean square
            // of the Hann window. It also keeps a frame of zeros away from the logarithm of 0.
            db[k] = 10 * std::log10(std::max(re * re + im * im, POWER_FLOOR));
        }
    }
};

const Dft& dft()
{
    static const Dft d;
    return d;
}

double dot(const float* a, const float* b, size_t n)
{
    // Eight partial sums: the compiler keeps them in vector registers.
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t j = 0; j < 8; ++j)
            s[j] += a[i + j] * b[i + j];
    double sum = 0;
    for (float v : s)
        sum += v;
    // The remainder when n is no multiple of eight; a window of 1600 samples has none.
    for (; i < n; ++i)
        sum += static_cast<double>(a[i]) * b[i];
    return sum;
}

// The score starts below any correlation, which lies in -1 to 1, so the first lag scored replaces
// it. If no lag can be scored, -1 and -2 remain and the window counts as not found.
struct Best {
    long lag = -1;
    double score = -2;
};

}  // namespace

double Rms(const int16_t* s, size_t n)
{
    double e = 0;
    for (size_t i = 0; i < n; ++i)
        e += static_cast<double>(s[i]) * s[i];
    return n ? std::sqrt(e / n) : 0;
}

// Only windows loud enough are tried: first near the delay found last, then over the whole range
// if that match is weak. Windows without a match leave no point, so neighbouring points may be
// more than one step apart.
LagTrack TrackLag(const std::vector<int16_t>& mic, const std::vector<int16_t>& rec, long from, long to,
                  const LagTrackOptions& o)
{
    LagTrack track;
    track.window = o.window;
    const std::vector<float> m(mic.begin(), mic.end()), r(rec.begin(), rec.end());
    // The energy of any stretch is then one subtraction, energy[p + w] - energy[p], instead of a
    // new sum for every lag. The terms are whole numbers, so the sums stay exact up to 2^53.
    std::vector<double> energy(rec.size() + 1, 0.0);  // prefix sums of the recording's squares
    for (size_t i = 0; i < rec.size(); ++i)
        energy[i + 1] = energy[i] + static_cast<double>(rec[i]) * rec[i];
    const long w = static_cast<long>(o.window);
    from = std::max(from, 0L);
    to = std::min(to, static_cast<long>(mic.size()));
    auto search = [&](long at, long lo, long hi, double em) {
        Best b;
        // Both limits keep the stretch at + lag to at + lag + w inside the recording. Near its end
        // hi may fall below lo; the loop then does nothing and the empty Best is returned.
        lo = std::max({lo, o.minLag, -at});
        hi = std::min({hi, o.maxLag, static_cast<long>(rec.size()) - at - w});
        for (long lag = lo; lag <= hi; ++lag) {
            const size_t p = static_cast<size_t>(at + lag);
            // A stretch more than 60 dB below the microphone's window is skipped, which also keeps
            // an er of zero out of the division below.
            const double er = energy[p + o.window] - energy[p];
            if (er <= em * 1e-6)
                continue;  // silence there: nothing to match
            const double score = dot(&m[static_cast<size_t>(at)], &r[p], o.window) / std::sqrt(em * er);
            // Strictly greater, so the shortest of equally good delays wins.
            if (score > b.score) {
                b.score = score;
                b.lag = lag;
            }
        }
        return b;
    };
    // Only whole windows are taken. With the default options and 8000 to 88000 the starts run from
    // 8000 to 86400, 99 windows; o.step must be positive for the loop to advance.
    for (long at = from; at + w <= to; at += static_cast<long>(o.step)) {
        double em = 0;
        for (long i = at; i < at + w; ++i)
            em += static_cast<double>(mic[static_cast<size_t>(i)]) * mic[static_cast<size_t>(i)];
        if (std::sqrt(em / w) < o.speechRms)
            continue;
        // Counted before the search, so points.size() against speechWindows tells how much of the
        // speech was found again.
        ++track.speechWindows;
        Best b;
        if (!track.points.empty()) {
            // With the defaults this tries at most 481 lags, where the full range has 7841.
            const long prev = track.points.back().lag;
            b = search(at, prev - o.localSearch, prev + o.localSearch, em);
        }
        // A poor match near the last delay: the delay moved further (a
        // restart, a long outage), so the whole range is searched.
        if (b.score < o.minScore + 0.1)
            b = search(at, o.minLag, o.maxLag, em);
        // The full search starts below minScore + 0.1 but a match is accepted from minScore on.
        // With the defaults a local 0.55 is checked against the whole range, and if nothing there
        // beats it, it is still kept.
        if (b.lag >= 0 && b.score >= o.minScore)
            track.points.push_back({at, b.lag, b.score});
    }
    // Left until the end because a point is judged by later neighbours too. Until then a stray can
    // still steer the next local search.
    DropStrays(track, o.strongScore, o.strayLag);
    return track;
}

void DropStrays(LagTrack& t, double strongScore, long strayLag)
{
    // Survivors go to a second list so that every point is judged against the original neighbours,
    // including those that are dropped.
    std::vector<LagPoint> kept;
    const size_t n = t.points.size();
    for (size_t i = 0; i < n; ++i) {
        const LagPoint& p = t.points[i];
        if (p.score < strongScore) {
            std::vector<long> around;
            // Up to two neighbours on each side, without the point itself; the first point has
            // only the two after it.
            for (size_t j = i >= 2 ? i - 2 : 0; j < std::min(n, i + 3); ++j)
                if (j != i)
                    around.push_back(t.points[j].lag);
            std::sort(around.begin(), around.end());
            // A lone point has nothing to disagree with and stays, however weak.
            if (!around.empty()) {
                // For a weak 3500 between 1700, 1710 and 1700, 1660 the median is 1700; it is 1800
                // away, so with a strayLag of 240 it goes. A weak 1540 starting a real step,
                // between 1660, 1700 and 1540, 1540, has the median 1600 and stays.
                const size_t h = around.size() / 2;
                const double median = around.size() % 2 ? around[h] : 0.5 * (around[h - 1] + around[h]);
                if (std::fabs(p.lag - median) > strayLag)
                    continue;
            }
        }
        kept.push_back(p);
    }
    t.points.swap(kept);
}

long LagAt(const LagTrack& t, long m)
{
    if (t.points.empty())
        return -1;
    // The window starting here has its centre at m.
    const long centre = m - static_cast<long>(t.window / 2);
    // The binary search needs the points sorted by mic, as TrackLag leaves them. It finds the
    // first window starting at or after centre.
    auto it = std::lower_bound(t.points.begin(), t.points.end(), centre,
                               [](const LagPoint& p, long v) { return p.mic < v; });
    if (it == t.points.end())
        return t.points.back().lag;
    // Steps back if the earlier window is strictly nearer. With windows of 1600 at 8000 and 8800,
    // m = 9100 gives centre 8300 and takes the first; m = 9200 is a tie and takes the later one.
    if (it != t.points.begin() && centre - (it - 1)->mic < it->mic - centre)
        --it;
    return it->lag;
}

DelayChanges DelaySteps(const LagTrack& t, long minStep)
{
    DelayChanges d;
    const size_t n = t.points.size();
    std::vector<long> smooth(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t lo = i >= 2 ? i - 2 : 0, hi = std::min(n, i + 3);
        std::vector<long> v;
        for (size_t j = lo; j < hi; ++j)
            v.push_back(t.points[j].lag);
        // Near the ends fewer than five lags are there; with four, this picks the upper of the
        // middle two.
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        smooth[i] = v[v.size() / 2];
    }
    long level = n ? smooth[0] : 0;
    for (size_t i = 1; i < n; ++i) {
        // Measured from the last accepted level, not from the previous point, so a slow drift adds
        // up. With minStep 8, the lags 1600, 1604, 1608 give nothing at 1604 and one step of 8
        // samples, 1 ms, at 1608.
        const long step = smooth[i] - level;
        if (std::labs(step) < minStep)
            continue;  // noise of the estimate; the level stays where it was
        if (step > 0)
            d.stretchedMs += step * 1000.0 / SPEECH_RATE;
        else
            d.cutMs -= step * 1000.0 / SPEECH_RATE;
        ++d.steps;
        level = smooth[i];
    }
    return d;
}

SilenceFigures InsertedSilence(const std::vector<int16_t>& mic, const std::vector<int16_t>& rec, const LagTrack& t,
                               long from, long to, double speechRms, double deadRms)
{
    SilenceFigures f;
    if (t.points.empty())
        return f;
    const long F = static_cast<long>(SPEECH_FRAME);
    // Walk the recording from where the first microphone frame arrived to
    // where the last did. Each frame is put back on the microphone's axis
    // through the delay that held there: that of the last window found
    // before it in the recording (the first window's before that). Silence
    // the receiver put in without losing sound, which makes the delay grow,
    // so counts against the sound that was due.
    const long recFrom = from + LagAt(t, from), recTo = to + LagAt(t, to);
    size_t k = 0;
    auto recCentre = [&](size_t i) { return t.points[i].mic + t.points[i].lag + static_cast<long>(t.window / 2); };
    for (long p = recFrom; p + F <= recTo && p + F <= static_cast<long>(rec.size()); p += F) {
        // k only moves forward, as p does. A new delay takes over only once the centre of its
        // window in the recording is reached, so frames of inserted silence before that are still
        // mapped with the old delay onto speech that was due.
        while (k + 1 < t.points.size() && recCentre(k + 1) <= p)
            ++k;
        const long m = p - t.points[k].lag;
        // When the delay changes, the mapped frame can fall outside the range asked for; such
        // frames count neither as speech nor as silence.
        if (m < from || m + F > to || m + F > static_cast<long>(mic.size()))
            continue;
        if (Rms(&mic[static_cast<size_t>(m)], SPEECH_FRAME) < speechRms)
            continue;
        ++f.speechFrames;
        // Adds 1 for a silent frame. With the default deadRms of 30, a frame with 20 samples at
        // 3000 and 140 zeros has an RMS of about 1061 and does not count.
        f.silentFrames += Rms(&rec[static_cast<size_t>(p)], SPEECH_FRAME) < deadRms;
    }
    return f;
}

// The root mean square of the differences in dB over the 118 bins, so halving the level gives
// about 6 while the bins stay above the floor. Both pointers must have SPEECH_FRAME samples behind
// them.
double SpectralDistance(const int16_t* a, const int16_t* b)
{
    std::vector<double> x, y;
    dft().Spectrum(a, x);
    dft().Spectrum(b, y);
    double sum = 0;
    for (size_t k = 0; k < x.size(); ++k)
        sum += (x[k] - y[k]) * (x[k] - y[k]);
    return std::sqrt(sum / x.size());
}

std::vector<double> FrameDistances(const std::vector<int16_t>& mic, const std::vector<int16_t>& rec,
                                   const LagTrack& t, const std::vector<int16_t>& ref, const LagTrack& refTrack,
                                   long from, long to, double speechRms)
{
    std::vector<double> d;
    const long F = static_cast<long>(SPEECH_FRAME);
    for (long m = std::max(from, 0L); m + F <= to && m + F <= static_cast<long>(mic.size()); m += F) {
        if (Rms(&mic[static_cast<size_t>(m)], SPEECH_FRAME) < speechRms)
            continue;
        // Both delays are taken at the same microphone position, so the two frames should hold the
        // same speech even where the calls had different delays.
        const long lt = LagAt(t, m + F / 2), lr = LagAt(refTrack, m + F / 2);
        if (lt < 0 || lr < 0 || m + lt + F > static_cast<long>(rec.size()) ||
            m + lr + F > static_cast<long>(ref.size()))
            continue;
        // Skipped frames leave no entry, so an index into the result is not a frame number.
        d.push_back(SpectralDistance(&rec[static_cast<size_t>(m + lt)], &ref[static_cast<size_t>(m + lr)]));
    }
    return d;
}

namespace {

const size_t STOI_FRAME = 256, STOI_HOP = 128, STOI_SEGMENT = 24, STOI_BANDS = 15;
const double STOI_RANGE_DB = 40;

// Band energies of one frame: Hann window, the DFT's bins summed per band.
struct BandAnalyser {
    std::vector<double> window, cosT, sinT;
    std::vector<size_t> lo, hi;  // bins [lo, hi) of each band
    BandAnalyser() : window(STOI_FRAME), cosT(STOI_FRAME), sinT(STOI_FRAME), lo(STOI_BANDS), hi(STOI_BANDS)
    {
        for (size_t i = 0; i < STOI_FRAME; ++i) {
            window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / STOI_FRAME);
            cosT[i] = std::cos(2 * M_PI * i / STOI_FRAME);
            sinT[i] = std::sin(2 * M_PI * i / STOI_FRAME);
        }
        const double binHz = double(SPEECH_RATE) / STOI_FRAME;
        for (size_t b = 0; b < STOI_BANDS; ++b) {
            const double centre = 150 * std::pow(2.0, b / 3.0);
            // The edges lie a sixth of an octave either side of the centre, so each band begins
            // where the one before ends. Band 0 runs from 133.6 to 168.4 Hz, bins [4, 5); band 14
            // would end at bin 137 and is cut at 128, half the sampling rate. The lower bound of
            // lo + 1 keeps every band at least one bin wide.
            lo[b] = static_cast<size_t>(std::lround(centre * std::pow(2.0, -1 / 6.0) / binHz));
            hi[b] = std::max(lo[b] + 1, static_cast<size_t>(std::lround(centre * std::pow(2.0, 1 / 6.0) / binHz)));
            hi[b] = std::min(hi[b], STOI_FRAME / 2);
        }
    }
    // Envelopes (square roots of the band energies) and the frame's energy.
    double Bands(const int16_t* s, double* env) const
    {
        double x[STOI_FRAME], total = 0;
        for (size_t i = 0; i < STOI_FRAME; ++i) {
            x[i] = s[i] * window[i];
            total += x[i] * x[i];
        }
        for (size_t b = 0; b < STOI_BANDS; ++b) {
            double e = 0;
            for (size_t k = lo[b]; k < hi[b]; ++k) {
                double re = 0, im = 0;
                for (size_t i = 0; i < STOI_FRAME; ++i) {
                    // Sine and cosine repeat every 256 steps, so one period serves all bins:
                    // sample 100 at bin 5 reads entry 500 % 256 = 244.
                    const size_t j = (i * k) % STOI_FRAME;
                    re += x[i] * cosT[j];
                    im -= x[i] * sinT[j];
                }
                e += re * re + im * im;
            }
            env[b] = std::sqrt(e);
        }
        return total;
    }
};

// Pearson's correlation of n values lying stride apart. The means are removed first, so a constant
// gain or offset between the envelopes does not change the result.
double correlation(const double* a, const double* b, size_t n, size_t stride)
{
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
        ma += a[i * stride];
        mb += b[i * stride];
    }
    ma /= n;
    mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a[i * stride] - ma, y = b[i * stride] - mb;
        sab += x * y;
        saa += x * x;
        sbb += y * y;
    }
    // A flat envelope, such as a band blanked throughout, has no shape to compare and counts as 0
    // in StoiLike's average.
    if (saa <= 0 || sbb <= 0)
        return 0;
    return sab / std::sqrt(saa * sbb);
}

}  // namespace

double StoiLike(const std::vector<int16_t>& mic, const std::vector<int16_t>& rec, const LagTrack& t, long from,
                long to)
{
    static const BandAnalyser analyser;
    const long F = static_cast<long>(STOI_FRAME);
    // Every frame of the microphone and, through the track, of the recording.
    std::vector<double> micEnv, recEnv, energy;
    std::vector<char> placed;
    for (long m = std::max(from, 0L); m + F <= to && m + F <= static_cast<long>(mic.size());
         m += static_cast<long>(STOI_HOP)) {
        // A frame that cannot be placed still gets a row of zeros, so that row j means the same
        // frame in all four lists; placed then keeps it out of the figure.
        double a[STOI_BANDS], b[STOI_BANDS] = {};
        energy.push_back(analyser.Bands(&mic[static_cast<size_t>(m)], a));
        const long lag = LagAt(t, m + F / 2);
        const bool ok = lag >= 0 && m + lag + F <= static_cast<long>(rec.size());
        if (ok)
            analyser.Bands(&rec[static_cast<size_t>(m + lag)], b);
        placed.push_back(ok);
        micEnv.insert(micEnv.end(), a, a + STOI_BANDS);
        recEnv.insert(recEnv.end(), b, b + STOI_BANDS);
    }
    if (energy.empty())
        return -1;
    // Frames within the range of the loudest, and placed, in order.
    const double loudest = *std::max_element(energy.begin(), energy.end());
    // 40 dB is a factor of 10000 in energy. The loudest frame is sought among all microphone
    // frames, placed or not.
    const double floorEnergy = loudest * std::pow(10.0, -STOI_RANGE_DB / 10);
    std::vector<size_t> kept;
    for (size_t j = 0; j < energy.size(); ++j)
        if (energy[j] > floorEnergy && energy[j] > 0 && placed[j])
            kept.push_back(j);
    std::vector<double> km, kr;
    // Copying the kept rows together closes the gaps, so a run of 24 may reach across a pause.
    for (size_t j : kept) {
        km.insert(km.end(), micEnv.begin() + j * STOI_BANDS, micEnv.begin() + (j + 1) * STOI_BANDS);
        kr.insert(kr.end(), recEnv.begin() + j * STOI_BANDS, recEnv.begin() + (j + 1) * STOI_BANDS);
    }
    // Past this check there is at least one run, so n is not zero in the division at the end.
    if (kept.size() < STOI_SEGMENT)
        return -1;
    double sum = 0;
    size_t n = 0;
    for (size_t end = STOI_SEGMENT; end <= kept.size(); ++end)
        for (size_t b = 0; b < STOI_BANDS; ++b) {
            // Rows are frames and columns are bands, so a stride of 15 follows one band through
            // time. For end = 25 and b = 2 it starts at 1 * 15 + 2 = 17. Runs overlap, each
            // starting one frame after the last: 24 kept frames give one run, 30 give seven.
            const size_t first = (end - STOI_SEGMENT) * STOI_BANDS + b;
            sum += correlation(&km[first], &kr[first], STOI_SEGMENT, STOI_BANDS);
            ++n;
        }
    return sum / n;
}

}  // namespace bench
