#ifndef CPLAYOUT_STRETCH_H
#define CPLAYOUT_STRETCH_H

#include <cstdint>

#include "comm_defaults.h"

// How an arriving block is stretched or shrunk where the band control asks
// for it, so that the change is not heard.
//
// A block with sound in it is changed by one whole period of its own
// waveform only: the lag in [MIN_LAG, MAX_LAG] at which the block best
// repeats itself (normalised correlation), one period of it faded into the
// next (a period cut out) or the next faded back into the first (a period
// repeated), so the wave goes on without a step and the pitch is kept. The
// frames the band asks for are owed until they make up such a period (for
// OWED_BLOCKS blocks without an ask at most); a
// block that does not repeat well enough (a sound changing, a plosive) is
// left alone. At most one period in every SOUND_GAP_BLOCKS blocks is
// changed. A quiet block takes what is owed (up to MAX_QUIET_FRAMES) in
// single frames spread over it (CPlayout::AdjustBlock): there it is not
// heard. Sample frames other than 16-bit mono go the quiet way.
//
// Threads: the receive thread only (through CPlayout::Push). No allocation.
class CPlayoutStretcher {
public:
    static const unsigned MIN_LAG = comm::PITCH_MIN_LAG;
    static const unsigned MAX_LAG = comm::BLOCK_SAMPLES / 2;
    // The stretch of the block compared with itself a lag later: the
    // longest period, so that a decaying resonance inside a period does
    // not repeat as well as the period does.
    static const unsigned WINDOW = MAX_LAG;
    // A period is changed only where it repeats at least this well.
    static constexpr double MIN_SCORE = 0.7;
    // Lags within this of the best score count as good as it.
    static constexpr double NEAR_SCORE = 0.05;
    static const unsigned SOUND_GAP_BLOCKS = 2;
    static const unsigned MAX_QUIET_FRAMES = comm::MAX_ADJUST_STEPS * 3;
    // Owed frames are kept up to this much either way, and for this many
    // blocks that ask for nothing.
    static const int MAX_OWED = static_cast<int>(2 * MAX_LAG);
    static const unsigned OWED_BLOCKS = 25;

    // The period of x[0..n): the shortest lag in [MIN_LAG, MAX_LAG] at
    // which it repeats about as well as at its best, with the score; 0
    // where none scores MIN_SCORE or the period is longer than `most`.
    static unsigned BestLag(const int16_t* x, unsigned n, unsigned most, double* score = nullptr);
    // x (n samples) with one period of `lag` samples cut out (shrink) or
    // repeated (stretch), into out (room for n + lag); returns the samples
    // written. 2 x lag must not exceed n.
    static unsigned CutPeriod(const int16_t* x, unsigned n, unsigned lag, int16_t* out);
    static unsigned RepeatPeriod(const int16_t* x, unsigned n, unsigned lag, int16_t* out);

    void Reset();
    // The band asks for `frames` (> 0 stretch, < 0 shrink) on this block of
    // BLOCK_BYTES bytes; out (room for BLOCK_BYTES + 2 x MAX_OWED bytes)
    // gets the block as changed. quiet: the block's change is not heard;
    // frameBytes: bytes of one frame. Returns the frames actually changed;
    // *bytes gets the bytes written.
    int Apply(const unsigned char* pcm, int frames, bool quiet, unsigned frameBytes, unsigned char* out,
              unsigned* bytes);
    int Owed() const { return owed; }

private:
    int owed = 0;               // frames asked for and not yet changed
    unsigned idle = 0;          // blocks since one asked for a change
    unsigned sinceSound = SOUND_GAP_BLOCKS;  // blocks since the last period changed
};

#endif
