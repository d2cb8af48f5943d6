#ifndef CPLAYOUT_CONCEAL_H
#define CPLAYOUT_CONCEAL_H

#include <cstdint>

#include "comm_defaults.h"

// The concealment of the playout: samples that continue the last played
// ones where queued audio is missing. The last pitch cycle is repeated at
// full level for one block, then muted over two blocks; silence after that.
//
// Threads: one instance's calls on one thread (CPlayout keeps one for its
// pulls on the playback thread, and one for gaps the receive thread
// conceals in their place); the pitch search and the sample clamp are pure
// functions any thread may call.
// No allocation.
class CPlayoutConcealer {
public:
    // The lag in [PITCH_MIN_LAG, maxLag] at which the last PITCH_WINDOW
    // samples of x[0..n) best repeat (normalised correlation); 0 when
    // nothing repeats.
    static unsigned PitchLag(const int16_t* x, unsigned n, unsigned maxLag);
    // The normalised correlation of a[0..w) and b[0..w): 0 where it is not
    // positive or either is silent.
    static double Similarity(const int16_t* a, const int16_t* b, unsigned w);
    static int16_t Clamp16(int32_t v)
    {
        return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
    }

    // Nothing played yet.
    void Reset();
    // n samples were played (queued or concealed).
    void Remember(const int16_t* samples, unsigned n);
    // Concealment starts from what was played last.
    void Begin();
    // The next concealed sample.
    int16_t Next();
    // The concealment has faded to silence.
    bool Silent() const;

private:
    unsigned concealedRun = 0;  // samples concealed since Begin
    unsigned cycleLength = 0;
    unsigned cyclePos = 0;
    int16_t holdSample = 0;  // the last sample played before concealment
    int16_t history[comm::CONCEAL_HISTORY_SAMPLES] = {};
    int16_t cycle[comm::CONCEAL_MAX_CYCLE_SAMPLES] = {};
};

#endif
