#ifndef BENCH_SPEECH_ANALYSIS_H
#define BENCH_SPEECH_ANALYSIS_H

// Speech sent through a call, compared with what came out of the far
// speaker. Both files are on one time axis: sample k of the microphone was
// heard at origin + k / rate and sample k of the recording was played at
// origin + k / rate (the virtual card's timeline), so the offset at which a
// stretch of the microphone turns up in the recording is its mouth-to-ear
// delay.
//
// The lag track: 200 ms windows of the microphone every 100 ms, where it
// carries speech, each found again in the recording by normalised
// cross-correlation 20 ms to 1 s later. From it come the delay's median and
// spread, the time the receiver stretched (the delay grew) or cut (it
// shrank), and the alignment of every 20 ms frame for the two comparisons:
// silence inserted (a frame of the recording that is silent where the
// microphone spoke) and the spectral distance of a call's received speech
// from another call's (the same program on a clean network).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

const unsigned SPEECH_RATE = 8000;
const size_t SPEECH_FRAME = 160;   // 20 ms: one codec block, the unit of the comparisons

struct LagPoint {
    long mic;      // first sample of the microphone window
    long lag;      // samples from the microphone to the recording
    double score;  // normalised correlation
};

struct LagTrackOptions {
    size_t window = 1600;       // 200 ms
    size_t step = 800;          // 100 ms
    long minLag = 160;          // 20 ms
    long maxLag = 8000;         // 1 s
    double speechRms = 500;     // a window counts as speech above this
    double minScore = 0.5;      // a window counts as found above this
    long localSearch = 240;     // first tried around the previous lag: +- 30 ms
    double strongScore = 0.7;   // a match below this must agree with its neighbours
    long strayLag = 240;        // by this much (30 ms): see DropStrays
};

// Windows of mic[from, to) that carry speech; found ones in the track.
struct LagTrack {
    std::vector<LagPoint> points;
    size_t window = 0;          // samples of a window
    size_t speechWindows = 0;   // windows tried
};
LagTrack TrackLag(const std::vector<int16_t>& mic, const std::vector<int16_t>& rec, long from, long to,
                  const LagTrackOptions& o = LagTrackOptions());

// Speech resembles itself: a vowel found again in another vowel of the same
// voice scores up to about 0.7. A match below strongScore is kept only when
// its lag lies within strayLag of the median of its two neighbours on each
// side; a real change of the delay is kept, since the windows after it agree.
// (TrackLag applies it.)
void DropStrays(LagTrack& t, double strongScore, long strayLag);

// The lag at microphone sample m: that of the found window whose centre is
// nearest (-1 when the track is empty).
long LagAt(const LagTrack& t, long m);

// Changes of the delay along the track, each after a median of five to drop
// single mismatches; steps under 1 ms are the estimate's own noise.
struct DelayChanges {
    double stretchedMs = 0;   // sum of the increases
    double cutMs = 0;         // sum of the decreases (positive)
    size_t steps = 0;
};
DelayChanges DelaySteps(const LagTrack& t, long minStep = 8);

// Frames of the recording (20 ms) that are silent (RMS under deadRms) where
// the microphone's frame due then spoke (RMS at least speechRms), over
// mic[from, to): due through the delay of the last window found before it.
struct SilenceFigures {
    size_t speechFrames = 0;
    size_t silentFrames = 0;
    double silentMs() const { return silentFrames * 1000.0 * SPEECH_FRAME / SPEECH_RATE; }
};
SilenceFigures InsertedSilence(const std::vector<int16_t>& mic, const std::vector<int16_t>& rec, const LagTrack& t,
                               long from, long to, double speechRms = 300, double deadRms = 30);

// Log-spectral distance (dB, 100-3800 Hz, Hann window) of two 20 ms frames.
double SpectralDistance(const int16_t* a, const int16_t* b);

// The distance, frame by frame over the microphone's speech frames in
// [from, to), between a recording and a reference recording of the same
// microphone, each aligned through its own track. Frames that either track
// cannot place are left out.
std::vector<double> FrameDistances(const std::vector<int16_t>& mic, const std::vector<int16_t>& rec,
                                   const LagTrack& t, const std::vector<int16_t>& ref, const LagTrack& refTrack,
                                   long from, long to, double speechRms = 300);

double Rms(const int16_t* s, size_t n);

// The STOI-like figure: the idea of the short-time objective intelligibility
// measure at 8000 Hz. 256-sample frames (32 ms, Hann window, hop 128) of the
// microphone over [from, to) and of the recording where the track places
// each; per frame the energy in 15 third-octave bands (centres 150 Hz to
// 3.8 kHz) as an envelope (its square root); frames of the microphone more
// than 40 dB below its loudest are left out; then, for every run of 24
// consecutive frames kept (384 ms) and every band, the correlation of the
// two envelopes, averaged over all runs and bands. 1 is the same speech;
// smeared joins, clicks, gaps and cuts pull it down. (The measure's
// clipping of the received envelope is left out.) -1 when no run fits.
double StoiLike(const std::vector<int16_t>& mic, const std::vector<int16_t>& rec, const LagTrack& t, long from,
                long to);

}  // namespace bench

#endif
