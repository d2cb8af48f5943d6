#ifndef CECHOCONTROL_H
#define CECHOCONTROL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>

// Echo control of a hands-free endpoint: what the loudspeaker plays reaches
// the microphone again and would be sent back to the peer. The canceller
// (speexdsp's MDF adaptive filter, then its preprocessor with residual echo
// suppression and noise suppression) takes it out of every captured block,
// given as reference what the playback device actually played.
//
// Everything is allocated by the constructor (at Start); nothing allocates
// while a call runs.

// Sizes of the canceller, in samples at comm::SAMPLE_RATE.
namespace echo {
const unsigned BLOCK_SAMPLES = 160;   // one 20 ms block: what the capture thread reads
// The canceller's own frame: 16 ms, so that its transforms (twice the frame)
// are of a power of two, which the library computes far faster than 320.
const unsigned FRAME_SAMPLES = 128;
// Blocks are cut into frames as they come: every block leaves this much
// later than it came, so that each of its samples has been through a whole
// frame by then (the frame less the largest step both sizes share).
const unsigned REFRAME_DELAY_SAMPLES = FRAME_SAMPLES - std::gcd(BLOCK_SAMPLES, FRAME_SAMPLES);  // 96: 12 ms
// The adaptive filter's span: the echo after the bulk delay (found by
// CEchoDelayEstimator) with a room's early reflections, plus the lead below;
// six frames.
const unsigned TAIL_SAMPLES = 768;    // 96 ms
// The reference is taken this much later than the aligned position, so that
// an alignment or a delay estimate a few frames off still leaves every echo
// at a causal tap.
const unsigned LEAD_SAMPLES = 40;     // 5 ms
// The bulk delay of the echo beyond what the devices report (a device's
// FIFOs or DSP, a sound server, the distance to the loudspeaker) is looked
// for up to this much, in steps of DELAY_STEP_SAMPLES.
const unsigned DELAY_MAX_SAMPLES = 4096;  // 512 ms
const unsigned DELAY_STEP_SAMPLES = 16;   // 2 ms
const unsigned DELAY_LAGS = DELAY_MAX_SAMPLES / DELAY_STEP_SAMPLES + 1;
// Of the delay found, this much is left to the filter's taps (an estimate
// up to that much late still leaves the echo where the filter reaches).
const unsigned DELAY_MARGIN_SAMPLES = 64;  // 8 ms
// The reference stays where it is while the delay found is at most this much
// beyond it (and not before it): the filter reaches that far with room for
// the room's reflections after it.
const unsigned DELAY_REACH_SAMPLES = TAIL_SAMPLES - LEAD_SAMPLES - 256;  // 59 ms
// Played samples kept: the largest delay plus far more than a device buffer
// of either profile.
const unsigned REFERENCE_SAMPLES = 16384;
// The alignment follows a change of the offset once that many blocks in a
// row measured it more than TOLERANCE_SAMPLES away.
const unsigned TOLERANCE_SAMPLES = 16;  // 2 ms
const unsigned REALIGN_BLOCKS = 3;
// A reference frame of at most this RMS (-60 dBFS) plays nothing that
// would be heard.
const int32_t QUIET_REFERENCE = 32;
// The preprocessor is told of no echo after a silent reference this long
// (and at least the filter's span): a pause between words keeps the link,
// a far end that has stopped talking drops it.
const unsigned QUIET_UNLINK_SAMPLES = 8000;  // 1 s
// What the preprocessor does to the residual echo and to noise, in dB.
// While the near end talks the residual echo is taken down by little more
// than the filter itself takes out: the suppression's floor is what it costs
// the near talker's speech in double talk (about 2 dB at -15), and -3 keeps
// most of it (the near talker's speech masks the residual echo). Noise is
// taken down further than the library's -15 dB, so that a noisy room's noise
// does not stand where the echo was.
const int ECHO_SUPPRESS_DB = -40;
const int ECHO_SUPPRESS_ACTIVE_DB = -3;
const int NOISE_SUPPRESS_DB = -25;
// A block the canceller leaves within this many units of zero (-66 dBFS)
// is passed on as silence: the codec does not reproduce such a block
// (GSM 06.10 gives back anything below an RMS of about 8 at an RMS of about
// 10, a residual of a unit or two in bursts up to 40), where silence comes
// out as silence.
const int16_t SILENT_PEAK = 16;
// The short filter in front of the canceller (CEchoShortFilter): its span
// around the bulk delay found, and how many of its taps come before that
// delay (an estimate up to that much late still leaves the echo on a tap).
const unsigned SHORT_TAPS = 64;         // 8 ms
const unsigned SHORT_LEAD_SAMPLES = 32; // 4 ms
static_assert(SHORT_TAPS % 4 == 0, "the short filter's loops take four taps at a time");
} // namespace echo

