#include "cechocontrol.h"

#include "comm_defaults.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

// ------------------------------------------------------------ canceller

CEchoCanceller::CEchoCanceller(unsigned r, unsigned frame, unsigned tail, bool suppress)
    : frameSamples(frame),
      tailSamples(tail),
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

void CEchoCanceller::Process(int16_t* block, const int16_t* reference)
{
    for (unsigned at = 0; at < echo::BLOCK_SAMPLES;) {
        const unsigned n = std::min(frameSamples - filled, echo::BLOCK_SAMPLES - at);
        std::memcpy(micFrame.get() + filled, block + at, n * sizeof(int16_t));
        std::memcpy(refFrame.get() + filled, reference + at, n * sizeof(int16_t));
        filled += n;
        at += n;
        if (filled < frameSamples)
            break;
        filled = 0;
        // How long the reference has been silent: once it has been for
        // longer than the filter reaches, nothing of the far end can be in
        // the microphone, and the preprocessor is told of no echo (the
        // filter's leakage estimate does not move without a reference, and
        // one learnt during double talk would go on taking the near end's
        // speech for echo).
        int64_t power = 0;
        for (unsigned i = 0; i < frameSamples; ++i)
            power += static_cast<int32_t>(refFrame[i]) * refFrame[i];
        const bool quiet = power <= static_cast<int64_t>(frameSamples) * echo::QUIET_REFERENCE * echo::QUIET_REFERENCE;
        const unsigned unlinkAfter = std::max(tailSamples + 2 * frameSamples, echo::QUIET_UNLINK_SAMPLES);
        quietSamples = quiet ? std::min(quietSamples + frameSamples, unlinkAfter) : 0;
        speex_echo_cancellation(echoState, micFrame.get(), refFrame.get(), outFrame.get());
        if (preprocess) {
            const bool linked = quietSamples < unlinkAfter;
            if (linked != echoLinked) {
                speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, linked ? echoState : nullptr);
                echoLinked = linked;
            }
            speex_preprocess_run(preprocess, outFrame.get());
        }
        const unsigned kept = std::min(frameSamples, outSize - outCount);
        std::memcpy(out.get() + outCount, outFrame.get(), kept * sizeof(int16_t));
        outCount += kept;
    }
    // The delay leaves a whole block waiting every time.
    const unsigned given = std::min(outCount, echo::BLOCK_SAMPLES);
    std::memcpy(block, out.get(), given * sizeof(int16_t));
    std::fill(block + given, block + echo::BLOCK_SAMPLES, int16_t(0));
    outCount -= given;
    std::memmove(out.get(), out.get() + given, outCount * sizeof(int16_t));
}

void CEchoCanceller::Reset()
{
    speex_echo_state_reset(echoState);
}


// ------------------------------------------------------------ short filter

CEchoShortFilter::CEchoShortFilter(unsigned t)
    : taps((t + 3) / 4 * 4),
      foreground(new float[taps]()),
      background(new float[taps]()),
      reference(new float[echo::BLOCK_SAMPLES + taps - 1]())
{
}

void CEchoShortFilter::Shift(int delta)
{
    // The weights are kept in the order of the history (the oldest sample's
    // first): a span starting delta samples further back puts each lag
    // delta places further on.
    for (float* w : {foreground.get(), background.get()}) {
        if (delta > 0) {
            const unsigned d = std::min(static_cast<unsigned>(delta), taps);
            std::memmove(w + d, w, (taps - d) * sizeof(float));
            std::fill(w, w + d, 0.0f);
        } else if (delta < 0) {
            const unsigned d = std::min(static_cast<unsigned>(-delta), taps);
            std::memmove(w, w + d, (taps - d) * sizeof(float));
            std::fill(w + taps - d, w + taps, 0.0f);
        }
    }
}

