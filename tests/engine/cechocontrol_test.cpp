// The echo control driven in virtual time: a playback device and a capture
// device simulated frame by frame on one clock, the playback thread's writes
// and the capture thread's reads at the times a blocking device would let
// them through (late by a random wake-up latency), and a loudspeaker whose
// sound reaches the microphone 30 ms later at half its level.
#include <chrono>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "cechocontrol.h"

namespace {

const unsigned RATE = 8000;
const int64_t NS_PER_FRAME = 1000000000 / RATE;
const unsigned BLOCK = 160;
const unsigned CHUNK = 170;
const unsigned PLAY_BUFFER = 680;
const long ECHO_DELAY = 240;  // 30 ms
const double ECHO_GAIN = 0.5;

// The loudspeaker's way to the microphone: the echo heard this many frames
// after it played, at this gain; from changeAtFrame on (of the capture
// clock), the second pair.
struct EchoPath {
    long delay = ECHO_DELAY;
    double gain = ECHO_GAIN;
    long changeAtFrame = -1;
    long delayAfter = 0;
    double gainAfter = 0;
    // A room's noise in the microphone (RMS; mostly low frequencies).
    double noiseRms = 0;
    // The far end plays voicedSound in place of farSound.
    bool voiced = false;
};

// ------------------------------------------------------------ alignment

TEST(EchoAlignment, FollowsOnlyAChangeThatLasts)
{
    struct Step {
        int64_t measured;
        bool changed;
        int64_t offset;
    };
    const unsigned tol = echo::TOLERANCE_SAMPLES;
    const std::vector<Step> steps = {
        {1000, true, 1000},             // the first measurement is taken
        {1000 + tol, false, 1000},      // jitter within the tolerance
        {1000 - tol, false, 1000},
        {1000 + tol + 1, false, 1000},  // away once, twice: not yet
        {1300, false, 1000},
        {1000, false, 1000},            // back: the count starts again
        {1400, false, 1000},
        {1400, false, 1000},
        {1405, true, 1405},             // the third block in a row away: followed
        {1400, false, 1405},
    };
    static_assert(echo::REALIGN_BLOCKS == 3, "the table counts three blocks");
    CEchoAlignment a;
    EXPECT_FALSE(a.Known());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(steps[i].changed, a.Update(steps[i].measured));
        EXPECT_TRUE(a.Known());
        EXPECT_EQ(steps[i].offset, a.Offset());
    }
    a.Reset();
    EXPECT_FALSE(a.Known());
    EXPECT_TRUE(a.Update(-5));
    EXPECT_EQ(-5, a.Offset());
}

// ------------------------------------------------------------ playback report

TEST(PlaybackReport, AReaderNeverWaitsForAWriterInTheMiddleOfAReport)
{
    // The writer preempted between the two halves of a report (as on a
    // single core): the reader gives up after its tries and keeps what it
    // had; once the report is complete it reads the new one.
    CPlaybackReport report;
    CPlaybackReport::Snapshot s;
    EXPECT_TRUE(report.Read(s));
    EXPECT_FALSE(s.known);
    report.Publish({true, 100, 7});
    report.BeginWrite();
    report.Store({true, 200, 9});
    CPlaybackReport::Snapshot kept{true, 100, 7};
    EXPECT_FALSE(report.Read(kept));
    EXPECT_EQ(100u, kept.playingFrame) << "a failed read leaves the last report";
    EXPECT_EQ(7u, kept.atUs);
    report.EndWrite();
    ASSERT_TRUE(report.Read(kept));
    EXPECT_EQ(200u, kept.playingFrame);
    EXPECT_EQ(9u, kept.atUs);
}

TEST(PlaybackReport, AReadFromAnotherThreadIsNeverTorn)
{
    // Reports whose two figures belong together (atUs = 3 x frame): a read
    // either gives a pair of one report or nothing.
    CPlaybackReport report;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i)
            report.Publish({true, i, 3 * i});
    });
    unsigned good = 0;
    uint32_t last = 0;
    // At least 200000 reads, and on until some were good: on a loaded host
    // the writer may be preempted in the middle of a report for longer than
    // the reads take, and every read meanwhile rightly fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (unsigned i = 0; i < 200000 || (good < 100 && std::chrono::steady_clock::now() < deadline); ++i) {
        CPlaybackReport::Snapshot s;
        if (!report.Read(s))
            continue;
        ++good;
        ASSERT_EQ(3 * s.playingFrame, s.atUs) << "torn at read " << i;
        ASSERT_GE(s.playingFrame, last) << "went back";
        last = s.playingFrame;
    }
    stop = true;
    writer.join();
    EXPECT_GE(good, 100u);
}

