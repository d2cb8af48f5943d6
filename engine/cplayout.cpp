#include "cplayout.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A step between two blocks counts as a jump only above twice the last
// block's steepest and this much (quiet sound is left alone).
const int32_t JUMP_SLACK = 256;
// The longest silence that may pass before the link counts as lost, however
// long the gaps of a stream with jitter were.
const unsigned LOST_MAX_MS = 1000;
// A block whose samples vary less than this (root mean square about their
// mean) is quiet: the band control adjusts there rather than in sound.
const int64_t QUIET_RMS = 400;





// A block's first samples fade in over `under`, the sound before it going on
// (comm::CROSSFADE_SAMPLES of it).
static_assert(comm::CROSSFADE_SAMPLES <= comm::BLOCK_BYTES / 2, "a crossfade lies within one block");
void FadeInOver(int16_t* s, const int16_t* under)
{
    const int32_t total = static_cast<int32_t>(comm::CROSSFADE_SAMPLES + 1);
    for (unsigned i = 0; i < comm::CROSSFADE_SAMPLES; ++i) {
        const int32_t w = static_cast<int32_t>(i + 1);
        s[i] = CPlayoutConcealer::Clamp16((s[i] * w + under[i] * (total - w)) / total);
    }
}
} // namespace

CPlayout::CPlayout(CBufferMutex& f) : fifo(f), scratch()
{
}

SPlayoutControl CPlayout::ComputeControl(unsigned capturePeriodFrames, unsigned captureFrameBytes,
                                         unsigned prefill, unsigned maxPlay, unsigned bandPeriods)
{
    SPlayoutControl c;
    c.P = capturePeriodFrames * captureFrameBytes;
    c.S = c.P / 5;
    c.K = captureFrameBytes ? (comm::BLOCK_BYTES / captureFrameBytes) * 2 / 100 : 0;
    // Outside what the engine handles (a period under 5 bytes or not below
    // the prefill): keep the arithmetic defined rather than wrapping.
    if (c.S == 0)
        c.S = 1;
    const unsigned half = c.P * bandPeriods;
    c.L = prefill > half ? prefill - half : 0;
    c.H = prefill + half;
    c.maxPlayBytes = maxPlay;
    return c;
}

