#ifndef CPLAYOUT_ARRIVALS_H
#define CPLAYOUT_ARRIVALS_H

#include <cstdint>

// What the arrivals of one stream's blocks say, in device time (bytes the
// playback device has played): how late blocks come, hence the level the
// playout should hold, and how long a silence must last before it means a
// lost link.
//
// Lateness is told apart from loss without sequence numbers by what follows
// a gap: blocks that were late come bunched after it (the device time between
// them is less than a block), a lost block leaves the next ones on time. So
// the lateness that counts is the catch-up seen after a gap; a gap that is
// never caught up fades from the account.
//
// Threads: the receive thread only (CPlayout::Push and CPlayout::Begin, which
// run while no pull can meet them on the figures kept here). No allocation.
class CPlayoutArrivals {
public:
    struct SConfig {
        unsigned block = 0;       // one codec block in device bytes
        unsigned prefill = 0;     // the level held on a clean link
        unsigned targetMax = 0;   // the highest level ever held
        unsigned allowance = 0;   // lateness a clean stream shows against the device's pulls
        unsigned lostAfter = 0;   // the lost-link silence of a clean link
        unsigned lostMax = 0;     // the longest lost-link silence
        unsigned second = 0;      // one second of device time in bytes
    };

    // Seconds of device time the target and the lost-link silence look back.
    static const unsigned TARGET_SECONDS = 4;
    static const unsigned GAP_SECONDS = 10;
    // A lost link needs a silence this many times the longest gap seen.
    static const unsigned LOST_GAP_FACTOR = 3;
    // After the lateness has gone, the target falls by this many
    // milliseconds a second of device time.
    static const unsigned FALL_MS_PER_SECOND = 80;

    // A new stream: everything forgotten.
    void Reset(const SConfig& config);
    // The same stream after a restart of its call, `gap` bytes of device
    // time after its last block: the statistics go on, with that gap.
    void Restarted(const SConfig& config, unsigned gap);
    // A block arrived `gap` bytes of device time after the one before.
    void Note(unsigned gap);

    // The level to hold: the prefill on a clean link, higher by the
    // lateness of the last seconds, up to targetMax.
    unsigned Target() const { return target; }
    // The silence after which the link counts as lost.
    unsigned LostAfter() const { return lostAfter; }
    // The lateness of the last seconds, beyond the clean allowance.
    unsigned Lateness() const;
    // The longest gap between two blocks of the last seconds.
    unsigned LongestGap() const;

private:
    void advance(unsigned bytes);
    void update(unsigned elapsed);

    SConfig cfg;
    unsigned excess = 0;   // device time the stream is behind the clock now
    unsigned peak = 0;     // the most it was behind since it was last on time
    unsigned slot = 0;     // current one-second slot
    unsigned inSlot = 0;   // device bytes into it
    uint32_t late[GAP_SECONDS] = {};  // confirmed lateness, most of each slot
    uint32_t gaps[GAP_SECONDS] = {};  // longest gap of each slot
    unsigned target = 0;
    unsigned fallRest = 0;  // the part of a byte of fall not yet taken
    unsigned lostAfter = 0;
};

#endif