// ------------------------------------------------------------ the call's echo control

uint32_t nextRandom(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Speech-like far-end sound: noise bursts of changing level and length with
// pauses between them, so that the noise suppressor does not take it for
// noise.
std::vector<int16_t> farSound(size_t n, uint32_t seed = 2463534242u)
{
    std::vector<int16_t> s(n, 0);
    uint32_t x = seed;
    size_t at = 0;
    while (at < n) {
        const size_t burst = 800 + nextRandom(x) % 2400, pause = 400 + nextRandom(x) % 1600;
        const double level = 2000 + nextRandom(x) % 6000;
        double lp = 0;
        for (size_t i = 0; i < burst && at + i < n; ++i) {
            const double white = static_cast<double>(nextRandom(x) % 20001) / 10000.0 - 1.0;
            lp = 0.6 * lp + 0.4 * white;  // a little colour
            s[at + i] = static_cast<int16_t>(level * lp * std::sin(3.14159 * i / burst));
        }
        at += burst + pause;
    }
    return s;
}

// Voiced speech-like far-end sound: syllables of a gliding pitch (100 to
// 250 Hz) with all its harmonics, falling with frequency, and pauses between
// them: slowly changing, mostly low-frequency sound, as a voice is.
std::vector<int16_t> voicedSound(size_t n, uint32_t seed = 2463534242u)
{
    std::vector<int16_t> s(n, 0);
    uint32_t x = seed;
    size_t at = 0;
    while (at < n) {
        const size_t syllable = 1200 + nextRandom(x) % 2000, pause = 400 + nextRandom(x) % 1600;
        const double level = 1500 + nextRandom(x) % 3000, f0 = 100 + nextRandom(x) % 100,
                     glide = (double(nextRandom(x) % 100) - 50) / syllable;
        double phase = 0;
        for (size_t i = 0; i < syllable && at + i < n; ++i) {
            phase += 2 * M_PI * (f0 + glide * double(i)) / RATE;
            double v = 0;
            for (int h = 1; h * (f0 + 50) < 3600; ++h)
                v += std::sin(h * phase) / h;
            s[at + i] = static_cast<int16_t>(level * v * std::sin(M_PI * double(i) / syllable));
        }
        at += syllable + pause;
    }
    return s;
}

struct SimulatedCall {
    std::vector<int16_t> echoIn;  // the echo the microphone heard, per capture frame
    std::vector<int16_t> noise;   // and the room's noise
    std::vector<int16_t> out;     // what the echo control passed on
    uint64_t realignments = 0;
    uint32_t echoDelay = 0;    // found beyond the devices' figures, frames
    uint32_t delayChanges = 0;
    uint32_t silencedBlocks = 0;
};

// Plays `seconds` of farSound and captures its echo. playDelayError is added
// to every playback delay figure (a device that misreports); from
// skipAtFrame on, the capture stream has lost skipFrames (an overrun).
SimulatedCall simulate(double seconds, long playDelayError = 0, long skipAtFrame = -1, long skipFrames = 0,
                       int64_t clockStartNs = 0, const EchoPath& path = EchoPath())
{
    const size_t frames = static_cast<size_t>(seconds * RATE);
    const std::vector<int16_t> far =
        path.voiced ? voicedSound(frames + PLAY_BUFFER + CHUNK) : farSound(frames + PLAY_BUFFER + CHUNK);
    CEchoControl ec(RATE);
    EXPECT_TRUE(ec.IsCreated());
    SimulatedCall r;
    uint32_t jitter = 12345, noiseSeed = 987654321u;
    double noiseLow = 0;
    // Playback: a buffer of silence primes the device at time 0; frame k of
    // what was written plays at time k (in frames). A chunk goes in when the
    // device has room for it, a wake-up latency later.
    std::vector<unsigned char> silence(PLAY_BUFFER * 2, 0);
    ec.Played(silence.data(), PLAY_BUFFER, PLAY_BUFFER, clockStartNs);
    int64_t written = PLAY_BUFFER;
    auto played = [&](int64_t t) -> int16_t {
        // The sound leaving the loudspeaker at time t.
        return t >= static_cast<int64_t>(PLAY_BUFFER) && t < written ? far[t - PLAY_BUFFER] : 0;
    };
    int64_t nextWrite = written - (PLAY_BUFFER - CHUNK) + nextRandom(jitter) % 40;
    // Capture: frame c of the stream is taken at time captureStart + c (+ the
    // frames an overrun lost); a block is read once it is there, a wake-up
    // latency later.
    const int64_t captureStart = 37;
    int64_t read = 0;
    auto takenAt = [&](int64_t c) { return captureStart + c + (skipAtFrame >= 0 && c >= skipAtFrame ? skipFrames : 0); };
    int64_t nextRead = takenAt(BLOCK) + nextRandom(jitter) % 40;
    std::vector<unsigned char> chunk(CHUNK * 2), block(BLOCK * 2);
    while (read < static_cast<int64_t>(frames)) {
        if (nextWrite <= nextRead) {
            const int64_t t = nextWrite;
            for (unsigned i = 0; i < CHUNK; ++i)
                std::memcpy(&chunk[2 * i], &far[written - PLAY_BUFFER + i], 2);
            written += CHUNK;
            ec.Played(chunk.data(), CHUNK, static_cast<long>(written - t + playDelayError),
                      clockStartNs + t * NS_PER_FRAME);
            nextWrite = written - (PLAY_BUFFER - CHUNK) + nextRandom(jitter) % 40;
        } else {
            const int64_t t = nextRead;
            for (unsigned i = 0; i < BLOCK; ++i) {
                const int64_t heardAt = takenAt(read + i);
                const bool changed = path.changeAtFrame >= 0 && read + i >= path.changeAtFrame;
                const long delay = changed ? path.delayAfter : path.delay;
                const double gain = changed ? path.gainAfter : path.gain;
                const int16_t e = static_cast<int16_t>(std::lround(gain * played(heardAt - delay)));
                r.echoIn.push_back(e);
                const double white = static_cast<double>(nextRandom(noiseSeed) % 20001) / 10000.0 - 1.0;
                noiseLow = 0.95 * noiseLow + 0.05 * white;
                const int16_t v = static_cast<int16_t>(std::lround(path.noiseRms / 0.1 * (noiseLow + 0.02 * white)));
                r.noise.push_back(v);
                const int16_t m = static_cast<int16_t>(std::clamp(long(e) + v, -32768L, 32767L));
                std::memcpy(&block[2 * i], &m, 2);
            }
            read += BLOCK;
            // Captured and not read: the frames taken since the block's last one.
            const long delay = static_cast<long>(t - takenAt(read - 1) - 1);
            ec.Captured(block.data(), BLOCK * 2, delay, clockStartNs + t * NS_PER_FRAME);
            for (unsigned i = 0; i < BLOCK; ++i) {
                int16_t o;
                std::memcpy(&o, &block[2 * i], 2);
                r.out.push_back(o);
            }
            nextRead = takenAt(read + BLOCK) + nextRandom(jitter) % 40;
        }
    }
    EXPECT_EQ(static_cast<uint32_t>(read / BLOCK), ec.BlocksProcessed());
    EXPECT_EQ(0u, ec.StaleReports()) << "one thread: the report is never being written while it is read";
    r.realignments = ec.Realignments();
    r.echoDelay = ec.EchoDelay();
    r.delayChanges = ec.DelayChanges();
    r.silencedBlocks = ec.SilencedBlocks();
    return r;
}

// Echo reduction (dB) over capture frames [from, to): the echo heard
// against what was passed on.
double reduction(const SimulatedCall& r, double fromS, double toS)
{
    double e = 0, o = 0;
    for (size_t i = static_cast<size_t>(fromS * RATE); i < static_cast<size_t>(toS * RATE) && i < r.out.size(); ++i) {
        e += static_cast<double>(r.echoIn[i]) * r.echoIn[i];
        o += static_cast<double>(r.out[i]) * r.out[i];
    }
    return 10 * std::log10((e + 1) / (o + 1));
}

TEST(EchoControl, TakesOutAnEchoAlignedByTheDelayFigures)
{
    const SimulatedCall r = simulate(6);
    const double early = reduction(r, 0, 0.5), settled = reduction(r, 2, 6);
    std::printf("echo reduction: %.1f dB in the first 0.5 s, %.1f dB from 2 s on, %llu alignments\n", early,
                settled, static_cast<unsigned long long>(r.realignments));
    EXPECT_GT(settled, 30);
    EXPECT_GT(settled, early);
    // The wake-up latencies stay inside the tolerance: aligned once.
    EXPECT_EQ(1u, r.realignments);
}

TEST(EchoControl, StaysAlignedWhereTheMicrosecondClockWraps)
{
    // The times kept between the threads count microseconds modulo 2^32:
    // a call running across a wrap (at 3 s here) keeps its alignment.
    const int64_t wrapNs = (int64_t(1) << 32) * 1000;
    const SimulatedCall r = simulate(6, 0, -1, 0, wrapNs - 3000000000LL);
    EXPECT_EQ(1u, r.realignments);
    EXPECT_GT(reduction(r, 2, 6), 30);
}

TEST(EchoControl, AReferenceLaterThanTheEchoTakesOutLittle)
{
    // A playback delay reported 100 ms too long puts the reference after
    // the echo: no delay found (the echo would have to come before it was
    // played) and no tap of the filter reaches it.
    const SimulatedCall aligned = simulate(6), off = simulate(6, 800);
    const double good = reduction(aligned, 2, 6), bad = reduction(off, 2, 6);
    std::printf("echo reduction from 2 s on: %.1f dB aligned, %.1f dB with the reference 100 ms off\n", good, bad);
    EXPECT_LT(bad, good - 15);
}

// Echo delays beyond what the devices report: the delay is found and the
// echo taken out within 2 s of the far end starting.
struct DelayCase {
    const char* name;
    long delay;  // frames
};

class EchoDelays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(EchoDelays, FoundAndTakenOutWithinTwoSeconds)
{
    EchoPath path;
    path.delay = GetParam().delay;
    const SimulatedCall r = simulate(5, 0, -1, 0, 0, path);
    const double second = reduction(r, 1, 2), settled = reduction(r, 2, 5);
    std::printf("echo delay %ld: found %u (moved %u times), %.1f dB in the second second, %.1f dB from 2 s on\n",
                path.delay, r.echoDelay, r.delayChanges, second, settled);
    EXPECT_GT(settled, 25);
    // What the filter reaches: the delay found, less the margin left to it,
    // plus the filter's span; and never more than the delay (it would be
    // after the echo).
    const long used = r.echoDelay > echo::DELAY_MARGIN_SAMPLES ? long(r.echoDelay) - long(echo::DELAY_MARGIN_SAMPLES) : 0;
    EXPECT_LE(used, path.delay + long(echo::LEAD_SAMPLES));
    EXPECT_GT(used + long(echo::TAIL_SAMPLES) - long(echo::LEAD_SAMPLES), path.delay);
    EXPECT_LE(r.delayChanges, 2u);
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoDelays,
                         ::testing::Values(DelayCase{"ms5", 40}, DelayCase{"ms30", 240}, DelayCase{"ms45", 360},
                                           DelayCase{"ms120", 960}, DelayCase{"ms250", 2000},
                                           DelayCase{"ms500", 4000}),
                         [](const ::testing::TestParamInfo<DelayCase>& i) { return std::string(i.param.name); });

TEST(EchoControl, FollowsTheEchoPathWhenItChanges)
{
    // A talker who moves: at 4 s the echo comes 30 -> 150 ms late at a
    // different level; back above 25 dB within 2 s of the change.
    EchoPath path;
    path.changeAtFrame = 4 * RATE;
    path.delayAfter = 1200;
    path.gainAfter = 0.3;
    const SimulatedCall r = simulate(9, 0, -1, 0, 0, path);
    const double before = reduction(r, 2, 4), after = reduction(r, 6, 9);
    std::printf("echo reduction: %.1f dB before the change, %.1f dB from 2 s after it; delay %u, moved %u times\n",
                before, after, r.echoDelay, r.delayChanges);
    EXPECT_GT(before, 25);
    EXPECT_GT(after, 25);
    EXPECT_GE(r.delayChanges, 1u);
    EXPECT_NEAR(double(r.echoDelay), 1200.0, 64.0);
}

TEST(EchoControl, TakesOutTheEchoInARoomsNoise)
{
    // Noise at -30 dBFS in the microphone all along: the echo and the noise
    // in, against all that is passed on from 2 s on (the noise left counts
    // as echo). The short filter in front of the canceller learns from a
    // microphone that is mostly noise in the far end's quiet stretches: its
    // steps shrink with what it leaves, and it is judged by the taps it had
    // as each block began (against a coloured noise, the taps that follow
    // every sample predict the noise's next sample and seem to leave less).
    EchoPath path;
    path.noiseRms = 1036;
    path.voiced = true;
    const SimulatedCall r = simulate(6, 0, -1, 0, 0, path);
    double in = 0, out = 0, noise = 0;
    for (size_t i = 2 * RATE; i < r.out.size(); ++i) {
        in += double(r.echoIn[i]) * r.echoIn[i];
        noise += double(r.noise[i]) * r.noise[i];
        out += double(r.out[i]) * r.out[i];
    }
    const double byEnergy = 10 * std::log10(in / (out + 1)), echoOverNoise = 10 * std::log10(in / noise);
    std::printf("echo %.1f dB over the noise; %.1f dB less from 2 s on, by energy\n", echoOverNoise, byEnergy);
    EXPECT_GT(byEnergy, 25);
}

TEST(EchoControl, FollowsTheStreamsAfterAnOverrun)
{
    // At 3 s the capture stream loses 50 ms: the captured frames' numbers
    // no longer meet the played ones where they did.
    const SimulatedCall r = simulate(8, 0, 3 * RATE, 400);
    const double before = reduction(r, 2, 3), after = reduction(r, 5, 8);
    std::printf("echo reduction: %.1f dB before the overrun, %.1f dB from 2 s after it, %llu alignments\n", before,
                after, static_cast<unsigned long long>(r.realignments));
    EXPECT_EQ(2u, r.realignments);
    EXPECT_GT(after, 25);
}

// ------------------------------------------------------------ the short filter

// Harmonic notes (a fundamental and three overtones, struck and decaying),
// one after the other, noteSamples each.
std::vector<int16_t> notes(const std::vector<double>& pitches, size_t noteSamples, double level)
{
    std::vector<int16_t> s;
    for (double f0 : pitches)
        for (size_t i = 0; i < noteSamples; ++i) {
            const double t = double(i) / RATE, envelope = std::exp(-3 * t) * std::min(1.0, t * 200);
            double v = 0;
            for (int h = 1; h <= 4; ++h)
                v += std::sin(2 * M_PI * h * f0 * t) / h;
            s.push_back(static_cast<int16_t>(level * envelope * v));
        }
    return s;
}

// The echo tap the engine puts the delay found at.
const size_t SHORT_ECHO_LAG = echo::SHORT_LEAD_SAMPLES;

// Runs the short filter over mic (whole blocks) with ref as the far end,
// tap 0 at no delay: what it leaves.
std::vector<int16_t> runShortFilter(CEchoShortFilter& f, const std::vector<int16_t>& ref, std::vector<int16_t> mic)
{
    const unsigned taps = f.Taps();
    std::vector<int16_t> history(BLOCK + taps - 1);
    for (size_t b = 0; b + BLOCK <= mic.size(); b += BLOCK) {
        for (size_t j = 0; j < history.size(); ++j) {
            const long at = long(b + j) - long(taps - 1);
            history[j] = at >= 0 && size_t(at) < ref.size() ? ref[size_t(at)] : 0;
        }
        f.Process(&mic[b], history.data(), BLOCK);
    }
    return mic;
}

std::vector<int16_t> echoOf(const std::vector<int16_t>& ref)
{
    std::vector<int16_t> e(ref.size(), 0);
    for (size_t i = SHORT_ECHO_LAG; i < ref.size(); ++i)
        e[i] = static_cast<int16_t>(std::lround(ECHO_GAIN * ref[i - SHORT_ECHO_LAG]));
    return e;
}

// dB of a against b over [from, to).
double levelDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from, size_t to)
{
    double ea = 0, eb = 0;
    for (size_t i = from; i < to; ++i) {
        ea += double(a[i]) * a[i];
        eb += double(b[i]) * b[i];
    }
    return 10 * std::log10((ea + 1) / (eb + 1));
}