SPlayoutSizes CPlayout::ComputeSizes(const SProfile& profile, unsigned playPeriodFrames, unsigned playFrameBytes,
                                     unsigned capturePeriodFrames, unsigned captureFrameBytes)
{
    SPlayoutSizes s;
    s.frameBytes = playFrameBytes ? playFrameBytes : 2;
    s.period = playPeriodFrames * s.frameBytes;
    s.prefill = s.period * profile.prefillPeriods;
    s.maxPlay = s.prefill + s.period * profile.maxExtraPeriods;
    // A pull never asks for more room than one period makes: a chunk larger
    // than that would fit a small buffer only once it had nearly drained.
    const unsigned chunkFrames = profile.chunkFrames < playPeriodFrames ? profile.chunkFrames : playPeriodFrames;
    s.chunk = (chunkFrames < MAX_CHUNK_SAMPLES ? chunkFrames : MAX_CHUNK_SAMPLES) * s.frameBytes;
    s.lostAfter = profile.lostAfterPeriods * (s.period > s.chunk ? s.period : s.chunk);
    // Never sooner than the standard geometry's four 170-frame periods
    // (85 ms): on small periods four of them are two blocks, which a loaded
    // machine can hold back without the link being lost.
    const unsigned leastLost = comm::LINK_LOST_PERIODS * comm::PLAY_CHUNK_FRAMES * s.frameBytes;
    if (s.lostAfter < leastLost)
        s.lostAfter = leastLost;
    // The first pull of a call leaves at least the prefill less one chunk; a
    // clean stream's 20 ms blocks against the device's periods take up to one
    // period more. Below that a pull never goes without concealment, and a
    // learned level is kept no closer than half a block to the prefill's.
    // (With periods shorter than a block, the level falls by a whole block
    // between two arrivals.)
    const unsigned lowest = (s.period > comm::BLOCK_BYTES ? s.period : comm::BLOCK_BYTES) + s.chunk;
    s.floorMin = s.prefill > lowest ? s.prefill - lowest : 0;
    const unsigned highest = s.chunk + comm::BLOCK_BYTES / 2;
    s.floorMax = s.prefill > highest ? s.prefill - highest : 0;
    if (s.floorMax < s.floorMin)
        s.floorMax = s.floorMin;
    // A clean stream's blocks against the device's pulls: a pull takes a
    // chunk whether a block came in its time or not, and a period longer
    // than a block brings one late now and then. That much lateness the
    // prefill already covers.
    s.allowance = s.chunk + (s.period > comm::BLOCK_BYTES ? s.period - comm::BLOCK_BYTES : 0);
    // The ring of the playout FIFO holds PLAY_FIFO_BOUND_FACTOR bounds: a
    // raised target keeps the bound's room above it inside the ring (297.5 ms
    // in the standard profile, 120 ms in the low one).
    const unsigned ring = comm::PLAY_FIFO_BOUND_FACTOR * s.maxPlay;
    const unsigned above = s.maxPlay - s.prefill;
    s.targetMax = ring > above + s.prefill ? ring - above : s.prefill;
    s.lostMax = comm::SAMPLE_RATE * s.frameBytes * LOST_MAX_MS / 1000;
    if (s.lostMax < s.lostAfter)
        s.lostMax = s.lostAfter;
    s.control = ComputeControl(capturePeriodFrames, captureFrameBytes, s.prefill, s.maxPlay,
                               profile.bandCapturePeriods);
    return s;
}

unsigned CPlayout::CheckSleepUs(unsigned since, unsigned lostAfter, unsigned bytesPerSecond)
{
    // The verdict can hold no sooner than the device has played what is left
    // up to lostAfter, less the chunk that the next pull takes ahead of it.
    // Close to it the check runs every CHECK_PERIOD_US; with the stream
    // flowing a pass every 10 ms would find nothing and only cost wake-ups.
    if (bytesPerSecond == 0 || since >= lostAfter)
        return comm::CHECK_PERIOD_US;
    const uint64_t left = lostAfter - since;
    const uint64_t chunk = comm::PLAY_CHUNK_FRAMES * 2u;
    if (left <= chunk)
        return comm::CHECK_PERIOD_US;
    const uint64_t us = (left - chunk) * 1000000u / bytesPerSecond;
    if (us < comm::CHECK_PERIOD_US)
        return comm::CHECK_PERIOD_US;
    return us > comm::CHECK_PERIOD_MAX_US ? comm::CHECK_PERIOD_MAX_US : static_cast<unsigned>(us);
}

unsigned CPlayout::AdjustBlock(const unsigned char* block, unsigned size, int frames, unsigned frameBytes,
                               unsigned char* out)
{
    const unsigned n = static_cast<unsigned>(frames < 0 ? -frames : frames);
    if (n == 0 || n >= size) {
        std::memcpy(out, block, size);
        return size;
    }
    const unsigned B = frameBytes ? frameBytes : 2;
    const long segLong = static_cast<long>(size / (n * B)) - static_cast<long>(B);
    const unsigned seg = segLong > 0 ? static_cast<unsigned>(segLong) : 0;

    unsigned in = 0, written = 0;
    for (unsigned i = 0; i < n && in < size; ++i) {
        const unsigned copy = seg < size - in ? seg : size - in;
        std::memcpy(out + written, block + in, copy);
        in += copy;
        written += copy;
        const unsigned unit = B < size - in ? B : size - in;
        if (unit == 0)
            break;
        if (frames > 0) {
            std::memcpy(out + written, block + in, unit);
            std::memcpy(out + written + unit, block + in, unit);
            written += 2 * unit;
        }
        in += unit;
    }
    std::memcpy(out + written, block + in, size - in);
    return written + size - in;
}

