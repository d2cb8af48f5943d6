// bench_call's options and the constants of its calls.
#pragma once

#include <cstddef>
#include <string>

namespace callbench {

const unsigned RATE = 8000;
const unsigned BLOCK_FRAMES = 160;
const unsigned DEFAULT_PERIOD = 170;
const unsigned DEFAULT_BUFFER = 680;
const size_t EVENT_OFFSET_A = 1000, EVENT_OFFSET_B = 4001;  // first event in each loop
const size_t SPACING_A = 8011;   // about 1 s, not a multiple of a block or period
const size_t SPACING_B = 8087;
const double MIN_SCORE = 0.5;    // normalised correlation of a found chirp
const double SEARCH_FROM_S = 0.02, SEARCH_TO_S = 0.8;
const double SETTLE_S = 3.0;
const double AUDIO_RMS = 300;    // a block counts as sound above this
const int SKIP_CODE = 77;
const char* const LOST_LINE = "--Connection is probably lost";

struct Options {
    std::string mode, out;
    double seconds = -1;
    double skew = 500;
    int outages = 5;
    bool valgrindA = false;
    bool timeline = false;             // both cards on one timeline (mouth-to-ear from the files)
    std::string profile = "standard";  // both endpoints' latency profile
    std::string card;                  // card options forced on both cards
};

// The mode (argv[1]) and the options after it; unknown options are passed over.
Options parse(int argc, char** argv);

}  // namespace callbench