namespace {
// The short filter's inner loops over its taps (a multiple of 4). Where the
// target has vector instructions for four floats, the compiler's vector
// extension uses them; elsewhere (the device: no SIMD) plain loops with four
// partial sums, which the compiler's lowering of the vector type would
// spill through the stack.
#if defined(__SSE2__) || defined(__ARM_NEON)
typedef float Lanes __attribute__((vector_size(16)));

inline Lanes load(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Dot products of two filters with one stretch of the reference.
void dot2(const float* a, const float* b, const float* x, unsigned taps, float& ya, float& yb)
{
    Lanes sa = {0, 0, 0, 0}, sb = sa;
    for (unsigned j = 0; j < taps; j += 4) {
        const Lanes v = load(x + j);
        sa += load(a + j) * v;
        sb += load(b + j) * v;
    }
    ya = (sa[0] + sa[1]) + (sa[2] + sa[3]);
    yb = (sb[0] + sb[1]) + (sb[2] + sb[3]);
}

// w += g x
void step(float* w, const float* x, float g, unsigned taps)
{
    const Lanes gv = {g, g, g, g};
    for (unsigned j = 0; j < taps; j += 4) {
        const Lanes v = load(w + j) + gv * load(x + j);
        std::memcpy(w + j, &v, sizeof v);
    }
}
#else
void dot2(const float* a, const float* b, const float* x, unsigned taps, float& ya, float& yb)
{
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0, b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    for (unsigned j = 0; j < taps; j += 4) {
        a0 += a[j] * x[j];
        a1 += a[j + 1] * x[j + 1];
        a2 += a[j + 2] * x[j + 2];
        a3 += a[j + 3] * x[j + 3];
        b0 += b[j] * x[j];
        b1 += b[j + 1] * x[j + 1];
        b2 += b[j + 2] * x[j + 2];
        b3 += b[j + 3] * x[j + 3];
    }
    ya = (a0 + a1) + (a2 + a3);
    yb = (b0 + b1) + (b2 + b3);
}

void step(float* w, const float* x, float g, unsigned taps)
{
    for (unsigned j = 0; j < taps; ++j)
        w[j] += g * x[j];
}
#endif
} // namespace

void CEchoShortFilter::Process(int16_t* mic, const int16_t* history, unsigned n)
{
    float* const fg = foreground.get();
    float* const bg = background.get();
    float* const x0 = reference.get();
    n = std::min(n, echo::BLOCK_SAMPLES);
    for (unsigned j = 0; j < n + taps - 1; ++j)
        x0[j] = history[j];
    double energy = 0;
    for (unsigned j = 0; j < taps; ++j)
        energy += static_cast<double>(x0[j]) * x0[j];
    // The reference's own floor (-60 dBFS over the taps) keeps the step
    // finite where nothing is played.
    const double floor = static_cast<double>(taps) * echo::QUIET_REFERENCE * echo::QUIET_REFERENCE;
    double leftFg = 0, leftBg = 0;
    for (unsigned i = 0; i < n; ++i) {
        const float* const x = x0 + i;
        float yf, yb;
        dot2(fg, bg, x, taps, yf, yb);
        const float ef = mic[i] - yf, eb = mic[i] - yb;
        leftFg += static_cast<double>(ef) * ef;
        leftBg += static_cast<double>(eb) * eb;
        // The step shrinks where the microphone holds more than the echo
        // (noise, the near talker): the error's own power regularises it.
        const float g = static_cast<float>(STEP * eb / (energy + floor + REGULARISE * taps * errorPower));
        step(bg, x, g, taps);
        if (i + 1 < n)
            energy += static_cast<double>(x[taps]) * x[taps] - static_cast<double>(x[0]) * x[0];
        mic[i] = static_cast<int16_t>(std::lround(std::clamp(ef, -32768.0f, 32767.0f)));
    }
    errorPower = static_cast<float>(leftBg / n);
    if (leftBg < TAKE * leftFg) {
        std::copy(bg, bg + taps, fg);
        ++takes;
    } else if (leftBg > RESTART * leftFg) {
        std::copy(fg, fg + taps, bg);
    }
}

// ------------------------------------------------------------ bulk delay

namespace {
// The windows of the estimator, in steps of DELAY_STEP_SAMPLES.
const float CORRELATION_KEEP = 1.0f - 1.0f / 400;  // the correlations: 0.8 s
const float MEAN_KEEP = 1.0f - 1.0f / 16;          // the envelopes' mean: 32 ms
// A step of the far end counts as speaking above this mean magnitude.
const float ACTIVE_MAGNITUDE = 64;
} // namespace

CEchoDelayEstimator::CEchoDelayEstimator()
    : refHistory(new float[echo::DELAY_LAGS]()),
      refEnergy(new float[echo::DELAY_LAGS]()),
      cross(new float[echo::DELAY_LAGS]())
{
}

void CEchoDelayEstimator::Reset()
{
    std::fill(refHistory.get(), refHistory.get() + echo::DELAY_LAGS, 0.0f);
    std::fill(refEnergy.get(), refEnergy.get() + echo::DELAY_LAGS, 0.0f);
    std::fill(cross.get(), cross.get() + echo::DELAY_LAGS, 0.0f);
    refSum = micSum = refMean = micMean = refFloor = 0;
    inStep = 0;
    head = 0;
    micEnergy = 0;
    active = 0;
    known = false;
    lag = candidate = candidateBlocks = 0;
}

void CEchoDelayEstimator::step(float refEnvelope, float micEnvelope)
{
    const float x = refEnvelope - refMean, y = micEnvelope - micMean;
    refMean += (refEnvelope - refMean) * (1 - MEAN_KEEP);
    micMean += (micEnvelope - micMean) * (1 - MEAN_KEEP);
    if (refEnvelope > ACTIVE_MAGNITUDE * echo::DELAY_STEP_SAMPLES && active < ACTIVE_STEPS)
        ++active;
    const unsigned lags = echo::DELAY_LAGS;
    const unsigned previous = head;
    head = head + 1 == lags ? 0 : head + 1;
    refHistory[head] = x;
    refEnergy[head] = CORRELATION_KEEP * refEnergy[previous] + x * x;
    micEnergy = CORRELATION_KEEP * micEnergy + y * y;
    // cross[l] += the reference l steps ago times the microphone now; the
    // history runs backwards from head, in two stretches around the end.
    const float* h = refHistory.get();
    float* c = cross.get();
    unsigned l = 0;
    for (unsigned i = head + 1; i-- > 0; ++l)
        c[l] = CORRELATION_KEEP * c[l] + h[i] * y;
    for (unsigned i = lags; i-- > head + 1; ++l)
        c[l] = CORRELATION_KEEP * c[l] + h[i] * y;
}

float CEchoDelayEstimator::rho(unsigned l) const
{
    const unsigned at = head >= l ? head - l : head + echo::DELAY_LAGS - l;
    return cross[l] / std::sqrt(refEnergy[at] * micEnergy + 1.0f);
}

float CEchoDelayEstimator::Correlation() const
{
    return rho(lag);
}

bool CEchoDelayEstimator::Update(const int16_t* reference, const int16_t* mic, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        refSum += static_cast<float>(reference[i] < 0 ? -reference[i] : reference[i]);
        micSum += static_cast<float>(mic[i] < 0 ? -mic[i] : mic[i]);
        if (++inStep == echo::DELAY_STEP_SAMPLES) {
            step(refSum, micSum);
            refSum = micSum = 0;
            inStep = 0;
        }
    }
    if (active < ACTIVE_STEPS)
        return false;
    // The best lag (compared without the square root and the microphone's
    // energy, the same for every lag).
    unsigned best = 0;
    float bestScore = -1e30f;
    for (unsigned l = 0; l < echo::DELAY_LAGS; ++l) {
        const unsigned at = head >= l ? head - l : head + echo::DELAY_LAGS - l;
        const float score = cross[l] * std::fabs(cross[l]) / (refEnergy[at] + 1.0f);
        if (score > bestScore) {
            bestScore = score;
            best = l;
        }
    }
    const float bestRho = rho(best);
    const bool near = best + 1 >= lag && best <= lag + 1;
    bool wanted;
    if (!known)
        wanted = bestRho >= FLOOR;
    else
        wanted = !near && bestRho >= FLOOR && bestRho > rho(lag) + BETTER;
    if (!wanted) {
        candidateBlocks = 0;
        return false;
    }
    if (candidateBlocks > 0 && best + 1 >= candidate && best <= candidate + 1)
        ++candidateBlocks;
    else
        candidateBlocks = 1;
    candidate = best;
    if (candidateBlocks < (known ? MOVE_BLOCKS : FIRST_BLOCKS))
        return false;
    const unsigned before = Delay();
    known = true;
    lag = best;
    candidateBlocks = 0;
    return Delay() != before;
}