void CPlayout::AppendFrames(CBuffer& block, int frames, unsigned frameBytes)
{
    const unsigned size = block.Size();
    const unsigned n = static_cast<unsigned>(frames < 0 ? -frames : frames);
    if (n == 0 || n >= size)
        return;
    std::vector<unsigned char> in(size), out(size + n * (frameBytes ? frameBytes : 2));
    block.PopDataFront(size, in.data());
    const unsigned written = AdjustBlock(in.data(), size, frames, frameBytes, out.data());
    block.PushDataBack(out.data(), written);
}

void CPlayout::FormatStep(const SPlayoutStep& step, char* line, size_t size)
{
    snprintf(line, size, "bytesInBuffer: %u, newBytesInBuffer: %u, appendFrames: %i", step.bytesInBuffer,
             step.newBytesInBuffer, step.frames);
}

CPlayoutArrivals::SConfig CPlayout::arrivalConfig() const
{
    CPlayoutArrivals::SConfig c;
    c.block = comm::BLOCK_BYTES * (sz.frameBytes ? sz.frameBytes : 2) / 2;
    c.prefill = sz.prefill;
    c.targetMax = sz.targetMax > sz.prefill ? sz.targetMax : sz.prefill;
    c.allowance = sz.allowance;
    c.lostAfter = sz.lostAfter;
    c.lostMax = sz.lostMax > sz.lostAfter ? sz.lostMax : sz.lostAfter;
    c.second = comm::SAMPLE_RATE * (sz.frameBytes ? sz.frameBytes : 2);
    return c;
}

SPlayoutControl CPlayout::BandAround(const SPlayoutSizes& sizes, unsigned level)
{
    SPlayoutControl c = sizes.control;
    if (level <= sizes.prefill)
        return c;
    // The band moves with the target; the bound keeps its room above it.
    // In whole frames: a cut down to the bound of part of a frame would
    // shift every later sample by a byte.
    const unsigned fb = sizes.frameBytes ? sizes.frameBytes : 2;
    const unsigned up = (level - sizes.prefill) / fb * fb;
    c.L += up;
    c.H += up;
    c.maxPlayBytes += up;
    return c;
}

void CPlayout::Begin(const SPlayoutSizes& sizes)
{
    // A call that ends with a lost link and the next call of the same stream
    // (a restart) share what the arrivals taught; any other Begin forgets it.
    const bool lostNow = LinkLost();
    const bool restart = lostNow || endedLost;
    const unsigned gap = lostNow ? since.load() : endedGap;
    sz = sizes;
    if (sz.chunk > MAX_CHUNK_SAMPLES * sz.frameBytes)
        sz.chunk = MAX_CHUNK_SAMPLES * sz.frameBytes;
    fifo.Clear();
    filled = false;
    since = 0;
    lostAfter = sz.lostAfter;
    floor = sz.floorMin;
    pulls = 0;
    learnedMin = UINT_MAX;
    concealing = false;
    wasBelow = false;
    concealer.Reset();
    gapConcealer.Reset();
    missing = false;
    owedForGap = false;
    haveLast = false;
    realChunks = 0;
    concealedChunks = 0;
    silentChunks = 0;
    lateBlocks = 0;
    droppedBlocks = 0;
    band.Reset();
    stretcher.Reset();
    concealedBytes = 0;
    owed = 0;
    if (sz.prefill == 0) {
        // The end of a call.
        endedLost = restart;
        endedGap = gap;
    } else {
        if (restart)
            arrivals.Restarted(arrivalConfig(), gap);
        else
            arrivals.Reset(arrivalConfig());
        endedLost = false;
        endedGap = 0;
    }
    target = arrivals.Target() > sz.prefill ? arrivals.Target() : sz.prefill;
    lostAfter = arrivals.LostAfter() > sz.lostAfter ? arrivals.LostAfter() : sz.lostAfter;
}