// The canceller itself: one 20 ms block of microphone samples and the
// reference aligned with it in, a block without the echo out. The blocks are
// cut into the canceller's frames: what comes out is the microphone of
// the frame less the step both sizes share earlier (REFRAME_DELAY_SAMPLES
// with the engine's frame), and the preprocessor delays it by one frame
// more. Without suppression, the adaptive filter alone (no preprocessor, no
// frame of its delay): for the benchmarks. Used by one thread (the capture
// thread) only.
class CEchoCanceller {
public:
    explicit CEchoCanceller(unsigned rate, unsigned frameSamples = echo::FRAME_SAMPLES,
                            unsigned tailSamples = echo::TAIL_SAMPLES, bool suppression = true);
    ~CEchoCanceller();
    CEchoCanceller(const CEchoCanceller&) = delete;
    CEchoCanceller& operator=(const CEchoCanceller&) = delete;

    bool IsCreated() const { return echoState && (preprocess || !suppression); }
    unsigned FrameSamples() const { return frameSamples; }
    // block (echo::BLOCK_SAMPLES samples) is replaced by its echo-free form.
    void Process(int16_t* block, const int16_t* reference);
    // The filter forgets what it learnt (the echo moved beyond its reach).
    void Reset();

private:
    unsigned frameSamples;
    unsigned tailSamples;
    bool suppression;
    // Reference samples in a row (whole frames) no louder than
    // QUIET_REFERENCE, and whether the preprocessor is given the filter's
    // residual echo.
    unsigned quietSamples = 0;
    bool echoLinked = true;
    struct SpeexEchoState_* echoState = nullptr;
    struct SpeexPreprocessState_* preprocess = nullptr;
    // The frame being filled (microphone and reference), the frame out of
    // the canceller, and the processed samples not yet passed on (oldest
    // first).
    std::unique_ptr<int16_t[]> micFrame, refFrame, outFrame, out;
    unsigned filled = 0;
    unsigned outSize, outCount;
};

// A short adaptive filter over the few milliseconds around the echo's bulk
// delay, in front of the canceller. The canceller's filter learns each
// frequency on its own, and only while it is played: a far end that moves
// from pitch to pitch (music) comes back at every new pitch until the filter
// has heard it. A filter of a few milliseconds has a smooth frequency
// response, so what it learns of the echo path at the pitches played holds
// between them too. Normalised LMS in the time domain, in two copies: the
// background copy adapts on every sample; the foreground copy, which takes
// the echo out, takes the background's taps only when over a block they left
// clearly less than its own (in double talk the background is pushed about
// by the near talker's voice and never leaves less), and the background
// starts again from the foreground when it has wandered off. Allocated by
// the constructor; pure arithmetic afterwards. Used by the capture thread
// only.
class CEchoShortFilter {
public:
    // taps: rounded up to a multiple of 4.
    explicit CEchoShortFilter(unsigned taps = echo::SHORT_TAPS);
    unsigned Taps() const { return taps; }
    // The span starts delta samples further back (the delay found grew by
    // delta; nearer when negative): the taps move so that each keeps its
    // lag, what falls off either end is forgotten.
    void Shift(int delta);
    // n microphone samples (at most echo::BLOCK_SAMPLES), in place, less the
    // echo estimate. history holds n + Taps() - 1 reference samples:
    // history[i + Taps() - 1 - k] is the one tap k weighs for mic[i] (the
    // newest last).
    void Process(int16_t* mic, const int16_t* history, unsigned n);
    // Blocks in which the foreground took the background's taps (the tests).
    unsigned Takes() const { return takes; }