// ------------------------------------------------------------ playback report

void CPlaybackReport::BeginWrite()
{
    const uint32_t seq = sequence.load(std::memory_order_relaxed);
    sequence.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void CPlaybackReport::Store(const Snapshot& s)
{
    known.store(s.known, std::memory_order_relaxed);
    playingFrame.store(s.playingFrame, std::memory_order_relaxed);
    atUs.store(s.atUs, std::memory_order_relaxed);
}

void CPlaybackReport::EndWrite()
{
    const uint32_t seq = sequence.load(std::memory_order_relaxed);
    sequence.store(seq + 1, std::memory_order_release);
}

bool CPlaybackReport::Read(Snapshot& s) const
{
    for (unsigned tries = 0; tries < READ_TRIES; ++tries) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        Snapshot r;
        r.known = known.load(std::memory_order_relaxed);
        r.playingFrame = playingFrame.load(std::memory_order_relaxed);
        r.atUs = atUs.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) {
            s = r;
            return true;
        }
    }
    return false;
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
      ref(new int16_t[echo::BLOCK_SAMPLES]()),
      lined(new int16_t[echo::BLOCK_SAMPLES]()),
      history(new int16_t[echo::BLOCK_SAMPLES + echo::SHORT_TAPS - 1]())
{
    for (unsigned i = 0; i < echo::REFERENCE_SAMPLES; ++i)
        ring[i].store(0, std::memory_order_relaxed);
}