SPlayoutCounts CPlayout::Counts() const
{
    SPlayoutCounts c;
    c.real = realChunks.load();
    c.concealed = concealedChunks.load();
    c.silent = silentChunks.load();
    c.late = lateBlocks.load();
    c.dropped = droppedBlocks.load();
    return c;
}

// ------------------------------------------------------------ push side

SPlayoutStep CPlayout::Push(const unsigned char* pcm)
{
    const unsigned gap = since.exchange(0);
    arrivals.Note(gap);
    lostAfter = arrivals.LostAfter();
    target = arrivals.Target();
    if (!filled) {
        // The prefill: blocks queue unchanged until playback may begin.
        const bool full = fifo.Locked([&](CBuffer& q) {
            q.PushDataBack(pcm, comm::BLOCK_BYTES);
            return q.Size() >= sz.prefill;
        });
        std::memcpy(lastBlock, pcm, sizeof lastBlock);
        haveLast = true;
        if (full)
            filled = true;
        return SPlayoutStep();
    }
    // A block that begins with a step no sample of the last one's end makes
    // follows a gap: a block is missing (or was cut), and the wave would jump.
    // (The device's pulls are too coarse a clock to tell a gap by time: under
    // load two pulls fall between blocks that follow each other.) What the
    // block sounds like is worked out before the queue is looked at, so that
    // the pull side waits for no more than the decision.
    // A block after a gap the pull side found (it played on into what was
    // queued before the gap) comes after concealment in the gap's place.
    // (Where the level has no room for the concealment, the block joins the
    // one before it as after any other gap.)
    // (The concealment is made here, while the flag may still change; the
    // flag is taken under the lock, with the decision.)
    const bool fill = missing.load() && haveLast && sz.frameBytes == 2;
    const bool jumps = haveLast && sz.frameBytes == 2 && JumpsFrom(lastBlock, pcm);
    if (fill)
        concealGap(pcm, gap);
    if (jumps)
        FadeInAfter(lastBlock, pcm, joined);
    const unsigned char* block = jumps ? joined : pcm;
    const bool quiet = sz.frameBytes != 2 || IsQuiet(block);
    const SPlayoutControl ctl = BandAround(sz, target.load());
    // The decision and its changes to the queue under one hold of its lock:
    // no pull comes between the level it was taken on and the block's append.
    const bool fillQuiet = fill && IsQuiet(gapJoined);
    const SPlayoutStep step =
        fifo.Locked([&](CBuffer& q) { return pushLocked(q, block, gap, quiet, ctl, fill, fillQuiet); });
    if (!step.dropped) {
        std::memcpy(lastBlock, pcm, sizeof lastBlock);
        haveLast = true;
        if (sz.frameBytes == 2) {
            // What was queued, as the gap's concealment goes on from it.
            int16_t s[comm::BLOCK_BYTES / 2];
            for (unsigned i = 0; step.filled && i < gapBlocks; ++i) {
                std::memcpy(s, gapFill + i * comm::BLOCK_BYTES, sizeof s);
                gapConcealer.Remember(s, comm::BLOCK_BYTES / 2);
            }
            std::memcpy(s, step.filled ? gapJoined : block, sizeof s);
            gapConcealer.Remember(s, comm::BLOCK_BYTES / 2);
        }
    }
    return step;
}

void CPlayout::concealGap(const unsigned char* pcm, unsigned gap)
{
    // The blocks missing: the device time since the last block, less the
    // block that came, in whole blocks (the pulls' grain makes a single
    // loss anything from one to two blocks); at least one, and no more
    // than the concealment takes to fade to silence.
    const unsigned block = comm::BLOCK_BYTES;
    const unsigned spans = (gap + block / 2) / block;
    gapBlocks = spans > GAP_MAX_BLOCKS + 1 ? GAP_MAX_BLOCKS : spans > 1 ? spans - 1 : 1;
    const unsigned n = comm::BLOCK_BYTES / 2;
    int16_t s[comm::BLOCK_BYTES / 2];
    gapConcealer.Begin();
    for (unsigned b = 0; b < gapBlocks; ++b) {
        for (unsigned i = 0; i < n; ++i)
            s[i] = gapConcealer.Next();
        std::memcpy(gapFill + b * block, s, sizeof s);
    }
    std::memcpy(s, pcm, sizeof s);
    int16_t under[comm::CROSSFADE_SAMPLES];
    for (int16_t& u : under)
        u = gapConcealer.Next();
    FadeInOver(s, under);
    std::memcpy(gapJoined, s, sizeof s);
}

