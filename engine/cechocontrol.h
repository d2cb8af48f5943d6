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
// The adaptive filter's span: the acoustic path (with the card's echo path
// of 30 ms) plus the lead and the alignment's tolerance below; three frames.
const unsigned TAIL_SAMPLES = 384;    // 48 ms
// The reference is taken this much later than the aligned position, so that
// an alignment a few frames off still leaves every echo at a causal tap.
const unsigned LEAD_SAMPLES = 40;     // 5 ms
// Played samples kept; far more than a device buffer of either profile.
const unsigned REFERENCE_SAMPLES = 8192;
// The alignment follows a change of the offset once that many blocks in a
// row measured it more than TOLERANCE_SAMPLES away.
const unsigned TOLERANCE_SAMPLES = 16;  // 2 ms
const unsigned REALIGN_BLOCKS = 3;
// What the preprocessor does to the residual echo and to noise, in dB.
const int ECHO_SUPPRESS_DB = -40;
const int ECHO_SUPPRESS_ACTIVE_DB = -15;
const int NOISE_SUPPRESS_DB = -15;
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

private:
    unsigned frameSamples;
    bool suppression;
    struct SpeexEchoState_* echoState = nullptr;
    struct SpeexPreprocessState_* preprocess = nullptr;
    // The frame being filled (microphone and reference), the frame out of
    // the canceller, and the processed samples not yet passed on (oldest
    // first).
    std::unique_ptr<int16_t[]> micFrame, refFrame, outFrame, out;
    unsigned filled = 0;
    unsigned outSize, outCount;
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
    // The line the engine logs at Start.
    static std::string Describe();
    // The line it logs at the end of the call: blocks and alignments.
    std::string Summary() const;

private:
    // Frame numbers shared between the threads count modulo 2^32 (32-bit
    // atomics are lock-free on the 32-bit device too); the offset between
    // the two streams is far smaller, so differences taken modulo 2^32 are
    // exact.
    void reference(int16_t* out, uint32_t firstFrame, unsigned frames) const;

    const unsigned rate;
    CEchoCanceller canceller;
    CEchoAlignment alignment;  // capture thread's
    std::unique_ptr<std::atomic<int16_t>[]> ring;
    std::unique_ptr<int16_t[]> mic;
    std::unique_ptr<int16_t[]> ref;
    // The playback side's last report, published through a sequence count
    // (odd while it is being written).
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> written{0};       // frames written to the ring
    std::atomic<bool> playingKnown{false};  // a report with the device's delay came
    std::atomic<uint32_t> playingFrame{0};  // ring frame leaving the speaker at playedAtUs
    std::atomic<uint32_t> playedAtUs{0};    // CLOCK_MONOTONIC in us, modulo 2^32 (71 minutes)
    uint32_t readFrames = 0;                // capture thread's count
    std::atomic<uint32_t> processed{0};
    std::atomic<uint32_t> realigned{0};
};

#endif
