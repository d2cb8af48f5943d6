/*
 * Codes a looped sample buffer through one GSM encoder and one decoder and measures the thread CPU
 * time spent. RunCodec hands CodeBlocks up to one second of audio at a time until the length or
 * the CPU budget is reached. The read position goes by reference, so a batch starts where the last
 * one ended.
 */
#include "codec_load.h"

#include <time.h>

#include <gsm.h>

namespace bench {

namespace {

const unsigned BLOCK = 160;
const unsigned RATE = 8000;

double threadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace

// Kept out of line so that a profiler can count exactly this loop.
__attribute__((noinline)) void CodeBlocks(gsm enc, gsm dec, const int16_t* audio, size_t blocks, size_t total,
                                          size_t& at)
{
    gsm_signal in[BLOCK];
    gsm_signal out[BLOCK];
    gsm_frame frame;
    for (size_t b = 0; b < blocks; ++b) {
        // The index wraps inside a block: with 200 samples of audio, the second block takes
        // samples 160 to 199 and then 0 to 119.
        for (unsigned i = 0; i < BLOCK; ++i)
            in[i] = audio[(at + i) % total];
        at = (at + BLOCK) % total;
        gsm_encode(enc, in, frame);
        gsm_decode(dec, frame, out);
    }
}

CodecLoad RunCodec(const std::vector<int16_t>& audio, double minCpuSeconds, double audioSeconds)
{
    CodecLoad r;
    if (audio.size() < BLOCK)
        return r;
    gsm enc = gsm_create();
    gsm dec = gsm_create();
    size_t at = 0;
    const size_t step = RATE / BLOCK;  // one second of audio per pass
    const double start = threadCpu();
    size_t blocks = 0;
    for (;;) {
        size_t n = step;
        if (audioSeconds > 0) {
            // The cast drops a partial block: 0.05 s is 2.5 blocks and codes 2.
            size_t wanted = static_cast<size_t>(audioSeconds * RATE / BLOCK);
            if (blocks >= wanted)
                break;
            n = wanted - blocks < step ? wanted - blocks : step;
        } else if (threadCpu() - start >= minCpuSeconds) {
            break;
        }
        CodeBlocks(enc, dec, audio.data(), n, audio.size(), at);
        blocks += n;
    }
    r.cpuSeconds = threadCpu() - start;
    r.audioSeconds = static_cast<double>(blocks) * BLOCK / RATE;
    gsm_destroy(enc);
    gsm_destroy(dec);
    return r;
}

}  // namespace bench
