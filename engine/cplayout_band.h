#ifndef CPLAYOUT_BAND_H
#define CPLAYOUT_BAND_H

#include "cplayout_control.h"

// The band control of the playout: how many frames one arriving block is
// stretched (> 0) or shrunk (< 0) by, and whether the oldest queued bytes
// are cut first, from the level it brings and the band around the target.
//
// On the clean band (the target at the prefill) each block is judged by the
// level it brings, as the band's arithmetic says. Around a raised target the
// level swings with the stream's lateness, so the band judges the highest
// level of the last PEAK_BLOCKS blocks instead, and once the target is down
// again (or late blocks came on top of concealment) it brings the level back
// to where the stream kept it while clean.
// Inside the outer band a block with sound in it is shrunk by one step
// only; the rest waits for a quiet block.
//
// Threads: the receive thread only (through CPlayout::Push). No allocation.
class CPlayoutBand {
public:
    struct SDecision {
        int frames = 0;
        unsigned level = 0;  // newBytesInBuffer, after the cut
        unsigned cut = 0;    // oldest bytes to drop before the block goes in
        bool deferred = false;
        // The band around a raised target, or on the way back from one: the
        // level follows the stream's lateness rather than the plain band.
        bool raised = false;
    };
    static const unsigned PEAK_BLOCKS = 50;
    // The most steps one block is stretched by towards a raised target.
    static const unsigned RAISE_STEPS = 4;

    void Reset();
    // Late blocks came on top of concealment: the level is brought back to
    // the stream's clean peak as after a raised target.
    void LateCame() { wasRaised = true; }
    // A block brings the level to newBytes; ctl is the band around the
    // target, clean the band around the prefill; sound: the block is not
    // quiet. Applied then says what was made of it.
    SDecision Decide(unsigned newBytes, const SPlayoutControl& ctl, const SPlayoutControl& clean, bool sound);
    // What the decision changed the level by in the end, in bytes (the cut
    // and the block's stretch or shrink as made).
    void Applied(int change);

private:
    unsigned notePeak(unsigned level);
    unsigned cleanTop(const SPlayoutControl& ctl, const SPlayoutControl& clean) const;

    unsigned peaks[PEAK_BLOCKS] = {};  // levels the last blocks brought
    unsigned peakPos = 0;
    unsigned peakLearned = 0;  // blocks of the clean peak's learning seen
    unsigned cleanPeak = 0;    // the highest level of the stream while clean
    bool wasRaised = false;    // the target was raised and the level is not back yet
};

#endif
