#ifndef BENCH_CODEC_LOAD_H
#define BENCH_CODEC_LOAD_H

// libgsm alone doing a call's coding work: every 160-sample block of the
// audio encoded into one 33-byte frame and that frame decoded again, one
// encoder and one decoder state for the whole run.

#include <cstdint>
#include <vector>

namespace bench {

struct CodecLoad {
    double audioSeconds = 0;  // audio coded (encoded and decoded)
    double cpuSeconds = 0;    // CPU time of the coding thread
    double cpuPerAudioSecond() const { return audioSeconds > 0 ? cpuSeconds / audioSeconds : 0; }
};

// Codes the audio (looping over it) until at least minCpuSeconds of CPU
// time have been spent, or exactly audioSeconds of audio when that is given.
CodecLoad RunCodec(const std::vector<int16_t>& audio, double minCpuSeconds, double audioSeconds = 0);

}  // namespace bench

#endif