SPlayoutStep CPlayout::pushLocked(CBuffer& q, const unsigned char* block, unsigned gap, bool quiet,
                                  const SPlayoutControl& ctl, bool fill, bool fillQuiet)
{
    // The gap's concealment goes in before the block where the level has
    // room for both below the band's top (a block only late finds the
    // level still there, and the concealment would only add delay).
    if (fill && missing.exchange(false) && owed == 0 && concealedBytes.load() == 0 &&
        q.Size() + (gapBlocks + 1) * comm::BLOCK_BYTES <= ctl.H) {
        const unsigned before = q.Size();
        q.PushDataBack(gapFill, gapBlocks * comm::BLOCK_BYTES);
        concealedChunks += gapBlocks;
        SPlayoutStep step = playoutBlock(q, gapJoined, fillQuiet, ctl);
        step.bytesInBuffer = before;
        step.filled = true;
        // Until the next block shows the gap was a loss (it comes on time),
        // the concealment may have stood in for blocks only late: owed.
        owed = gapBlocks * comm::BLOCK_BYTES;
        owedForGap = true;
        return step;
    }
    // Late is not lost: the block that ends a gap concealment stood in for,
    // and those bunched behind it, are late. Where one would raise the level
    // above the band it is dropped: the concealment had its place. A block
    // on time onto a level inside the band shows the concealment was for a
    // loss: nothing is owed.
    const unsigned level = q.Size();
    const unsigned pulled = concealedBytes.exchange(0);
    if (pulled > 0)
        owedForGap = false;
    owed += pulled;
    if (owed > 0) {
        const unsigned blockBytes = comm::BLOCK_BYTES;
        const bool onTime = gap >= blockBytes && gap <= blockBytes + sz.allowance;
        if (onTime && level + blockBytes <= ctl.H) {
            owed = 0;
        } else if (!onTime) {
            lateBlocks++;
            // (Concealment in a gap's place stood where a late block's
            // place was: the level did not rise with it.)
            if (!owedForGap)
                band.LateCame();
            owed = owed > blockBytes ? owed - blockBytes : 0;
            if (level + blockBytes > ctl.H) {
                droppedBlocks++;
                SPlayoutStep dropped;
                dropped.controlled = true;
                dropped.dropped = true;
                dropped.bytesInBuffer = level;
                dropped.newBytesInBuffer = level;
                dropped.frames = -static_cast<int>(blockBytes / (sz.frameBytes ? sz.frameBytes : 2));
                return dropped;
            }
        }
    }
    return playoutBlock(q, block, quiet, ctl);
}

bool CPlayout::IsQuiet(const unsigned char* pcm)
{
    const unsigned n = comm::BLOCK_BYTES / 2;
    int16_t s[comm::BLOCK_BYTES / 2];
    std::memcpy(s, pcm, sizeof s);
    int64_t sum = 0, sq = 0;
    for (unsigned i = 0; i < n; ++i) {
        sum += s[i];
        sq += static_cast<int64_t>(s[i]) * s[i];
    }
    // n x variance against n x QUIET_RMS^2, in integers.
    const int64_t var = sq - sum * sum / n;
    return var < static_cast<int64_t>(n) * QUIET_RMS * QUIET_RMS;
}