std::string CEchoControl::Describe()
{
    return "echo control on: speexdsp echo canceller, " + std::to_string(echo::FRAME_SAMPLES) + "-sample frames, " +
           std::to_string(echo::TAIL_SAMPLES) + "-sample tail behind a " + std::to_string(echo::SHORT_TAPS) +
           "-tap filter at the echo delay, echo delay found up to " +
           std::to_string(echo::DELAY_MAX_SAMPLES * 1000 / comm::SAMPLE_RATE) +
           " ms, residual echo and noise suppression";
}

std::string CEchoControl::Summary() const
{
    return "echo control: " + std::to_string(BlocksProcessed()) + " blocks, aligned " +
           std::to_string(Realignments()) + " times, echo delay " + std::to_string(EchoDelay() * 1000 / rate) +
           " ms (moved " + std::to_string(DelayChanges()) + " times), " + std::to_string(SilencedBlocks()) +
           " passed on as silence";
}

void CEchoControl::Played(const unsigned char* pcm, unsigned frames, long delayFrames, int64_t nowNs)
{
    const uint32_t first = written.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < frames; ++i) {
        int16_t s;
        std::memcpy(&s, pcm + 2 * i, sizeof s);
        ring[(first + i) % echo::REFERENCE_SAMPLES].store(s, std::memory_order_relaxed);
    }
    const uint32_t total = first + frames;
    written.store(total, std::memory_order_release);
    if (delayFrames >= 0) {
        // The first frame still queued in the device is total - delay; it
        // leaves the loudspeaker now.
        CPlaybackReport::Snapshot s;
        s.known = true;
        s.playingFrame = total - static_cast<uint32_t>(delayFrames);
        s.atUs = static_cast<uint32_t>(nowNs / 1000);
        report.Publish(s);
    }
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

    // The playback side's last report, consistent with itself; the one
    // read before if the playback thread is in the middle of a new one.
    if (!report.Read(lastReport))
        stale.fetch_add(1, std::memory_order_relaxed);
    const bool known = lastReport.known;
    const uint32_t playing = lastReport.playingFrame, atUs = lastReport.atUs;
    if (known && delayFrames >= 0) {
        // Now the speaker plays ring frame playing + elapsed, and the
        // microphone takes capture frame readFrames + delay.
        const int32_t elapsedUs = static_cast<int32_t>(static_cast<uint32_t>(nowNs / 1000) - atUs);
        const int64_t elapsed = static_cast<int64_t>(elapsedUs) * static_cast<int64_t>(rate) / 1000000;
        const uint32_t speaker = playing + static_cast<uint32_t>(elapsed);
        const uint32_t microphone = readFrames + static_cast<uint32_t>(delayFrames);
        if (alignment.Update(static_cast<int32_t>(speaker - microphone)))
            realigned.fetch_add(1, std::memory_order_relaxed);
    }

    uint32_t first = readFrames - frames;
    for (unsigned done = 0; done + blockSamples <= frames; done += blockSamples, first += blockSamples) {
        std::memcpy(mic.get(), block + 2 * done, blockSamples * sizeof(int16_t));
        if (alignment.Known()) {
            const uint32_t aligned = first + static_cast<uint32_t>(alignment.Offset());
            reference(lined.get(), aligned, blockSamples);
            estimator.Update(lined.get(), mic.get(), blockSamples);
            const unsigned delay = estimator.Delay();
            echoDelay.store(delay, std::memory_order_relaxed);
            // The reference is moved only when the echo is no longer well
            // within the filter's reach (what the filter learnt is lost with
            // every move); a little of the delay is then left to the filter,
            // so that an estimate a few steps late still leaves the echo at
            // causal taps.
            if (estimator.Known() &&
                (delay + echo::DELAY_STEP_SAMPLES < usedDelay + echo::DELAY_MARGIN_SAMPLES / 2 ||
                 delay > usedDelay + echo::DELAY_REACH_SAMPLES)) {
                const unsigned used = delay > echo::DELAY_MARGIN_SAMPLES ? delay - echo::DELAY_MARGIN_SAMPLES : 0;
                if (used != usedDelay) {
                    usedDelay = used;
                    canceller.Reset();
                    delayChanges.fetch_add(1, std::memory_order_relaxed);
                }
            }
            // The short filter spans the delay found (half of its taps
            // before it); when the delay moves, its taps keep their lags.
            if (estimator.Known()) {
                const unsigned from = delay > echo::SHORT_LEAD_SAMPLES ? delay - echo::SHORT_LEAD_SAMPLES : 0;
                if (from != shortDelay) {
                    shortFilter.Shift(static_cast<int>(from) - static_cast<int>(shortDelay));
                    shortDelay = from;
                }
                const unsigned taps = shortFilter.Taps();
                reference(history.get(), aligned - shortDelay - (taps - 1), blockSamples + taps - 1);
                shortFilter.Process(mic.get(), history.get(), blockSamples);
            }
            reference(ref.get(), aligned - usedDelay + echo::LEAD_SAMPLES, blockSamples);
        } else {
            std::memset(ref.get(), 0, blockSamples * sizeof(int16_t));
        }
        canceller.Process(mic.get(), ref.get());
        // What the codec would not reproduce leaves as silence.
        int16_t* const out = mic.get();
        const auto faint = [](int16_t v) { return v >= -echo::SILENT_PEAK && v <= echo::SILENT_PEAK; };
        const auto zero = [](int16_t v) { return v == 0; };
        if (std::all_of(out, out + blockSamples, faint) && !std::all_of(out, out + blockSamples, zero)) {
            std::fill(out, out + blockSamples, int16_t(0));
            silenced.fetch_add(1, std::memory_order_relaxed);
        }
        std::memcpy(block + 2 * done, mic.get(), blockSamples * sizeof(int16_t));
        processed.fetch_add(1, std::memory_order_relaxed);
    }
}
