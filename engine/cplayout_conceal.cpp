#include "cplayout_conceal.h"

#include <cmath>
#include <cstring>

namespace {

const unsigned Q15 = 32768;

unsigned gainQ15(unsigned run)
{
    if (run < comm::CONCEAL_FULL_SAMPLES)
        return Q15;
    const unsigned fade = run - comm::CONCEAL_FULL_SAMPLES;
    if (fade >= comm::CONCEAL_FADE_SAMPLES)
        return 0;
    return Q15 * (comm::CONCEAL_FADE_SAMPLES - fade) / comm::CONCEAL_FADE_SAMPLES;
}

} // namespace

unsigned CPlayoutConcealer::PitchLag(const int16_t* x, unsigned n, unsigned maxLag)
{
    const unsigned w = comm::PITCH_WINDOW;
    if (n < w + maxLag)
        return 0;
    const int16_t* tail = x + n - w;
    unsigned best = 0;
    double bestScore = 0.5;  // weaker repetition than this: no pitch
    for (unsigned lag = comm::PITCH_MIN_LAG; lag <= maxLag; ++lag) {
        const double score = Similarity(tail, tail - lag, w);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

double CPlayoutConcealer::Similarity(const int16_t* a, const int16_t* b, unsigned w)
{
    int64_t c = 0, ea = 0, eb = 0;
    for (unsigned i = 0; i < w; ++i) {
        const int64_t x = a[i], y = b[i];
        c += x * y;
        ea += x * x;
        eb += y * y;
    }
    if (c <= 0 || ea == 0 || eb == 0)
        return 0;
    return static_cast<double>(c) / std::sqrt(static_cast<double>(ea) * static_cast<double>(eb));
}

void CPlayoutConcealer::Reset()
{
    concealedRun = 0;
    cycleLength = 0;
    cyclePos = 0;
    holdSample = 0;
    std::memset(history, 0, sizeof history);
}

void CPlayoutConcealer::Remember(const int16_t* samples, unsigned n)
{
    const unsigned keep = comm::CONCEAL_HISTORY_SAMPLES;
    if (n >= keep) {
        std::memcpy(history, samples + n - keep, keep * sizeof(int16_t));
        return;
    }
    std::memmove(history, history + n, (keep - n) * sizeof(int16_t));
    std::memcpy(history + keep - n, samples, n * sizeof(int16_t));
}

void CPlayoutConcealer::Begin()
{
    // Repeat the last pitch cycle (as many whole cycles as fit the longest
    // repeat, so that short ones do not buzz), or without a pitch the last
    // block's worth of samples, starting where the cycle began so that the
    // wave goes on from the last played sample.
    const unsigned maxCycle = comm::CONCEAL_MAX_CYCLE_SAMPLES, n = comm::CONCEAL_HISTORY_SAMPLES;
    const unsigned lag = PitchLag(history, n, maxCycle);
    cycleLength = lag ? (maxCycle / lag) * lag : maxCycle;
    const int16_t* start = history + n - cycleLength;
    std::memcpy(cycle, start, cycleLength * sizeof(int16_t));
    // Sound is never quite periodic: the cycle's end is faded into what came
    // before its start, so that it runs on into its start without a step.
    const unsigned ov = comm::CROSSFADE_SAMPLES < cycleLength ? comm::CROSSFADE_SAMPLES : cycleLength;
    if (n >= cycleLength + ov) {
        const int32_t total = static_cast<int32_t>(ov + 1);
        for (unsigned j = 0; j < ov; ++j) {
            const int32_t w = static_cast<int32_t>(j + 1);
            int16_t& c = cycle[cycleLength - ov + j];
            c = Clamp16((c * (total - w) + start[static_cast<int>(j) - static_cast<int>(ov)] * w) / total);
        }
    }
    // And the played sound is faded into the cycle from its last sample.
    holdSample = history[n - 1];
    cyclePos = 0;
    concealedRun = 0;
}

int16_t CPlayoutConcealer::Next()
{
    int32_t s = cycle[cyclePos];
    if (concealedRun < comm::CROSSFADE_SAMPLES) {
        const int32_t w = static_cast<int32_t>(concealedRun + 1), total = comm::CROSSFADE_SAMPLES + 1;
        s = (s * w + holdSample * (total - w)) / total;
    }
    cyclePos = cyclePos + 1 < cycleLength ? cyclePos + 1 : 0;
    const unsigned g = gainQ15(concealedRun);
    if (concealedRun < comm::CONCEAL_FULL_SAMPLES + comm::CONCEAL_FADE_SAMPLES)
        ++concealedRun;
    return static_cast<int16_t>(s * static_cast<int32_t>(g) / static_cast<int32_t>(Q15));
}

bool CPlayoutConcealer::Silent() const
{
    return gainQ15(concealedRun) == 0;
}