bool CPlayout::JumpsFrom(const int16_t* last, const unsigned char* pcm)
{
    const unsigned n = comm::BLOCK_BYTES / 2;
    int16_t first;
    std::memcpy(&first, pcm, sizeof first);
    int32_t steepest = 0;
    for (unsigned i = n - comm::CROSSFADE_SAMPLES; i < n; ++i) {
        const int32_t d = std::abs(static_cast<int32_t>(last[i]) - last[i - 1]);
        steepest = d > steepest ? d : steepest;
    }
    const int32_t step = std::abs(static_cast<int32_t>(first) - last[n - 1]);
    return step > 2 * steepest + JUMP_SLACK;
}

void CPlayout::FadeInAfter(const int16_t* last, const unsigned char* pcm, unsigned char* out)
{
    // The new block fades in over the last one's pitch cycle going on (or,
    // without a pitch, its last half repeated), as the pull side does after
    // concealment.
    const unsigned n = comm::BLOCK_BYTES / 2, maxCycle = n / 2;
    const unsigned lag = CPlayoutConcealer::PitchLag(last, n, maxCycle);
    const unsigned cycleLen = lag ? (maxCycle / lag) * lag : maxCycle;
    const int16_t* cyc = last + n - cycleLen;
    int16_t s[comm::BLOCK_BYTES / 2];
    std::memcpy(s, pcm, sizeof s);
    int16_t under[comm::CROSSFADE_SAMPLES];
    for (unsigned i = 0; i < comm::CROSSFADE_SAMPLES; ++i)
        under[i] = cyc[i % cycleLen];
    FadeInOver(s, under);
    std::memcpy(out, s, sizeof s);
}

SPlayoutStep CPlayout::PlayoutBlock(const unsigned char* pcm)
{
    const bool quiet = sz.frameBytes != 2 || IsQuiet(pcm);
    const SPlayoutControl ctl = BandAround(sz, target.load());
    return fifo.Locked([&](CBuffer& q) { return playoutBlock(q, pcm, quiet, ctl); });
}

SPlayoutStep CPlayout::playoutBlock(CBuffer& q, const unsigned char* pcm, bool quiet, const SPlayoutControl& ctl)
{
    SPlayoutStep step;
    step.controlled = true;
    step.bytesInBuffer = q.Size();
    step.newBytesInBuffer = step.bytesInBuffer + comm::BLOCK_BYTES;

    const CPlayoutBand::SDecision d = band.Decide(step.newBytesInBuffer, ctl, sz.control, !quiet);
    // The cut of the oldest bytes and the block's append.
    for (unsigned cut = d.cut; cut > 0;) {
        const unsigned n = cut < sizeof scratch ? cut : static_cast<unsigned>(sizeof scratch);
        const int got = q.PopDataFront(n, scratch);
        if (got <= 0)
            break;
        cut -= static_cast<unsigned>(got);
    }
    const unsigned fb = sz.frameBytes ? sz.frameBytes : 2;
    unsigned n = 0;
    // A level cut down to the bound, or more than a capture period outside
    // the plain band, takes the band's change at once, as its arithmetic
    // says: the queue stays inside its bound, and concealment would be heard
    // more than the change. (Around a raised target, and on the way back from
    // one, the band judges the peaks of a level that swings with the
    // lateness instead.)
    const bool urgent = d.cut > 0 || (!d.raised && (d.level > ctl.H + ctl.P || d.level + ctl.P < ctl.L));
    if (urgent)
        stretcher.Reset();
    step.frames = stretcher.Apply(pcm, d.frames, quiet || urgent, fb, scratch, &n);
    step.newBytesInBuffer = d.level;
    step.deferred = d.deferred || step.frames != d.frames;
    band.Applied(step.frames * static_cast<int>(fb) - static_cast<int>(d.cut));
    q.PushDataBack(scratch, n);
    return step;
}

// ------------------------------------------------------------ pull side

