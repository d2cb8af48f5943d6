#ifndef CPLAYOUT_H
#define CPLAYOUT_H

#include <cstddef>

#include "cbuffer.h"
#include "cbuffer_mutex.h"
#include "comm_defaults.h"

// Playout control values of one receive thread (bytes, frames for K).
struct SPlayoutControl {
    unsigned P = 0;   // one capture period in bytes
    unsigned S = 0;   // band step
    unsigned K = 0;   // adjustment unit in frames
    unsigned L = 0;   // lower band edge
    unsigned H = 0;   // upper band edge
    unsigned maxPlayBytes = 0;
};

// What the playout control did with one decoded block.
struct SPlayoutStep {
    unsigned bytesInBuffer = 0;      // playout FIFO level when the block came
    unsigned newBytesInBuffer = 0;   // level with the block, after any cut
    int frames = 0;                  // frames added (> 0) or removed (< 0)
};

// The playout steering of one call: keeps the playout FIFO's level inside
// the target band by stretching or shrinking each decoded block by a few
// sample frames, and decides when a playing FIFO counts as starved. No
// threads and no devices: the engine's receive thread owns one object and
// hands it each block and its playout FIFO.
class CPlayout {
public:
    // playFrameBytes: bytes of one sample frame of the playback device, the
    // unit that is doubled or dropped (0 is taken as 2).
    CPlayout(const SPlayoutControl& control, unsigned playFrameBytes);
    CPlayout(const CPlayout&) = delete;
    CPlayout& operator=(const CPlayout&) = delete;

    // Control values for a capture period and the call's playout sizes; the
    // band is prefill +- bandPeriods capture periods.
    static SPlayoutControl ComputeControl(unsigned capturePeriodFrames, unsigned captureFrameBytes,
                                          unsigned prefill, unsigned maxPlay, unsigned bandPeriods = 1);
    // Whether a playing call's playout FIFO holding `level` bytes counts as
    // a lost link.
    static bool PlayoutStarved(unsigned level, unsigned periodBytes, unsigned chunkBytes);
    // How long the supervision thread may sleep while the playout FIFO holds
    // `level` bytes (threshold and chunk in bytes, the device's bytes per second).
    static unsigned CheckSleepUs(unsigned level, unsigned threshold, unsigned chunk, unsigned bytesPerSecond);
    // Stretches (frames > 0) or shrinks (frames < 0) block by |frames| units
    // of frameBytes (0 is taken as 2) bytes; out is the scratch buffer.
    static void AppendFrames(CBuffer& block, int frames, unsigned frameBytes, CBuffer& out);
    // The level-0 line of one step: "bytesInBuffer: %u, newBytesInBuffer: %u, appendFrames: %i".
    static void FormatStep(const SPlayoutStep& step, char* line, size_t size);

    // The playout control applied to one decoded block of BLOCK_BYTES bytes,
    // appended to fifo.
    SPlayoutStep PlayoutBlock(CBufferMutex& fifo, const unsigned char* pcm);

    const SPlayoutControl& Control() const { return ctl; }

private:
    const SPlayoutControl ctl;
    const unsigned frameBytes;
    CBuffer temp;
    CBuffer out;
    unsigned char scratch[4096];
};

#endif