TEST(EchoShortFilter, TakesOutTheEchoOfPitchesItHasNotHeard)
{
    // A far end that moves from note to note: after a few notes the echo of
    // a pitch never played before is taken down from its first block on (a
    // filter that learns each frequency apart, as the canceller's does,
    // leaves it whole until it has heard it; 2 s of eight notes leave the
    // short filter's response at the pitches between them 16 to 17 dB off
    // the echo path's over a note).
    const size_t note = RATE / 4;
    const std::vector<double> heard = {220, 262, 330, 392, 440, 523, 247, 349};
    struct Case {
        double pitch;
    };
    for (const Case c : {Case{294}, Case{370}, Case{466}, Case{208}}) {
        std::vector<double> pitches = heard;
        pitches.push_back(c.pitch);
        const std::vector<int16_t> ref = notes(pitches, note, 8000), echoed = echoOf(ref);
        CEchoShortFilter f;
        const std::vector<int16_t> left = runShortFilter(f, ref, echoed);
        const size_t from = heard.size() * note;
        const double firstBlock = levelDb(echoed, left, from, from + BLOCK),
                     whole = levelDb(echoed, left, from, from + note);
        std::printf("new pitch %.0f Hz: %.1f dB in its first block, %.1f dB over the note; %u takes\n", c.pitch,
                    firstBlock, whole, f.Takes());
        EXPECT_GT(firstBlock, 12) << c.pitch;
        EXPECT_GT(whole, 12) << c.pitch;
    }
}

