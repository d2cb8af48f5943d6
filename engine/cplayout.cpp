#include "cplayout.h"

#include <cstdint>
#include <cstdio>

namespace {

// Moves count bytes from the front of one buffer to the back of another
// through a small stack buffer; no allocation beyond the queue's own.
void moveBytes(CBuffer& from, CBuffer& to, unsigned count)
{
    unsigned char chunk[256];
    while (count > 0) {
        unsigned n = count < sizeof chunk ? count : static_cast<unsigned>(sizeof chunk);
        int got = from.PopDataFront(n, chunk);
        if (got <= 0)
            return;
        to.PushDataBack(chunk, static_cast<unsigned>(got));
        count -= static_cast<unsigned>(got);
    }
}

} // namespace

CPlayout::CPlayout(const SPlayoutControl& control, unsigned playFrameBytes)
    : ctl(control), frameBytes(playFrameBytes), scratch()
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

bool CPlayout::PlayoutStarved(unsigned level, unsigned periodBytes, unsigned chunkBytes)
{
    // Less than one period queued, or no more than the playback thread will
    // ever take: it plays only when strictly more than one chunk waits, so
    // with 170-frame periods a level of exactly one period would otherwise
    // hang the call with nothing played and nothing restarted.
    return level < periodBytes || level <= chunkBytes;
}

unsigned CPlayout::CheckSleepUs(unsigned level, unsigned threshold, unsigned chunk, unsigned bytesPerSecond)
{
    // The playback thread takes one chunk per chunk of device time, so the
    // playout FIFO cannot fall to the starvation threshold sooner than it
    // takes to play what lies above the threshold less one chunk (taken at
    // once). Near the threshold the check runs every CHECK_PERIOD_US as
    // always; far above it a pass every 10 ms would find nothing and only
    // cost wake-ups.
    const unsigned safe = (threshold > chunk ? threshold : chunk) + chunk;
    if (bytesPerSecond == 0 || level <= safe)
        return comm::CHECK_PERIOD_US;
    const uint64_t us = static_cast<uint64_t>(level - safe) * 1000000u / bytesPerSecond;
    if (us < comm::CHECK_PERIOD_US)
        return comm::CHECK_PERIOD_US;
    return us > comm::CHECK_PERIOD_MAX_US ? comm::CHECK_PERIOD_MAX_US : static_cast<unsigned>(us);
}

void CPlayout::AppendFrames(CBuffer& block, int frames, unsigned frameBytes, CBuffer& out)
{
    const unsigned n = static_cast<unsigned>(frames < 0 ? -frames : frames);
    const unsigned size = block.Size();
    if (n == 0 || n >= size)
        return;
    const unsigned B = frameBytes ? frameBytes : 2;
    long segLong = static_cast<long>(size / (n * B)) - static_cast<long>(B);
    const unsigned seg = segLong > 0 ? static_cast<unsigned>(segLong) : 0;

    out.Clear();
    unsigned char unit[256];
    for (unsigned i = 0; i < n; ++i) {
        moveBytes(block, out, seg);
        int got = block.PopDataFront(B, unit);
        if (got <= 0)
            break;
        if (frames > 0) {
            out.PushDataBack(unit, static_cast<unsigned>(got));
            out.PushDataBack(unit, static_cast<unsigned>(got));
        }
    }
    moveBytes(block, out, block.Size());
    moveBytes(out, block, out.Size());
}

void CPlayout::FormatStep(const SPlayoutStep& step, char* line, size_t size)
{
    snprintf(line, size, "bytesInBuffer: %u, newBytesInBuffer: %u, appendFrames: %i", step.bytesInBuffer,
             step.newBytesInBuffer, step.frames);
}

SPlayoutStep CPlayout::PlayoutBlock(CBufferMutex& fifo, const unsigned char* pcm)
{
    SPlayoutStep step;
    step.bytesInBuffer = fifo.Size();
    step.newBytesInBuffer = step.bytesInBuffer + comm::BLOCK_BYTES;
    bool adjust = false;

    if (step.newBytesInBuffer < ctl.L) {
        unsigned d = (ctl.L - step.newBytesInBuffer) / ctl.S;
        if (d > comm::MAX_ADJUST_STEPS)
            d = comm::MAX_ADJUST_STEPS;
        step.frames = static_cast<int>(d * ctl.K);
        adjust = true;
    } else if (step.newBytesInBuffer > ctl.H) {
        if (step.newBytesInBuffer > ctl.maxPlayBytes) {
            // Too much queued: the oldest sound goes.
            unsigned cut = step.newBytesInBuffer - ctl.maxPlayBytes;
            while (cut > 0) {
                unsigned n = cut < sizeof scratch ? cut : static_cast<unsigned>(sizeof scratch);
                int got = fifo.PopDataFront(n, scratch);
                if (got <= 0)
                    break;
                cut -= static_cast<unsigned>(got);
            }
            step.newBytesInBuffer = ctl.maxPlayBytes;
        }
        unsigned d = (step.newBytesInBuffer - ctl.H) / ctl.S;
        if (d > comm::MAX_ADJUST_STEPS)
            d = comm::MAX_ADJUST_STEPS;
        step.frames = -static_cast<int>(d * ctl.K);
        adjust = true;
    }

    if (!adjust) {
        fifo.PushDataBack(pcm, comm::BLOCK_BYTES);
    } else {
        temp.Clear();
        temp.PushDataBack(pcm, comm::BLOCK_BYTES);
        AppendFrames(temp, step.frames, frameBytes, out);
        int got = temp.PopDataFront(sizeof scratch, scratch);
        if (got > 0)
            fifo.PushDataBack(scratch, static_cast<unsigned>(got));
    }
    return step;
}
