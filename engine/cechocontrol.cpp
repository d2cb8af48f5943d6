/*
 * Removes the loudspeaker's sound from captured audio. Played, on the playback thread, stores what
 * was written in a ring and reports which frame is sounding. Captured, on the capture thread,
 * combines that report with its own device's delay into an offset between the two streams,
 * steadies it with CEchoAlignment, fetches the matching stretch of the ring and runs
 * CEchoCanceller over each block. The threads exchange data through atomics alone, so neither
 * waits on a lock.
 */
#include "cechocontrol.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstring>
#include <numeric>

// ------------------------------------------------------------ canceller

CEchoCanceller::CEchoCanceller(unsigned r, unsigned frame, unsigned tail, bool suppress)
    : frameSamples(frame),
      suppression(suppress),
      micFrame(new int16_t[frame]()),
      refFrame(new int16_t[frame]()),
      outFrame(new int16_t[frame]()),
      out(new int16_t[frame + echo::BLOCK_SAMPLES]()),
      outSize(frame + echo::BLOCK_SAMPLES),
      // The delay: silence first.
      outCount(frame - std::gcd(echo::BLOCK_SAMPLES, frame))
{
    echoState = speex_echo_state_init(static_cast<int>(frame), static_cast<int>(tail));
    // An early return here or below leaves a null state behind, which IsCreated() reports.
    if (!echoState)
        return;
    int rate = static_cast<int>(r);
    speex_echo_ctl(echoState, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    if (!suppression)
        return;
    preprocess = speex_preprocess_state_init(static_cast<int>(frame), rate);
    if (!preprocess)
        return;
    int on = 1, off = 0;
    int echoSuppress = echo::ECHO_SUPPRESS_DB, echoSuppressActive = echo::ECHO_SUPPRESS_ACTIVE_DB,
        noiseSuppress = echo::NOISE_SUPPRESS_DB;
    // Links the two states so that the preprocessor can estimate the residual echo from the
    // adaptive filter.
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echoState);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseSuppress);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echoSuppress);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &echoSuppressActive);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

CEchoCanceller::~CEchoCanceller()
{
    // The preprocessor refers to echoState, so it goes first.
    if (preprocess)
        speex_preprocess_state_destroy(preprocess);
    if (echoState)
        speex_echo_state_destroy(echoState);
}

// Needs IsCreated(). With 128-sample frames, out starts with 96 samples; after successive blocks
// it holds 64, 32, 0 and 96 again, so a full 160 can be handed out each time.
void CEchoCanceller::Process(int16_t* block, const int16_t* reference)
{
    for (unsigned at = 0; at < echo::BLOCK_SAMPLES;) {
        const unsigned n = std::min(frameSamples - filled, echo::BLOCK_SAMPLES - at);
        std::memcpy(micFrame.get() + filled, block + at, n * sizeof(int16_t));
        std::memcpy(refFrame.get() + filled, reference + at, n * sizeof(int16_t));
        filled += n;
        at += n;
        // The block is used up here; its rest waits in micFrame and refFrame for the next call.
        if (filled < frameSamples)
            break;
        filled = 0;
        speex_echo_cancellation(echoState, micFrame.get(), refFrame.get(), outFrame.get());
        if (preprocess)
            speex_preprocess_run(preprocess, outFrame.get());
        const unsigned kept = std::min(frameSamples, outSize - outCount);
        std::memcpy(out.get() + outCount, outFrame.get(), kept * sizeof(int16_t));
        outCount += kept;
    }
    // The delay leaves a whole block waiting every time.
    const unsigned given = std::min(outCount, echo::BLOCK_SAMPLES);
    std::memcpy(block, out.get(), given * sizeof(int16_t));
    std::fill(block + given, block + echo::BLOCK_SAMPLES, int16_t(0));
    outCount -= given;
    // Source and destination overlap, hence memmove.
    std::memmove(out.get(), out.get() + given, outCount * sizeof(int16_t));
}

// ------------------------------------------------------------ alignment

void CEchoAlignment::Reset()
{
    known = false;
    offset = 0;
    away = 0;
}

// With the offset at 1000, a measurement of 1016 is within tolerance and clears the count. 1017,
// 1020 and 1018 in a row are all outside it, and the third becomes the offset; they need not agree
// with each other.
bool CEchoAlignment::Update(int64_t measured)
{
    if (!known) {
        known = true;
        offset = measured;
        away = 0;
        return true;
    }
    const int64_t diff = measured > offset ? measured - offset : offset - measured;
    if (diff <= static_cast<int64_t>(echo::TOLERANCE_SAMPLES)) {
        away = 0;
        return false;
    }
    if (++away < echo::REALIGN_BLOCKS)
        return false;
    offset = measured;
    away = 0;
    return true;
}

// ------------------------------------------------------------ the call's echo control

CEchoControl::CEchoControl(unsigned r)
    : rate(r),
      canceller(r),
      ring(new std::atomic<int16_t>[echo::REFERENCE_SAMPLES]),
      mic(new int16_t[echo::BLOCK_SAMPLES]()),
      ref(new int16_t[echo::BLOCK_SAMPLES]())
{
    // Early reference positions can lie before the first played frame; their slots must read as
    // silence.
    for (unsigned i = 0; i < echo::REFERENCE_SAMPLES; ++i)
        ring[i].store(0, std::memory_order_relaxed);
}