TEST(EchoShortFilter, KeepsWhatItLearntThroughDoubleTalk)
{
    // Learnt on the far end alone (2 s), then the near talker as loud as
    // the echo (2 s): the foreground keeps the echo path (what is left of
    // the echo is the output less the near talker's sound).
    const size_t learn = 2 * RATE, talk = 2 * RATE, total = learn + talk;
    const std::vector<int16_t> ref = farSound(total, 1181783497u), echoed = echoOf(ref),
                               nearSound = farSound(total, 88172645u);
    std::vector<int16_t> mic = echoed;
    for (size_t i = learn; i < total; ++i)
        mic[i] = static_cast<int16_t>(mic[i] + nearSound[i] / 2);
    CEchoShortFilter f;
    const std::vector<int16_t> left = runShortFilter(f, ref, mic);
    std::vector<int16_t> leftEcho(total, 0);
    for (size_t i = learn; i < total; ++i)
        leftEcho[i] = static_cast<int16_t>(left[i] - nearSound[i] / 2);
    const double learnt = levelDb(echoed, left, learn - RATE / 2, learn),
                 inDoubleTalk = levelDb(echoed, leftEcho, learn, total);
    std::printf("echo taken out: %.1f dB learnt, %.1f dB in double talk; %u takes\n", learnt, inDoubleTalk,
                f.Takes());
    EXPECT_GT(learnt, 30);
    EXPECT_GT(inDoubleTalk, 20);
}

