// The virtual card's own share of a call: the same capture and playback
// transfers the engine makes (CAlsa, 160-frame reads, one primed buffer,
// then 170-frame writes), each in its own thread, with no coding, network or
// playout work. Prints this process's CPU time and wake-ups per second, and
// first what one wake-up of a sleeping thread costs here (2 s of 10 ms sleeps,
// while the transfers run).
//   bench_card SECONDS        (ALSA_CONFIG_PATH names the card "default")
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "call_rig.h"
#include "calsa.h"
#include "ccommunicator.h"

namespace {
std::atomic<bool> quit{false};
}

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 20;
    CAlsa cap, play;
    try {
        cap.Open(SND_PCM_STREAM_CAPTURE, comm::CHANNELS, comm::SAMPLE_RATE, SND_PCM_FORMAT_S16_LE, "default");
        play.Open(SND_PCM_STREAM_PLAYBACK, comm::CHANNELS, comm::SAMPLE_RATE, SND_PCM_FORMAT_S16_LE, "default");
    } catch (const CException& e) {
        fprintf(stderr, "bench_card: %d: %s\n", e.code, e.text.c_str());
        return 1;
    }
    std::thread capture([&] {
        std::vector<unsigned char> block(comm::BLOCK_BYTES);
        while (!quit) {
            try {
                cap.CaptureData(block.data(), comm::BLOCK_BYTES);
            } catch (const CException&) {
            }
        }
    });
    std::thread playback([&] {
        const unsigned fb = play.frameBytes;
        std::vector<unsigned char> buf(play.bufferSize * fb, 0);
        try {
            play.PlayData(buf.data(), static_cast<unsigned>(play.bufferSize * fb));
        } catch (const CException&) {
        }
        while (!quit) {
            try {
                play.PlayData(buf.data(), comm::PLAY_CHUNK_FRAMES * fb);
            } catch (const CException&) {
            }
        }
    });
    // What one wake-up of a sleeping thread costs on this machine: 10 ms
    // sleeps, CPU time of the sleeping thread per pass.
    double wakeCostUs = 0;
    std::thread([&] {
        const int passes = 200;
        timespec a, b, ts{0, 10000000};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        for (int i = 0; i < passes; ++i)
            nanosleep(&ts, nullptr);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        wakeCostUs = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3 / passes;
    }).join();
    bench::ProcSample s0 = bench::SampleProc(getpid());
    bench::SleepFor(seconds);
    bench::ProcSample s1 = bench::SampleProc(getpid());
    quit = true;
    capture.join();
    playback.join();
    const double dt = s1.t - s0.t;
    printf("wake_cost_us %.2f\n", wakeCostUs);
    printf("seconds %.3f\ncpu_ms_per_s %.4f\nsched_ms_per_s %.4f\nctx_per_s %.2f\n", dt,
           (s1.cpuSec() - s0.cpuSec()) / dt * 1e3, (s1.runSec() - s0.runSec()) / dt * 1e3,
           static_cast<double>(s1.vctx() - s0.vctx()) / dt);
    return 0;
}