    // The rules: the background's step, regularised by REGULARISE times the
    // power it left per sample in the block before (noise or the near
    // talker in the microphone slow it down); the foreground takes the
    // background's taps when over a block the background left less than
    // TAKE times the foreground's residual, and the background starts again
    // from the foreground when it left more than RESTART times as much.
    static constexpr float STEP = 0.2f;
    static constexpr float REGULARISE = 8.0f;
    static constexpr float TAKE = 0.5f;
    static constexpr float RESTART = 4.0f;

private:
    unsigned taps;
    // The taps; the reference of a block as floats.
    std::unique_ptr<float[]> foreground, background, reference;
    // What the background left per sample in the block before.
    float errorPower = 0;
    unsigned takes = 0;
};

// The bulk delay of the echo: where, after the devices' own delay figures,
// what was played comes back in the microphone. The envelopes of the
// reference and of the microphone (sums of magnitudes over 2 ms, less their
// short-term mean) are correlated at every lag up to DELAY_MAX_SAMPLES over
// an exponential window of about a second; the lag of the highest
// normalised correlation, once it is clear (above a floor, the far end
// having spoken for a while) and has stayed there for some blocks, becomes
// the delay in use, and a clearly better lag that lasts replaces it (the
// loudspeaker or the room changed). Allocated by the constructor; pure
// arithmetic afterwards. Used by the capture thread only.
class CEchoDelayEstimator {
public:
    CEchoDelayEstimator();
    void Reset();
    // n samples (a whole number of DELAY_STEP_SAMPLES) of the reference
    // lined up with the microphone (no delay) and of the microphone. Returns
    // true when the delay in use changed.
    bool Update(const int16_t* reference, const int16_t* mic, unsigned n);
    bool Known() const { return known; }
    // In samples; 0 while not known.
    unsigned Delay() const { return known ? lag * echo::DELAY_STEP_SAMPLES : 0; }
    // The normalised correlation at the delay in use (for the tests).
    float Correlation() const;

    // The rules of the decision.
    static constexpr float FLOOR = 0.25f;         // no lag below this correlation is taken
    static constexpr float BETTER = 0.1f;         // a new lag must beat the one in use by this much
    static constexpr unsigned FIRST_BLOCKS = 3;   // the first lag: that many blocks in a row
    static constexpr unsigned MOVE_BLOCKS = 8;    // a move: that many blocks in a row
    static constexpr unsigned ACTIVE_STEPS = 150; // 0.3 s of the far end before anything is taken

private:
    void step(float ref, float mic);
    float rho(unsigned l) const;

    // Envelope of the step being summed and the short-term means.
    float refSum = 0, micSum = 0, refMean = 0, micMean = 0, refFloor = 0;
    unsigned inStep = 0;
    // The reference's envelopes and their windowed energies, newest at
    // head, DELAY_LAGS kept; the correlations per lag.
    std::unique_ptr<float[]> refHistory, refEnergy, cross;
    unsigned head = 0;
    float micEnergy = 0;
    unsigned active = 0;
    bool known = false;
    unsigned lag = 0, candidate = 0, candidateBlocks = 0;
};

// The playback side's last report to the capture side, published through a
// sequence count (odd while a report is being written). The reader never
// waits for the writer: it tries READ_TRIES times, and when a write was
// under way every time (the writer preempted in the middle of one, on a
// single core) it gives up and the caller keeps the last report it read.
class CPlaybackReport {
public:
    struct Snapshot {
        bool known = false;        // a report with the device's delay came
        uint32_t playingFrame = 0; // ring frame leaving the speaker at atUs
        uint32_t atUs = 0;         // CLOCK_MONOTONIC in us, modulo 2^32 (71 minutes)
    };
    static const unsigned READ_TRIES = 4;

    // Writer: BeginWrite, Store, EndWrite (Publish does all three).
    void BeginWrite();
    void Store(const Snapshot& s);
    void EndWrite();
    void Publish(const Snapshot& s)
    {
        BeginWrite();
        Store(s);
        EndWrite();
    }
    // Reader: true with a consistent report in s; false with s untouched.
    bool Read(Snapshot& s) const;

private:
    std::atomic<uint32_t> sequence{0};
    std::atomic<bool> known{false};
    std::atomic<uint32_t> playingFrame{0};
    std::atomic<uint32_t> atUs{0};
};