TEST(EchoShortFilter, KeepsWhatItLearntWhenItsSpanMoves)
{
    // Learnt for 2 s with its span from no delay; then the span is taken
    // d samples later (the delay found moved by d; the echo did not): the
    // taps moved with it take the echo out from the first block on, as far
    // as the echo's lag is still within the span.
    struct Case {
        int delta;
        bool kept;
    };
    for (const Case c : {Case{8, true}, Case{-16, true}, Case{24, true}, Case{int(SHORT_ECHO_LAG) + 1, false}}) {
        const std::vector<int16_t> ref = farSound(4 * RATE, 1181783497u), echoed = echoOf(ref);
        // The move: at the first block from 2 s on that is all sound.
        size_t learn = 2 * RATE;
        while (std::any_of(echoed.begin() + long(learn), echoed.begin() + long(learn + BLOCK),
                           [](int16_t v) { return std::abs(v) < 2; }))
            learn += BLOCK;
        ASSERT_LT(learn + BLOCK, echoed.size());
        CEchoShortFilter f;
        runShortFilter(f, std::vector<int16_t>(ref.begin(), ref.begin() + long(learn)),
                       std::vector<int16_t>(echoed.begin(), echoed.begin() + long(learn)));
        f.Shift(c.delta);
        // The span from delta samples before: tap k now weighs the
        // reference delta + k samples back.
        std::vector<int16_t> later(ref.size(), 0);
        for (size_t i = 0; i < ref.size(); ++i) {
            const long at = long(i) - c.delta;
            later[i] = at >= 0 && size_t(at) < ref.size() ? ref[size_t(at)] : 0;
        }
        const std::vector<int16_t> mic(echoed.begin() + long(learn), echoed.begin() + long(learn + BLOCK));
        // The first block after the move.
        const unsigned taps = f.Taps();
        std::vector<int16_t> history(BLOCK + taps - 1);
        for (size_t j = 0; j < history.size(); ++j)
            history[j] = later[learn + j - (taps - 1)];
        std::vector<int16_t> first(mic.begin(), mic.begin() + BLOCK);
        f.Process(first.data(), history.data(), BLOCK);
        const double got = levelDb(mic, first, 0, BLOCK);
        std::printf("span moved %+d: %.1f dB in the first block\n", c.delta, got);
        if (c.kept)
            EXPECT_GT(got, 30) << c.delta;
        else
            EXPECT_LT(got, 3) << c.delta;
    }
}

