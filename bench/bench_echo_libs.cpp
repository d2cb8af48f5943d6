// The echo cancellers Debian offers, compared offline on one hands-free
// scene: the far end's speech plays from the loudspeaker and comes back into
// the microphone 30 ms later at half its level (the card's echo path of the
// targets, after the engine has aligned the reference by the devices' own
// delays); for the first half the near end is silent, then it talks as well
// (double talk).
//
//   bench_echo_libs --out DIR [--only NAME] [--repeat N] [--frame N] [--tail N] [--echo-delay N]
//                   [--far-until S] [--double-talk-from S] [--far speech|music]
//                   [--noise-dbfs L] [--far-wav FILE [--far-wav-from S]]
//
// --far-wav takes the far end from an 8 kHz mono file (from S s into it),
// for example what a call's loudspeaker played (bench_echo's
// <call>/b/speaker.wav): the same sound offline, without the codec between
// the canceller and the ear.
//
// Per canceller (NAME: speexdsp: the engine's canceller, speexdsp-filter: its
// adaptive filter alone, both with the engine's frame and tail or those of
// --frame and --tail, in samples; echo-control: the engine's whole echo
// control (CEchoControl: the reference ring, the delay estimator and the
// canceller) fed by a playback and a capture that meet the devices' delay
// figures exactly, so that only the echo's own delay is left to find;
// webrtc-aec and webrtc-aecm: webrtc-audio-processing's
// two cancellers, each with its noise suppression and high-pass filter):
//   erle.<t>         echo reduction (dB) in the 250 ms window starting at t s
//                    of far-end speech (windows where the echo is loud enough)
//   erle_0_1, erle_1_2, erle_after_2   the same over those spans (energy ratio)
//   dt_near_loss_db  near-end speech level lost during double talk: the part
//                    of the output that follows the near-end speech (through a
//                    short fitted filter, bench/echo_analysis.h), against it
//   dt_erle_db       echo reduction during double talk (the rest of the output)
//   dt_lag_samples   the delay of the canceller's output
// With --noise-dbfs the echo reduction counts the noise left in the output
// as echo (a lower bound of what the canceller takes out of the echo).
//   near_alone_loss_db  with --far-until S (the far end silent from S s on):
//                    the near-end speech lost from 2 s after that, alone
//   ns_per_block     CPU per 20 ms block on this host (the whole scene, repeated)
//   heap_bytes       heap the canceller's state holds
//   echo_delay_samples, reference_moves   echo-control: the delay found and
//                    how often the reference moved for it
// and codec.ns_per_block: libgsm encoding and decoding one block, for scale.
// Under callgrind with --repeat 0, --toggle-collect=*ProcessScene* counts one
// pass of the scene (1200 blocks) and, with --only codec, --toggle-collect=
// *CodeBlocks* the codec on as many blocks (bench/echo-libs runs both).
//
// Writes DIR/echo-libs.txt ("key value") and prints it.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cechocontrol.h"
#include "codec_load.h"
#include "echo_analysis.h"
#include "netns.h"
#include "speech_source.h"
#include "wav.h"

#ifdef BENCH_WITH_WEBRTC
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#endif

