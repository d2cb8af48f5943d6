#ifndef BENCH_SPEECH_SOURCE_H
#define BENCH_SPEECH_SOURCE_H

// Spoken English for the benchmarks' microphones, made here (espeak-ng and
// sox): no recording is fetched.

#include <string>

namespace bench {

// What the microphones say, over and over.
extern const char* const SPEECH_TEXT;

// Writes DIR/mic-NAME.wav, at least `seconds` long: SPEECH_TEXT spoken by
// espeak-ng in this voice, brought to 8000 Hz mono by sox and repeated.
// false when either tool is missing or fails.
bool MakeSpeech(const std::string& dir, const std::string& name, const std::string& voice, double seconds);

}  // namespace bench

#endif