SPlayoutPull CPlayout::Pull(unsigned char* out)
{
    const unsigned chunk = sz.chunk;
    since.fetch_add(chunk);
    SPlayoutPull result;

    // Queued audio while it leaves the floor. Below it a block is missing
    // once the level was below it at the last pull too (a block late by less
    // than a chunk has come by then), or when nothing is left to take: then
    // this chunk is concealment and the queue stays where it was. A block
    // later than that then raises the level, which the band control brings
    // back down.
    // The level and the take under one hold of the FIFO's lock.
    // The least a pull that plays on leaves: a block, and no less than a
    // chunk below the lowest floor.
    const unsigned belowFloor = sz.floorMin > chunk ? sz.floorMin - chunk : 0;
    const unsigned playOn = belowFloor > comm::BLOCK_BYTES ? belowFloor : comm::BLOCK_BYTES;
    const bool learning = pulls < comm::FLOOR_LEARN_PULLS;
    ++pulls;
    unsigned level = 0, got = 0;
    bool took = false;
    fifo.Locked([&](CBuffer& q) {
        level = q.Size();
        const bool below = level < chunk || level - chunk < floor;
        bool conceal = level < chunk || (below && wasBelow);
        // While the queue holds more than this chunk and playOn, the gap is
        // still ahead: the queued audio before it plays on, and the push
        // side conceals the gap in its place when the next block comes.
        if (conceal && level >= chunk + playOn && sz.frameBytes == 2) {
            conceal = false;
            missing = true;
        }
        wasBelow = below;
        if (!conceal) {
            const int n = q.PopDataFront(chunk, out);
            got = n > 0 ? static_cast<unsigned>(n) : 0;
            took = true;
        }
    });
    if (took && learning && level - got < learnedMin)
        learnedMin = level - got;
    if (learning && pulls == comm::FLOOR_LEARN_PULLS && learnedMin != UINT_MAX) {
        const unsigned half = comm::BLOCK_BYTES / 2;
        const unsigned learned = learnedMin > half ? learnedMin - half : 0;
        floor = learned < sz.floorMin ? sz.floorMin : learned > sz.floorMax ? sz.floorMax : learned;
    }
    result.level = level - got;

    if (sz.frameBytes != 2) {
        // Concealment works on 16-bit mono samples; anything else gets silence.
        std::memset(out + got, 0, chunk - got);
        result.kind = got == chunk ? PLAYOUT_REAL : PLAYOUT_CONCEALED;
        (got == chunk ? realChunks : concealedChunks)++;
        if (got < chunk)
            concealedBytes.fetch_add(chunk - got);
        return result;
    }

    const unsigned n = chunk / 2, real = got / 2;
    int16_t* s = chunkSamples;
    std::memcpy(s, out, real * sizeof(int16_t));
    if (concealing && real > 0) {
        // Back from concealment: fade the queued audio in over what the
        // concealment would have gone on with.
        const unsigned xf = real < comm::CROSSFADE_SAMPLES ? real : comm::CROSSFADE_SAMPLES;
        for (unsigned i = 0; i < xf; ++i) {
            const int32_t w = static_cast<int32_t>(i + 1), total = static_cast<int32_t>(xf + 1);
            s[i] = CPlayoutConcealer::Clamp16((s[i] * w + concealer.Next() * (total - w)) / total);
        }
    }
    if (real < n) {
        // The cycle goes on from the last sample played, queued or concealed.
        if (real > 0)
            concealer.Remember(s, real);
        if (!concealing || real > 0)
            concealer.Begin();
        for (unsigned i = real; i < n; ++i)
            s[i] = concealer.Next();
        concealer.Remember(s + real, n - real);
        concealing = true;
        concealedChunks++;
        concealedBytes.fetch_add(chunk - got);
        missing = false;
        if (concealer.Silent())
            silentChunks++;
        result.kind = PLAYOUT_CONCEALED;
    } else {
        concealer.Remember(s, n);
        concealing = false;
        realChunks++;
    }
    std::memcpy(out, s, n * sizeof(int16_t));
    return result;
}