namespace {

const unsigned RATE = 8000;
const unsigned BLOCK = 160;
unsigned echoDelay = 240;             // 30 ms (--echo-delay)
double farUntilS = 1e9;               // the far end falls silent here (--far-until)
const double ECHO_GAIN = 0.5;
const double SCENE_S = 24;
double doubleTalkFromS = 12;          // the near end joins (--double-talk-from)
bool farMusic = false;                // the far end plays music-like sound (--far music)
std::string farWav;                   // the far end from a file (--far-wav: 8 kHz mono)
double farWavFromS = 0;               // from this far into it (--far-wav-from)
double noiseDbfs = 0;                 // noise at the near end, dBFS RMS (--noise-dbfs; 0: none)

const unsigned WINDOW = 2000;         // 250 ms
const double ECHO_RMS_MIN = 150;      // a window of far-end speech
const double NEAR_RMS_MIN = 300;      // a window of near-end speech
const long MAX_LAG = 640;             // the longest delay of a canceller's output looked for

double threadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// One canceller behind one interface: a block of microphone and the
// reference of the same moment in, the block without the echo out.
struct Canceller {
    virtual ~Canceller() = default;
    virtual void Process(int16_t* mic, const int16_t* ref) = 0;
    // Figures of its own ("key" after the canceller's name, value).
    virtual std::map<std::string, double> Figures() const { return {}; }
};

// The canceller's frame and tail (--frame, --tail).
unsigned speexFrame = echo::FRAME_SAMPLES, speexTail = echo::TAIL_SAMPLES;

// The engine's canceller or (suppression false) its adaptive filter alone,
// without the preprocessor: what the residual echo suppression adds.
struct Speex : Canceller {
    CEchoCanceller c;
    explicit Speex(bool suppression) : c(RATE, speexFrame, speexTail, suppression) {}
    void Process(int16_t* mic, const int16_t* ref) override { c.Process(mic, ref); }
};

// The engine's echo control. Block k of the scene is captured at
// (k + 1) x 20 ms, when the next block of the far end is written and its
// first frame is leaving the loudspeaker: the devices' figures line the
// reference up with the microphone, and the echo's delay is the scene's.
struct Control : Canceller {
    CEchoControl c{RATE};
    int64_t block = 0;
    void Process(int16_t* mic, const int16_t* ref) override
    {
        const int64_t nowNs = (block + 1) * 20000000;
        ++block;
        c.Played(reinterpret_cast<const unsigned char*>(block == 1 ? ref : ref + BLOCK), block == 1 ? 2 * BLOCK : BLOCK,
                 BLOCK, nowNs);
        c.Captured(reinterpret_cast<unsigned char*>(mic), 2 * BLOCK, 0, nowNs);
    }
    std::map<std::string, double> Figures() const override
    {
        return {{"echo_delay_samples", c.EchoDelay()}, {"reference_moves", c.DelayChanges()}};
    }
};

#ifdef BENCH_WITH_WEBRTC
// webrtc-audio-processing 0.3: 10 ms frames; the reference is the reverse
// stream. The engine hands an aligned reference, so the delay reported is 0.
struct Webrtc : Canceller {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::AudioFrame nearFrame, farFrame;
    explicit Webrtc(bool mobile)
    {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        apm.reset(webrtc::AudioProcessing::Create(config));
        if (mobile) {
            apm->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kSpeakerphone);
            apm->echo_control_mobile()->Enable(true);
        } else {
            apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
            apm->echo_cancellation()->Enable(true);
        }
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm->noise_suppression()->Enable(true);
        apm->high_pass_filter()->Enable(true);
        for (webrtc::AudioFrame* f : {&nearFrame, &farFrame}) {
            f->sample_rate_hz_ = RATE;
            f->num_channels_ = 1;
            f->samples_per_channel_ = RATE / 100;
        }
    }
    void Process(int16_t* mic, const int16_t* ref) override
    {
        const unsigned n = RATE / 100;
        for (unsigned at = 0; at < BLOCK; at += n) {
            std::memcpy(farFrame.data_, ref + at, n * sizeof(int16_t));
            std::memcpy(nearFrame.data_, mic + at, n * sizeof(int16_t));
            apm->ProcessReverseStream(&farFrame);
            apm->set_stream_delay_ms(0);
            apm->ProcessStream(&nearFrame);
            std::memcpy(mic + at, nearFrame.data_, n * sizeof(int16_t));
        }
    }
};
#endif

std::unique_ptr<Canceller> make(const std::string& name)
{
    if (name == "speexdsp")
        return std::unique_ptr<Canceller>(new Speex(true));
    if (name == "speexdsp-filter")
        return std::unique_ptr<Canceller>(new Speex(false));
    if (name == "echo-control")
        return std::unique_ptr<Canceller>(new Control);
#ifdef BENCH_WITH_WEBRTC
    if (name == "webrtc-aec")
        return std::unique_ptr<Canceller>(new Webrtc(false));
    if (name == "webrtc-aecm")
        return std::unique_ptr<Canceller>(new Webrtc(true));
#endif
    return nullptr;
}

struct Scene {
    std::vector<int16_t> far, nearSpeech, echo, mic;
};

