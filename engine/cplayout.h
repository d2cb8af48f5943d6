#ifndef CPLAYOUT_H
#define CPLAYOUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cbuffer.h"
#include "cbuffer_mutex.h"
#include "cplayout_arrivals.h"
#include "cplayout_band.h"
#include "cplayout_conceal.h"
#include "cplayout_stretch.h"
#include "comm_defaults.h"
#include "cprofile.h"


// The sizes of one call's playout, all in bytes of the playback device.
struct SPlayoutSizes {
    unsigned prefill = 0;      // level at which playback begins
    unsigned maxPlay = 0;      // upper bound of the queue
    unsigned period = 0;       // one playback period
    unsigned chunk = 0;        // what the playback device is given per pull
    unsigned frameBytes = 0;   // one sample frame
    unsigned lostAfter = 0;    // device time without a block that means a lost link
    unsigned floorMin = 0;     // the lowest and highest level a pull may leave
    unsigned floorMax = 0;     // before it plays concealment instead
    unsigned targetMax = 0;    // the highest level a stream with jitter is held at
    unsigned allowance = 0;    // the lateness a clean stream shows against the pulls
    unsigned lostMax = 0;      // the longest silence before a lost link
    SPlayoutControl control;   // the band of the push side
};

// What the push side did with one decoded block.
struct SPlayoutStep {
    unsigned bytesInBuffer = 0;      // playout FIFO level when the block came
    unsigned newBytesInBuffer = 0;   // level with the block, after any cut
    int frames = 0;                  // frames added (> 0) or removed (< 0)
    bool controlled = false;         // false while the prefill is queued
    bool dropped = false;            // a late block dropped (frames: the whole block)
    bool deferred = false;           // an adjustment left for a quieter block or a whole period
    bool filled = false;             // a block's concealment went in before it, in a gap's place
};

// What one pull gave the playback device.
enum EPlayoutChunk {
    PLAYOUT_REAL,       // queued audio only
    PLAYOUT_CONCEALED,  // in part or whole continued from what was played last
};

struct SPlayoutPull {
    EPlayoutChunk kind = PLAYOUT_REAL;
    unsigned level = 0;  // bytes queued after the pull
};

// Counts of one call's pulls, for tests and diagnostics.
struct SPlayoutCounts {
    uint64_t real = 0;
    uint64_t concealed = 0;   // chunks with concealment in them
    uint64_t silent = 0;      // of those, chunks that ended muted
    uint64_t late = 0;        // blocks that came after concealment had stood in for them
    uint64_t dropped = 0;     // of those, blocks dropped because the level was above its target
};

// The playout policy of one call: the prefill, the sizes, the band control of
// arriving blocks, what the playback device gets each time it has room
// (queued audio, or concealment where blocks are missing) and the verdict
// that the link is lost. No threads, devices or clocks: the device's pulls
// are its time axis. Its parts: the arrival statistics with the target level
// and the lost-link silence (CPlayoutArrivals), the band control
// (CPlayoutBand) with the stretch and shrink of blocks by whole periods
// (CPlayoutStretcher), and the concealment (CPlayoutConcealer); CPlayout holds the
// queue's decisions between them (the prefill, late blocks, the floor).
// A block missing while audio from before it is still queued is concealed in
// its place: the pull that finds the level low plays on, and the concealment
// goes into the queue ahead of the next block that comes; a queue that runs
// dry is concealed at the pull.
//
// Threads: Begin on the caller's thread while no worker runs; Push on the
// receive thread only; Pull on the playback thread only; Filled, LinkLost,
// SinceBlock and Counts from any thread. The audio itself is queued in the
// FIFO given to the constructor; each decision on it (a block's place, cut
// and append; a pull's level and take) is taken under one hold of its lock.
// Nothing is allocated after Begin.
class CPlayout {
public:
    explicit CPlayout(CBufferMutex& fifo);
    CPlayout(const CPlayout&) = delete;
    CPlayout& operator=(const CPlayout&) = delete;

    // The sizes of a call from its profile and its devices' negotiated values.
    static SPlayoutSizes ComputeSizes(const SProfile& profile, unsigned playPeriodFrames, unsigned playFrameBytes,
                                      unsigned capturePeriodFrames, unsigned captureFrameBytes);
    // Control values for a capture period and the call's playout sizes; the
    // band is prefill +- bandPeriods capture periods.
    static SPlayoutControl ComputeControl(unsigned capturePeriodFrames, unsigned captureFrameBytes,
                                          unsigned prefill, unsigned maxPlay, unsigned bandPeriods = 1);
    // How long the supervision thread may sleep when the device has played
    // `since` bytes since the last block (lostAfter and bytesPerSecond as the
    // call's sizes and device give them).
    static unsigned CheckSleepUs(unsigned since, unsigned lostAfter, unsigned bytesPerSecond);
    // Stretches (frames > 0) or shrinks (frames < 0) block by |frames| units
    // of frameBytes (0 is taken as 2) bytes.
    static void AppendFrames(CBuffer& block, int frames, unsigned frameBytes);
    // The same on a plain block of `size` bytes into out, which has room for
    // size + |frames| x frameBytes bytes; returns the bytes written.
    static unsigned AdjustBlock(const unsigned char* block, unsigned size, int frames, unsigned frameBytes,
                                unsigned char* out);
    // Whether a block's samples vary so little that an adjustment there is
    // not heard.
    static bool IsQuiet(const unsigned char* pcm);
    // Whether a block would follow `last` (the block before it) with a step
    // of more than twice the steepest of last's end, and more than a little.
    static bool JumpsFrom(const int16_t* last, const unsigned char* pcm);
    // pcm faded in over last's pitch cycle going on, into out (BLOCK_BYTES each).
    static void FadeInAfter(const int16_t* last, const unsigned char* pcm, unsigned char* out);
    // The level-0 line of one step: "bytesInBuffer: %u, newBytesInBuffer: %u, appendFrames: %i".
    static void FormatStep(const SPlayoutStep& step, char* line, size_t size);

