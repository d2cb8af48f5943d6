// The echo control's work per 20 ms block on its own, for counting
// instructions where callgrind does not run (the device build under
// emulation: bench/echo-device-cost). A scene of BLOCKS blocks is made first
// (the same work whatever is asked), then goes through MODE:
//   echo-control  the engine's CEchoControl (reference ring, delay estimator,
//                 canceller), fed as bench_echo_libs feeds it
//   canceller     CEchoCanceller alone, with the reference already aligned
//   codec         libgsm encoding and decoding of the microphone's block
//   none          nothing (the scene and the start-up alone)
// The difference of two counts with different BLOCKS, less that of none,
// over the difference of BLOCKS, is the work of one block.
//
//   bench_echo_cost MODE BLOCKS
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <gsm.h>
}

#include "cechocontrol.h"

namespace {

const unsigned RATE = 8000, BLOCK = 160, MAX_BLOCKS = 100000;
const unsigned ECHO_DELAY = 240;  // 30 ms
const double ECHO_GAIN = 0.5;

uint32_t nextRandom(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Speech-like far end: coloured noise bursts with pauses between them.
std::vector<int16_t> farSound(size_t n)
{
    std::vector<int16_t> s(n, 0);
    uint32_t x = 2463534242u;
    for (size_t at = 0; at < n;) {
        const size_t burst = 800 + nextRandom(x) % 2400, pause = 400 + nextRandom(x) % 1600;
        const double level = 2000 + nextRandom(x) % 6000;
        double lp = 0;
        for (size_t i = 0; i < burst && at + i < n; ++i) {
            lp = 0.6 * lp + 0.4 * (static_cast<double>(nextRandom(x) % 20001) / 10000.0 - 1.0);
            s[at + i] = static_cast<int16_t>(level * lp * std::sin(3.14159 * static_cast<double>(i) / burst));
        }
        at += burst + pause;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 3 ? argv[1] : "";
    const unsigned blocks = argc == 3 ? static_cast<unsigned>(atoi(argv[2])) : 0;
    if ((mode != "echo-control" && mode != "canceller" && mode != "codec" && mode != "none") ||
        blocks > MAX_BLOCKS) {
        fprintf(stderr, "usage: bench_echo_cost echo-control|canceller|codec|none BLOCKS (at most %u)\n", MAX_BLOCKS);
        return 2;
    }
    const std::vector<int16_t> far = farSound((blocks + 2) * BLOCK);
    std::vector<int16_t> mic(blocks * BLOCK, 0);
    for (size_t i = ECHO_DELAY; i < mic.size(); ++i)
        mic[i] = static_cast<int16_t>(std::lround(ECHO_GAIN * far[i - ECHO_DELAY]));

    const std::vector<int16_t> echoIn = mic;
    if (mode == "echo-control") {
        CEchoControl c(RATE);
        for (unsigned b = 0; b < blocks; ++b) {
            const int64_t nowNs = (int64_t(b) + 1) * 20000000;
            const int16_t* played = b == 0 ? far.data() : far.data() + (b + 1) * BLOCK;
            c.Played(reinterpret_cast<const unsigned char*>(played), b == 0 ? 2 * BLOCK : BLOCK, BLOCK, nowNs);
            c.Captured(reinterpret_cast<unsigned char*>(mic.data() + b * BLOCK), 2 * BLOCK, 0, nowNs);
        }
    } else if (mode == "canceller") {
        CEchoCanceller c(RATE);
        for (unsigned b = 0; b < blocks; ++b)
            c.Process(mic.data() + b * BLOCK, far.data() + b * BLOCK);
    } else if (mode == "codec") {
        gsm enc = gsm_create(), dec = gsm_create();
        gsm_frame frame;
        for (unsigned b = 0; b < blocks; ++b) {
            gsm_encode(enc, mic.data() + b * BLOCK, frame);
            gsm_decode(dec, frame, mic.data() + b * BLOCK);
        }
        gsm_destroy(enc);
        gsm_destroy(dec);
    }
    // What came out against what went in over the second half: the echo
    // reduction (or the codec's change of level).
    double in = 0, out = 0;
    for (unsigned i = blocks / 2 * BLOCK; i < blocks * BLOCK; ++i) {
        in += static_cast<double>(echoIn[i]) * echoIn[i];
        out += static_cast<double>(mic[i]) * mic[i];
    }
    printf("%s %u blocks, in against out over the second half: %.1f dB\n", mode.c_str(), blocks,
           10 * std::log10((in + 1) / (out + 1)));
    return 0;
}