// The offset between the playback stream's frame count and the capture
// stream's, measured once per captured block. A measurement within the
// tolerance of the offset in use changes nothing (the threads' wake-ups make
// it jitter by a few frames); one the measurements keep away from, over
// REALIGN_BLOCKS blocks in a row, becomes the new offset (an underrun or an
// overrun has shifted the streams). Pure arithmetic.
class CEchoAlignment {
public:
    void Reset();
    // Returns true when the offset in use changed (also the first time).
    bool Update(int64_t measured);
    bool Known() const { return known; }
    int64_t Offset() const { return offset; }

private:
    bool known = false;
    int64_t offset = 0;
    unsigned away = 0;
};

// The canceller of one call, between the playback thread (which reports
// every block it wrote to the device, concealment and silence included, with
// the device's delay after the write) and the capture thread (which hands
// every block it read, with the capture device's delay after the read).
// From the two delay figures and the monotonic time of each, the capture
// thread finds which played sample was leaving the loudspeaker while each
// captured sample was taken, and gives the canceller that stretch of what was
// played as its reference.
class CEchoControl {
public:
    explicit CEchoControl(unsigned rate);
    CEchoControl(const CEchoControl&) = delete;
    CEchoControl& operator=(const CEchoControl&) = delete;

    bool IsCreated() const { return canceller.IsCreated() && ring; }

    // Playback thread: frames samples were written; delayFrames is the
    // playback device's delay after the write (negative when unknown), at
    // nowNs (CLOCK_MONOTONIC).
    void Played(const unsigned char* pcm, unsigned frames, long delayFrames, int64_t nowNs);
    // Capture thread: block (bytes of S16_LE, a whole number of
    // echo::BLOCK_SAMPLES) was read; delayFrames is the capture device's delay after the
    // read (negative when unknown), at nowNs. The echo is taken out in place.
    void Captured(unsigned char* block, unsigned bytes, long delayFrames, int64_t nowNs);

    // Figures for the log and the tests.
    uint32_t BlocksProcessed() const { return processed.load(std::memory_order_relaxed); }
    uint32_t Realignments() const { return realigned.load(std::memory_order_relaxed); }
    // The bulk delay found beyond the devices' figures (samples; 0 while
    // none was found) and how often the reference was moved for it.
    uint32_t EchoDelay() const { return echoDelay.load(std::memory_order_relaxed); }
    uint32_t DelayChanges() const { return delayChanges.load(std::memory_order_relaxed); }
    // Capture-side reads of the playback report that found a write under
    // way on every try (the last report was used).
    uint32_t StaleReports() const { return stale.load(std::memory_order_relaxed); }
    // Blocks passed on as silence (echo::SILENT_PEAK).
    uint32_t SilencedBlocks() const { return silenced.load(std::memory_order_relaxed); }
    // The line the engine logs at Start.
    static std::string Describe();
    // The line it logs at the end of the call: blocks, alignments, the delay
    // and the blocks silenced.
    std::string Summary() const;

private:
    // Frame numbers shared between the threads count modulo 2^32 (32-bit
    // atomics are lock-free on the 32-bit device too); the offset between
    // the two streams is far smaller, so differences taken modulo 2^32 are
    // exact.
    void reference(int16_t* out, uint32_t firstFrame, unsigned frames) const;

    const unsigned rate;
    CEchoCanceller canceller;
    CEchoAlignment alignment;       // capture thread's
    CEchoDelayEstimator estimator;  // capture thread's
    CEchoShortFilter shortFilter;   // capture thread's
    unsigned shortDelay = 0;        // capture thread's: tap 0 of the short filter, samples before the aligned reference
    std::unique_ptr<std::atomic<int16_t>[]> ring;
    std::unique_ptr<int16_t[]> mic;
    std::unique_ptr<int16_t[]> ref;
    std::unique_ptr<int16_t[]> lined;  // the reference with no delay, for the estimator
    std::unique_ptr<int16_t[]> history;  // the short filter's reference
    std::atomic<uint32_t> written{0};  // frames written to the ring
    CPlaybackReport report;
    CPlaybackReport::Snapshot lastReport;  // capture thread's
    uint32_t readFrames = 0;               // capture thread's count
    unsigned usedDelay = 0;                // capture thread's: the reference is taken this much earlier
    std::atomic<uint32_t> processed{0};
    std::atomic<uint32_t> realigned{0};
    std::atomic<uint32_t> echoDelay{0};
    std::atomic<uint32_t> delayChanges{0};
    std::atomic<uint32_t> stale{0};
    std::atomic<uint32_t> silenced{0};
};

#endif
