// libgsm alone: encodes and decodes a WAV file (or the bench's chirp train)
// block by block and prints the CPU time per second of audio.
//   bench_codec [--wav FILE] [--seconds S]      S seconds of audio (default 60)
// Under callgrind, --toggle-collect=CodeBlocks* counts exactly the coding loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call_analysis.h"
#include "codec_load.h"
#include "option_pairs.h"
#include "wav.h"

int main(int argc, char** argv)
{
    std::string wav;
    double seconds = 60;
    bench::ReadOptionPairs(argc, argv, {{"--wav", [&](const char* v) { wav = v; }},
                                        {"--seconds", [&](const char* v) { seconds = atof(v); }}});
    std::vector<int16_t> audio;
    if (!wav.empty())
        audio = testsupport::ReadWavSamples(wav);
    else {
        std::vector<size_t> starts;
        audio = bench::MakeChirpTrain(8011, 8000, 1000, 8011, starts);
    }
    if (audio.empty()) {
        fprintf(stderr, "bench_codec: no audio\n");
        return 1;
    }
    bench::CodecLoad r = bench::RunCodec(audio, 0, seconds);
    printf("audio_s %.3f\ncpu_s %.6f\ncpu_ms_per_audio_s %.4f\n", r.audioSeconds, r.cpuSeconds,
           r.cpuPerAudioSecond() * 1e3);
    return 0;
}