    // A new call with these sizes: nothing queued, the prefill awaited.
    void Begin(const SPlayoutSizes& sizes);

    // Push side: a decoded block of BLOCK_BYTES bytes arrived.
    SPlayoutStep Push(const unsigned char* pcm);
    // The band control alone, applied to one block in the playing phase,
    // around the current Target().
    SPlayoutStep PlayoutBlock(const unsigned char* pcm);
    // The band control's values around a target level.
    static SPlayoutControl BandAround(const SPlayoutSizes& sizes, unsigned target);

    // Pull side: the playback device has room; `out` gets one chunk
    // (Sizes().chunk bytes). Only once Filled().
    SPlayoutPull Pull(unsigned char* out);

    bool Filled() const { return filled.load(); }
    // The link is lost: the device has played more than LostAfter() bytes
    // since the last block arrived. LostAfter() is the clean link's figure,
    // or more after gaps between blocks: a multiple of the longest of the
    // last seconds, at most Sizes().lostMax.
    bool LinkLost() const { return filled.load() && since.load() > lostAfter.load(); }
    unsigned LostAfter() const { return lostAfter.load(); }
    // The level the band control holds: the prefill on a clean link, higher
    // by the lateness of the last seconds (at most Sizes().targetMax).
    unsigned Target() const { return target.load(); }
    // Device time, in bytes, played since the last block arrived.
    unsigned SinceBlock() const { return since.load(); }
    SPlayoutCounts Counts() const;
    const SPlayoutSizes& Sizes() const { return sz; }
    const SPlayoutControl& Control() const { return sz.control; }

private:

    static const unsigned MAX_CHUNK_SAMPLES = comm::PLAY_CHUNK_FRAMES;
    static const unsigned MAX_BLOCK_BYTES = comm::BLOCK_BYTES + comm::MAX_ADJUST_STEPS * 16 * 8;

    // The push side's decisions, with the FIFO's lock held.
    SPlayoutStep pushLocked(CBuffer& q, const unsigned char* block, unsigned gap, bool quiet,
                            const SPlayoutControl& ctl, bool fill, bool fillQuiet);
    // The concealment of the blocks a gap of `gap` device bytes before pcm
    // missed (gapBlocks of them) into gapFill, going on from what was queued
    // last, and pcm faded in over its continuation into gapJoined.
    void concealGap(const unsigned char* pcm, unsigned gap);
    SPlayoutStep playoutBlock(CBuffer& q, const unsigned char* pcm, bool quiet, const SPlayoutControl& ctl);
    CPlayoutArrivals::SConfig arrivalConfig() const;

    CBufferMutex& fifo;
    SPlayoutSizes sz;
    std::atomic<bool> filled{false};
    std::atomic<unsigned> lostAfter{0};
    std::atomic<unsigned> since{0};
    std::atomic<unsigned> target{0};
    // Concealment the pull side played since the push side last looked.
    std::atomic<unsigned> concealedBytes{0};
    // The pull side found a block missing and played on into the queued
    // audio before it: the next block to come follows the gap, which the
    // push side conceals in its place.
    std::atomic<bool> missing{false};
    // Whether the call that ended last was ended by a lost link, and after
    // how much device time without a block (the next Begin keeps the
    // stream's statistics then).
    bool endedLost = false;
    unsigned endedGap = 0;

    // Pull side only.
    unsigned floor = 0;
    unsigned pulls = 0;
    unsigned learnedMin = 0;
    bool concealing = false;      // the last chunk ended in concealment
    bool wasBelow = false;        // the last pull took queued audio below the floor
    CPlayoutConcealer concealer;
    int16_t chunkSamples[MAX_CHUNK_SAMPLES] = {};
    // 32-bit: the device has no lock-free 64-bit atomics (47 chunks a second
    // take years to wrap them).
    std::atomic<uint32_t> realChunks{0};
    std::atomic<uint32_t> concealedChunks{0};
    std::atomic<uint32_t> silentChunks{0};

    // Push side only: the arrival statistics, the concealment not yet made
    // up by a late block, the last block that arrived, and a block faded in
    // over its continuation.
    CPlayoutArrivals arrivals;
    unsigned owed = 0;
    bool owedForGap = false;  // what is owed is the concealment put in a gap's place
    CPlayoutBand band;
    CPlayoutStretcher stretcher;
    std::atomic<uint32_t> lateBlocks{0};
    std::atomic<uint32_t> droppedBlocks{0};
    bool haveLast = false;
    int16_t lastBlock[comm::BLOCK_BYTES / 2] = {};
    unsigned char joined[comm::BLOCK_BYTES] = {};
    // The concealment of a gap in its place: what was queued last goes on
    // for a block, and the block after the gap fades in over it.
    CPlayoutConcealer gapConcealer;
    static const unsigned GAP_MAX_BLOCKS = 3;
    unsigned gapBlocks = 0;
    unsigned char gapFill[GAP_MAX_BLOCKS * comm::BLOCK_BYTES] = {};
    unsigned char gapJoined[comm::BLOCK_BYTES] = {};
    unsigned char scratch[MAX_BLOCK_BYTES];
};

#endif