TEST(EchoCanceller, CutsBlocksIntoItsFramesAndPassesThemOnAFixedDelayLater)
{
    // 160-sample blocks through 128-sample frames: with nothing played the
    // microphone comes out whole, the reframing's delay and the
    // preprocessor's frame later, at that lag and no other.
    static_assert(echo::BLOCK_SAMPLES % echo::FRAME_SAMPLES != 0, "the frames do not divide a block");
    CEchoCanceller c(RATE);
    ASSERT_TRUE(c.IsCreated());
    const unsigned blocks = 300;
    const std::vector<int16_t> in = farSound(blocks * BLOCK);
    std::vector<int16_t> out(in.size());
    const std::vector<int16_t> silence(BLOCK, 0);
    for (unsigned b = 0; b < blocks; ++b) {
        std::copy(in.begin() + b * BLOCK, in.begin() + (b + 1) * BLOCK, out.begin() + b * BLOCK);
        c.Process(&out[b * BLOCK], silence.data());
    }
    for (unsigned i = 0; i < echo::REFRAME_DELAY_SAMPLES; ++i)
        ASSERT_EQ(0, out[i]) << "sample " << i;
    const size_t expected = echo::REFRAME_DELAY_SAMPLES + echo::FRAME_SAMPLES;
    size_t best = 0;
    double bestCorrelation = -2;
    for (size_t lag = 0; lag <= 2 * expected; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = in.size() / 2; i + lag < out.size(); ++i) {
            xy += static_cast<double>(in[i]) * out[i + lag];
            xx += static_cast<double>(in[i]) * in[i];
            yy += static_cast<double>(out[i + lag]) * out[i + lag];
        }
        const double r = xy / std::sqrt(xx * yy + 1);
        if (r > bestCorrelation) {
            bestCorrelation = r;
            best = lag;
        }
    }
    std::printf("output follows the input at %zu samples (correlation %.3f)\n", best, bestCorrelation);
    EXPECT_EQ(expected, best);
    // The noise suppressor reshapes the noise-like bursts a little.
    EXPECT_GT(bestCorrelation, 0.6);
}

