#include "cplayout_stretch.h"

#include <cstring>

#include "cplayout.h"
#include "cplayout_conceal.h"

unsigned CPlayoutStretcher::BestLag(const int16_t* x, unsigned n, unsigned most, double* score)
{
    // The period over the whole range first: a lag that only repeats a
    // resonance inside the period scores well too, and is no period to cut.
    // Of lags that score nearly as well as the best, the shortest: the
    // period rather than a multiple of it.
    double scores[MAX_LAG + 1] = {};
    double top = 0;
    for (unsigned lag = MIN_LAG; lag <= MAX_LAG; ++lag) {
        const unsigned w = WINDOW;
        if (lag + w > n)
            break;
        scores[lag] = CPlayoutConcealer::Similarity(x, x + lag, w);
        top = scores[lag] > top ? scores[lag] : top;
    }
    unsigned best = 0;
    if (top >= MIN_SCORE)
        for (unsigned lag = MIN_LAG; lag <= MAX_LAG && !best; ++lag)
            if (scores[lag] >= top - NEAR_SCORE) {
                // A local peak of the score, not the slope up to one.
                while (lag < MAX_LAG && scores[lag + 1] > scores[lag])
                    ++lag;
                best = lag;
            }
    if (score)
        *score = best ? scores[best] : 0;
    return best <= most ? best : 0;
}

unsigned CPlayoutStretcher::CutPeriod(const int16_t* x, unsigned n, unsigned lag, int16_t* out)
{
    // The first period fades into the second, which then goes on: the block
    // begins and ends as it did, one period shorter.
    const int32_t p = static_cast<int32_t>(lag);
    for (int32_t j = 0; j < p; ++j)
        out[j] = CPlayoutConcealer::Clamp16((x[j] * (p - j) + x[j + p] * j) / p);
    std::memcpy(out + lag, x + 2 * lag, (n - 2 * lag) * sizeof(int16_t));
    return n - lag;
}

unsigned CPlayoutStretcher::RepeatPeriod(const int16_t* x, unsigned n, unsigned lag, int16_t* out)
{
    // The first period, then the second fading back into the first, and
    // the block from its second period on: one period longer.
    const int32_t p = static_cast<int32_t>(lag);
    std::memcpy(out, x, lag * sizeof(int16_t));
    for (int32_t j = 0; j < p; ++j)
        out[lag + j] = CPlayoutConcealer::Clamp16((x[j + p] * (p - j) + x[j] * j) / p);
    std::memcpy(out + 2 * lag, x + lag, (n - lag) * sizeof(int16_t));
    return n + lag;
}

void CPlayoutStretcher::Reset()
{
    owed = 0;
    idle = 0;
    sinceSound = SOUND_GAP_BLOCKS;
}

int CPlayoutStretcher::Apply(const unsigned char* pcm, int frames, bool quiet, unsigned frameBytes,
                             unsigned char* out, unsigned* bytes)
{
    const unsigned fb = frameBytes ? frameBytes : 2;
    if (sinceSound < SOUND_GAP_BLOCKS)
        ++sinceSound;
    if (fb != 2) {
        // Not 16-bit mono: the frames as asked, spread over the block.
        owed = 0;
        *bytes = CPlayout::AdjustBlock(pcm, comm::BLOCK_BYTES, frames, fb, out);
        return frames;
    }
    // Asked the other way, or nothing asked for a while (the level stayed
    // inside the band): nothing is owed from before. A level at the band's
    // edge is asked for now and then only; what it asked adds up meanwhile.
    if (frames == 0) {
        if (idle < OWED_BLOCKS)
            ++idle;
        else
            owed = 0;
    } else {
        idle = 0;
        if ((frames > 0) != (owed > 0))
            owed = 0;
    }
    owed += frames;
    if (owed > MAX_OWED)
        owed = MAX_OWED;
    if (owed < -MAX_OWED)
        owed = -MAX_OWED;
    const unsigned want = static_cast<unsigned>(owed < 0 ? -owed : owed);
    const int sign = owed < 0 ? -1 : 1;
    int done = 0;
    if (want == 0) {
        std::memcpy(out, pcm, comm::BLOCK_BYTES);
        *bytes = comm::BLOCK_BYTES;
        return 0;
    }
    if (quiet) {
        const unsigned n = want < MAX_QUIET_FRAMES ? want : MAX_QUIET_FRAMES;
        done = sign * static_cast<int>(n);
        *bytes = CPlayout::AdjustBlock(pcm, comm::BLOCK_BYTES, done, fb, out);
    } else {
        const unsigned n = comm::BLOCK_SAMPLES;
        int16_t x[comm::BLOCK_SAMPLES];
        std::memcpy(x, pcm, sizeof x);
        const unsigned lag = sinceSound >= SOUND_GAP_BLOCKS && want >= MIN_LAG ? BestLag(x, n, want) : 0;
        if (lag == 0) {
            std::memcpy(out, pcm, comm::BLOCK_BYTES);
            *bytes = comm::BLOCK_BYTES;
            return 0;
        }
        int16_t y[comm::BLOCK_SAMPLES + MAX_LAG];
        const unsigned m = sign < 0 ? CutPeriod(x, n, lag, y) : RepeatPeriod(x, n, lag, y);
        std::memcpy(out, y, m * sizeof(int16_t));
        *bytes = m * 2;
        done = sign * static_cast<int>(lag);
        sinceSound = 0;
    }
    owed -= done;
    return done;
}