std::string CEchoControl::Describe()
{
    return "echo control on: speexdsp echo canceller, " + std::to_string(echo::FRAME_SAMPLES) + "-sample frames, " +
           std::to_string(echo::TAIL_SAMPLES) + "-sample tail, residual echo and noise suppression";
}

std::string CEchoControl::Summary() const
{
    return "echo control: " + std::to_string(BlocksProcessed()) + " blocks, aligned " +
           std::to_string(Realignments()) + " times";
}

// Samples go into the ring before written announces them. The report is bracketed by an odd and an
// even sequence, so a reader can tell when it caught a half-written one.
void CEchoControl::Played(const unsigned char* pcm, unsigned frames, long delayFrames, int64_t nowNs)
{
    const uint32_t first = written.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < frames; ++i) {
        int16_t s;
        std::memcpy(&s, pcm + 2 * i, sizeof s);
        // The ring size divides 2^32, so slots stay consecutive when the frame count wraps.
        ring[(first + i) % echo::REFERENCE_SAMPLES].store(s, std::memory_order_relaxed);
    }
    const uint32_t total = first + frames;
    const uint32_t seq = sequence.load(std::memory_order_relaxed);
    sequence.store(seq + 1, std::memory_order_relaxed);
    // Keeps the odd sequence ahead of the stores below, and the samples above visible to whoever
    // reads the new written.
    std::atomic_thread_fence(std::memory_order_release);
    written.store(total, std::memory_order_relaxed);
    // Without a delay the previous frame and time stay as they are, still a matching pair. With
    // total 1700 and delay 680, frame 1020 is sounding.
    if (delayFrames >= 0) {
        // The first frame still queued in the device is total - delay; it
        // leaves the loudspeaker now.
        playingFrame.store(total - static_cast<uint32_t>(delayFrames), std::memory_order_relaxed);
        playedAtUs.store(static_cast<uint32_t>(nowNs / 1000), std::memory_order_relaxed);
        playingKnown.store(true, std::memory_order_relaxed);
    }
    sequence.store(seq + 2, std::memory_order_release);
}

void CEchoControl::reference(int16_t* out, uint32_t firstFrame, unsigned frames) const
{
    const uint32_t end = written.load(std::memory_order_acquire);
    // Only frames written, and none the playback thread may be overwriting.
    const uint32_t kept = echo::REFERENCE_SAMPLES - 2048;
    for (unsigned i = 0; i < frames; ++i) {
        const uint32_t f = firstFrame + i;
        // Unsigned on purpose: with end at 5000, frame 4999 has age 1, frame 5000 age 0, and frame
        // 5001 wraps to a huge age, so frames not yet written come out as silence.
        const uint32_t age = end - f;  // 1 for the newest frame
        out[i] = age >= 1 && age <= kept ? ring[f % echo::REFERENCE_SAMPLES].load(std::memory_order_relaxed) : 0;
    }
}

void CEchoControl::Captured(unsigned char* block, unsigned bytes, long delayFrames, int64_t nowNs)
{
    const unsigned blockSamples = echo::BLOCK_SAMPLES;
    const unsigned frames = bytes / 2;
    readFrames += frames;

    // The playback side's last report, consistent with itself.
    bool known = false;
    uint32_t playing = 0, atUs = 0;
    for (;;) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        known = playingKnown.load(std::memory_order_relaxed);
        playing = playingFrame.load(std::memory_order_relaxed);
        atUs = playedAtUs.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before)
            break;
    }
    if (known && delayFrames >= 0) {
        // Now the speaker plays ring frame playing + elapsed, and the
        // microphone takes capture frame readFrames + delay.
        const int32_t elapsedUs = static_cast<int32_t>(static_cast<uint32_t>(nowNs / 1000) - atUs);
        const int64_t elapsed = static_cast<int64_t>(elapsedUs) * static_cast<int64_t>(rate) / 1000000;
        const uint32_t speaker = playing + static_cast<uint32_t>(elapsed);
        const uint32_t microphone = readFrames + static_cast<uint32_t>(delayFrames);
        // For example, playing 1020 plus 5 ms (40 frames at 8000 Hz) gives speaker 1060;
        // readFrames 320 plus delay 10 gives microphone 330; the offset is 730.
        if (alignment.Update(static_cast<int32_t>(speaker - microphone)))
            realigned.fetch_add(1, std::memory_order_relaxed);
    }

    // readFrames already counts this read, so its first frame lies frames back.
    uint32_t first = readFrames - frames;
    for (unsigned done = 0; done + blockSamples <= frames; done += blockSamples, first += blockSamples) {
        std::memcpy(mic.get(), block + 2 * done, blockSamples * sizeof(int16_t));
        // Continuing the example, capture frame 160 takes its reference from ring frame 160 + 730
        // + 40 = 930.
        if (alignment.Known())
            reference(ref.get(), first + static_cast<uint32_t>(alignment.Offset()) + echo::LEAD_SAMPLES, blockSamples);
        else
            std::memset(ref.get(), 0, blockSamples * sizeof(int16_t));
        // Runs even with a silent reference, so the canceller's delay is the same from the first
        // block on.
        canceller.Process(mic.get(), ref.get());
        std::memcpy(block + 2 * done, mic.get(), blockSamples * sizeof(int16_t));
        processed.fetch_add(1, std::memory_order_relaxed);
    }
}