TEST(EchoCanceller, TheNearEndAloneAfterDoubleTalkKeepsItsLevel)
{
    // 6 s of both talking (an echo of the far end at 30 ms and the near
    // end's own sound), then the far end stops: from 2 s after that, the
    // near end passes as it would through a canceller that never heard an
    // echo.
    const unsigned blocks = 600, farBlocks = 300, judgedFrom = 400;
    const std::vector<int16_t> far = farSound(blocks * BLOCK), nearSound = farSound(blocks * BLOCK, 88172645u);
    auto nearLossDb = [&](bool withFarEnd) {
        CEchoCanceller c(RATE);
        std::vector<int16_t> ref(BLOCK), block(BLOCK);
        double in = 0, out = 0;
        const size_t lag = echo::REFRAME_DELAY_SAMPLES + echo::FRAME_SAMPLES;
        std::vector<int16_t> passed;
        for (unsigned b = 0; b < blocks; ++b) {
            for (unsigned i = 0; i < BLOCK; ++i) {
                const size_t n = b * BLOCK + i;
                const bool farOn = withFarEnd && b < farBlocks;
                ref[i] = farOn ? far[n] : 0;
                const double e = farOn && n >= size_t(ECHO_DELAY) ? ECHO_GAIN * far[n - ECHO_DELAY] : 0;
                block[i] = static_cast<int16_t>(std::lround(e + 0.5 * nearSound[n]));
            }
            c.Process(block.data(), ref.data());
            passed.insert(passed.end(), block.begin(), block.end());
        }
        for (size_t n = judgedFrom * BLOCK; n + lag < passed.size(); ++n) {
            in += 0.25 * nearSound[n] * nearSound[n];
            out += double(passed[n + lag]) * passed[n + lag];
        }
        return 10 * std::log10(in / (out + 1));
    };
    const double afterDoubleTalk = nearLossDb(true), never = nearLossDb(false);
    std::printf("the near end alone: %.2f dB lost after double talk, %.2f dB without a far end\n", afterDoubleTalk,
                never);
    EXPECT_LT(afterDoubleTalk, never + 1);
}