Scene makeScene(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
{
    Scene s;
    const size_t n = static_cast<size_t>(SCENE_S * RATE) / BLOCK * BLOCK;
    const size_t dtFrom = static_cast<size_t>(doubleTalkFromS * RATE);
    if (farMusic)
        s.far = bench::MusicLike(n, RATE);
    else if (!farWav.empty()) {
        const std::vector<int16_t> w = testsupport::ReadWavSamples(farWav);
        const size_t from = std::min(w.size(), static_cast<size_t>(farWavFromS * RATE));
        s.far.assign(w.begin() + static_cast<long>(from), w.begin() + static_cast<long>(std::min(w.size(), from + n)));
    }
    else
        s.far.assign(a.begin(), a.begin() + static_cast<long>(std::min(n, a.size())));
    // One block more than the scene: the whole echo control reads what is
    // played a block ahead.
    s.far.resize(n + BLOCK, 0);
    for (size_t i = static_cast<size_t>(std::min(farUntilS, SCENE_S) * RATE); i < s.far.size(); ++i)
        s.far[i] = 0;
    s.nearSpeech.assign(n, 0);
    for (size_t i = dtFrom; i < n; ++i)
        s.nearSpeech[i] = b[i - dtFrom];
    s.echo.assign(n, 0);
    s.mic.assign(n, 0);
    const std::vector<double> noise = noiseDbfs < 0 ? bench::RoomNoise(n, noiseDbfs) : std::vector<double>(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double e = i >= echoDelay ? ECHO_GAIN * s.far[i - echoDelay] : 0;
        s.echo[i] = static_cast<int16_t>(std::lround(e));
        s.mic[i] = static_cast<int16_t>(
            std::max(-32768L, std::min(32767L, std::lround(e + s.nearSpeech[i] + noise[i]))));
    }
    return s;
}

// Kept out of line so that callgrind can count exactly one pass.
__attribute__((noinline)) void ProcessScene(Canceller& c, const Scene& s, std::vector<int16_t>& out)
{
    out = s.mic;
    for (size_t at = 0; at + BLOCK <= out.size(); at += BLOCK)
        c.Process(out.data() + at, s.far.data() + at);
}

double energy(const std::vector<int16_t>& x, size_t from, size_t n)
{
    double e = 0;
    for (size_t i = from; i < from + n; ++i)
        e += static_cast<double>(x[i]) * x[i];
    return e;
}

double db(double ratio)
{
    return 10 * std::log10(ratio > 1e-12 ? ratio : 1e-12);
}

void measure(const std::string& name, const Scene& s, const std::vector<int16_t>& out,
             std::map<std::string, double>& r)
{
    const size_t dtFrom = static_cast<size_t>(doubleTalkFromS * RATE);
    // The far end alone: echo against what is left of it, window by window.
    double e01 = 0, o01 = 0, e12 = 0, o12 = 0, eAfter = 0, oAfter = 0;
    for (size_t at = 0; at + WINDOW <= dtFrom; at += WINDOW) {
        const double e = energy(s.echo, at, WINDOW), o = energy(out, at, WINDOW);
        if (std::sqrt(e / WINDOW) < ECHO_RMS_MIN)
            continue;
        const double t = static_cast<double>(at) / RATE;
        char key[64];
        snprintf(key, sizeof key, "%s.erle.%.2f", name.c_str(), t);
        r[key] = db(e / (o + 1));
        (t < 1 ? e01 : t < 2 ? e12 : eAfter) += e;
        (t < 1 ? o01 : t < 2 ? o12 : oAfter) += o;
    }
    r[name + ".erle_0_1"] = db(e01 / (o01 + 1));
    r[name + ".erle_1_2"] = db(e12 / (o12 + 1));
    r[name + ".erle_after_2"] = db(eAfter / (oAfter + 1));
    // Both talk: the output's part that follows the near-end speech (least
    // squares gain per window) and the rest.
    // A canceller may delay its output (speexdsp's preprocessor by a
    // frame): the near-end speech is compared at the lag where it follows best.
    const long lag = bench::BestLag(s.nearSpeech, out, dtFrom, out.size() - MAX_LAG, 0, MAX_LAG);
    r[name + ".dt_lag_samples"] = static_cast<double>(lag);
    double nearE = 0, keptE = 0, echoE = 0, restE = 0;
    for (size_t at = dtFrom; at + WINDOW + lag <= out.size(); at += WINDOW) {
        const double nn = bench::Energy(s.nearSpeech, at, WINDOW), ee = bench::Energy(s.echo, at, WINDOW);
        if (std::sqrt(nn / WINDOW) < NEAR_RMS_MIN || std::sqrt(ee / WINDOW) < ECHO_RMS_MIN)
            continue;
        const double kept = bench::FittedEnergy(s.nearSpeech, out, at, WINDOW, lag);
        nearE += nn;
        keptE += kept;
        echoE += ee;
        restE += std::max(0.0, bench::Energy(out, at + lag, WINDOW) - kept);
    }
    r[name + ".dt_near_loss_db"] = db(nearE / (keptE + 1));
    r[name + ".dt_erle_db"] = db(echoE / (restE + 1));
    // With --far-until: the near end alone from 2 s after the far end fell
    // silent, against its own speech.
    if (farUntilS < SCENE_S) {
        double alone = 0, aloneKept = 0;
        for (size_t at = static_cast<size_t>((std::max(farUntilS, doubleTalkFromS) + 2) * RATE);
             at + WINDOW + lag <= out.size(); at += WINDOW) {
            const double nn = bench::Energy(s.nearSpeech, at, WINDOW);
            if (std::sqrt(nn / WINDOW) < NEAR_RMS_MIN)
                continue;
            alone += nn;
            aloneKept += bench::FittedEnergy(s.nearSpeech, out, at, WINDOW, lag);
        }
        r[name + ".near_alone_loss_db"] = db(alone / (aloneKept + 1));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out, only;
    int repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--out"))
            out = argv[i + 1];
        else if (!strcmp(argv[i], "--only"))
            only = argv[i + 1];
        else if (!strcmp(argv[i], "--repeat"))
            repeat = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--frame"))
            speexFrame = static_cast<unsigned>(atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--tail"))
            speexTail = static_cast<unsigned>(atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--echo-delay"))
            echoDelay = static_cast<unsigned>(atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--far-until"))
            farUntilS = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--double-talk-from"))
            doubleTalkFromS = std::min(SCENE_S, atof(argv[i + 1]));
        else if (!strcmp(argv[i], "--far"))
            farMusic = !strcmp(argv[i + 1], "music");
        else if (!strcmp(argv[i], "--far-wav"))
            farWav = argv[i + 1];
        else if (!strcmp(argv[i], "--far-wav-from"))
            farWavFromS = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--noise-dbfs"))
            noiseDbfs = atof(argv[i + 1]);
    }
    if (out.empty()) {
        fprintf(stderr, "usage: bench_echo_libs --out DIR [--only NAME] [--repeat N] [--frame N] [--tail N]"
                        " [--echo-delay N] [--far-until S] [--double-talk-from S] [--far speech|music] [--noise-dbfs L]"
                        " [--far-wav FILE [--far-wav-from S]]\n");
        return 2;
    }
    testsupport::Shell("mkdir -p '" + out + "'");
    if (!bench::MakeSpeech(out, "far", "en-us", SCENE_S) ||
        !bench::MakeSpeech(out, "near", "en-gb+f3", SCENE_S)) {
        fprintf(stderr, "bench_echo_libs: could not make the speech (espeak-ng, sox)\n");
        return 77;
    }
    const Scene scene = makeScene(testsupport::ReadWavSamples(out + "/mic-far.wav"),
                                  testsupport::ReadWavSamples(out + "/mic-near.wav"));
    const double blocks = static_cast<double>(scene.mic.size() / BLOCK);

    std::map<std::string, double> r;
    for (const char* name : {"speexdsp", "speexdsp-filter", "echo-control", "webrtc-aec", "webrtc-aecm"}) {
        if (!only.empty() && only != name)
            continue;
        const size_t heapBefore = heapInUse();
        std::unique_ptr<Canceller> c = make(name);
        if (!c)
            continue;
        r[std::string(name) + ".heap_bytes"] = static_cast<double>(heapInUse() - heapBefore);
        std::vector<int16_t> processed;
        ProcessScene(*c, scene, processed);
        measure(name, scene, processed, r);
        for (const auto& kv : c->Figures())
            r[std::string(name) + "." + kv.first] = kv.second;
        testsupport::WriteWav(out + "/out-" + name + ".wav", processed, RATE);
        // CPU: further passes of a fresh state each, the first pass's figures kept.
        double cpu = 0;
        for (int k = 0; k < repeat; ++k) {
            std::unique_ptr<Canceller> fresh = make(name);
            const double t0 = threadCpu();
            ProcessScene(*fresh, scene, processed);
            cpu += threadCpu() - t0;
        }
        if (repeat > 0)
            r[std::string(name) + ".ns_per_block"] = cpu / repeat / blocks * 1e9;
    }
    if (only.empty() || only == "codec") {
        // As much audio as the cancellers' timed passes (one scene at least).
        const bench::CodecLoad codec = bench::RunCodec(scene.mic, 0, SCENE_S * (repeat > 0 ? repeat : 1));
        r["codec.ns_per_block"] = codec.cpuPerAudioSecond() * 1e9 * BLOCK / RATE;
    }
    testsupport::WriteWav(out + "/mic.wav", scene.mic, RATE);

    std::ofstream file(out + "/echo-libs.txt");
    for (const auto& kv : r) {
        printf("%s %.3f\n", kv.first.c_str(), kv.second);
        file << kv.first << " " << kv.second << "\n";
    }
    // Every canceller asked for gave its figures.
    for (const char* name : {"speexdsp", "speexdsp-filter", "echo-control"})
        if ((only.empty() || only == name) &&
            (!r.count(std::string(name) + ".erle_after_2") || !std::isfinite(r[std::string(name) + ".erle_after_2"])))
            return 1;
    return 0;
}