TEST(EchoControl, PassesTheMicrophoneOnUntilSomethingWasPlayed)
{
    // No playback report at all: the canceller has silence as reference,
    // and the near end's sound goes through (later by the reframing's delay
    // and the preprocessor's frame).
    CEchoControl ec(RATE);
    ASSERT_TRUE(ec.IsCreated());
    const unsigned blocks = 200;
    const std::vector<int16_t> nearSound = farSound(blocks * BLOCK);
    double in = 0, out = 0;
    std::vector<unsigned char> block(BLOCK * 2);
    for (unsigned b = 0; b < blocks; ++b) {
        std::memcpy(block.data(), &nearSound[b * BLOCK], BLOCK * 2);
        ec.Captured(block.data(), BLOCK * 2, 10, b * BLOCK * NS_PER_FRAME);
        for (unsigned i = 0; i < BLOCK; ++i) {
            int16_t o;
            std::memcpy(&o, &block[2 * i], 2);
            if (b >= blocks / 2) {
                in += static_cast<double>(nearSound[b * BLOCK + i]) * nearSound[b * BLOCK + i];
                out += static_cast<double>(o) * o;
            }
        }
    }
    EXPECT_EQ(blocks, ec.BlocksProcessed());
    EXPECT_EQ(0u, ec.Realignments());
    const double lossDb = 10 * std::log10(in / (out + 1));
    std::printf("the near end's sound: %.2f dB lost\n", lossDb);
    EXPECT_LT(std::fabs(lossDb), 3);
}

TEST(EchoControl, PassesWhatItLeavesOfTheEchoWithinAFewUnitsOnAsSilence)
{
    // In the far end's pauses the filter leaves a residual of a few units
    // (which the codec would turn into bursts): every block goes out either
    // as exact silence or with something above echo::SILENT_PEAK.
    const SimulatedCall r = simulate(6);
    unsigned silent = 0;
    for (size_t b = 0; b + BLOCK <= r.out.size(); b += BLOCK) {
        const auto first = r.out.begin() + static_cast<long>(b), last = first + BLOCK;
        const bool zero = std::all_of(first, last, [](int16_t v) { return v == 0; });
        const bool above = std::any_of(first, last, [](int16_t v) { return std::abs(v) > echo::SILENT_PEAK; });
        EXPECT_TRUE(zero || above) << "block " << b / BLOCK;
        silent += zero;
    }
    std::printf("%u blocks passed on as silence (%u of them made so), %.1f dB from 2 s on\n", silent,
                r.silencedBlocks, reduction(r, 2, 6));
    EXPECT_GT(r.silencedBlocks, 0u);
    EXPECT_GT(reduction(r, 2, 6), 30);
}

} // namespace

TEST(EchoControl, DelayFiguresMisreportedWithinTheToleranceCostNothing)
{
    // The devices' delay figures may be a few frames off either way without
    // a realignment (the tolerance); the reference's lead keeps the echo at
    // causal taps of the filter all the same, so that the echo is taken out
    // as well as with exact figures.
    const double exact = reduction(simulate(6), 2, 6);
    for (long error : {-long(echo::TOLERANCE_SAMPLES), -8L, 8L, long(echo::TOLERANCE_SAMPLES)}) {
        const SimulatedCall r = simulate(6, error);
        const double got = reduction(r, 2, 6);
        std::printf("delay figures %+ld frames off: %.1f dB (exact: %.1f dB)\n", error, got, exact);
        EXPECT_EQ(1u, r.realignments) << error;
        EXPECT_GT(got, exact - 6) << error;
    }
}
