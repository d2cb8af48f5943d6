// Echo control in calls on the virtual card: two TARVOVoIP in two network
// namespaces, both cards on one time axis (the card's timeline). A talks
// (espeak-ng, from TALK_S on); B is hands-free: its card's loudspeaker
// reaches its microphone (echo path of gain 0.5 and 30 ms), and B is silent
// until DOUBLE_TALK_S, then talks as well. The same call is made with B's
// echo control off and on, per profile asked for.
//
//   bench_echo run --out DIR [--seconds 30] [--profile low|standard]
//              [--echo-delay-ms 30] [--echo-gain 0.5]
//              [--change-at S --change-delay-ms D --change-gain G] [--a-stops-at S]
//              [--far speech|music] [--noise-dbfs L] [--double-talk-from S]
//
// --echo-delay-ms and --echo-gain set B's echo path; --change-at changes it
// S s into A's talk (the card's echo_path_file) to the other delay and gain,
// in both calls: a talker who moves. --a-stops-at silences A's microphone
// S s into the call: B then talks alone after the double talk. --far music
// has A's microphone play music-like sound (bench/echo_analysis.h) in place
// of speech; --noise-dbfs puts noise of that RMS into B's microphone for the
// whole call (both calls), as a room's noise. --double-talk-from has B
// begin to talk S s into A's talk (0: both from A's first word; by default
// half-way through A's talk): then only the double talk's figures count.
//
// From A's recording (what A's loudspeaker played) against A's microphone:
//   <call>.rt_ms                 A's voice back at A: the round trip
//   <call>.echo_db.<t>           level of what came back to A in the 250 ms
//                                window at t s of A's talk, against A's voice
//   <call>.echo_db.after_2s      the same over everything A said from 2 s after
//                                A began until the double talk
//   echo.reduction_db.after_2s   off less on: the target's figure
//   echo.reduction_db.min_window_after_2s   the worst 250 ms window of it
//   echo.reduction_db.1_2s       the second second of A's talk
//   echo.windows_25db_after_2s   how many of the windows after 2 s are at
//                                least 25 dB lower (and .windows_after_2s of all)
//   noise.off_db                 with --noise-dbfs: the level of B's noise at A
//                                (off, before A's voice comes back), against A's voice
//   echo.reduction_db.by_energy.after_2s, .1_2s   with --noise-dbfs: A's echo
//                                alone (off less the noise level) against all
//                                that reaches A with echo control on (the
//                                noise left counts as echo)
//   echo.reduction_db.change_0_2s, .change_after_2s   with --change-at: the
//                                2 s after the change, and from 2 s after it on
//   <call>.dt.b_kept_db          B's voice at A during the double talk (the
//                                part of A's recording that follows B's
//                                microphone through a short fitted filter),
//                                against B's microphone
//   dt.b_loss_db                 off less on: how much quieter B reaches A
//   after.b_loss_db              with --a-stops-at: the same for B alone,
//                                from 2 s after A stopped
//   <call>.b.cpu_ms_per_s        B's process CPU over the call; .capture_ms_per_s
//                                and .playback_ms_per_s those two threads' time on a CPU
//   codec.cpu_ms_per_audio_s     libgsm encoding and decoding alone, for scale
//   echo.cpu_ms_per_s            B on less B off
//   echo.cpu_ratio_to_codec
// Writes DIR/results.txt, DIR/echo-series.dat (t, level off, level on) for
// bench/echo-plot, and per call a folder with both endpoints' files.
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "call_rig.h"
#include "call_analysis.h"
#include "codec_load.h"
#include "echo_analysis.h"
#include "programs.h"
#include "results.h"
#include "speech_analysis.h"
#include "speech_source.h"
#include "wav.h"

using namespace bench;

namespace {

const char* const ESTABLISHED_LINE = "status: established";
const char* const LOST_LINE = "--Connection is probably lost";
const double TALK_S = 3;            // A begins to talk (the call is up by then)
const double WINDOW_S = 0.25;
const double JUDGE_AFTER_S = 2;     // the target: within 2 s of the far end starting to talk
const double MAX_ESTABLISH_S = 20;
const long MAX_TRIP = 8000;         // 1 s
const long LAG_SEARCH = 240;        // a window's lag is looked for within 30 ms of the first
const double SPEECH_RMS = 300;      // a window of A's (or B's) microphone that speaks

struct Options {
    std::string mode, out, profile;
    double seconds = 30;
    double echoDelayMs = 30, echoGain = 0.5;
    double changeAtS = -1, changeDelayMs = 0, changeGain = 0;
    double aStopsS = -1;
    bool farMusic = false;
    double noiseDbfs = 0;  // 0: none
    double doubleTalkFromS = -1;  // into A's talk; < 0: half-way
};

Options parse(int argc, char** argv)
{
    Options o;
    o.mode = argc > 1 ? argv[1] : "";
    // Options come in pairs after the mode; anything else is a usage error.
    if (argc % 2 != 0)
        o.mode.clear();
    std::map<std::string, std::string> given;
    for (int i = 2; i + 1 < argc; i += 2)
        given[argv[i]] = argv[i + 1];
    for (const auto& [key, value] : given) {
        if (key == "--out")
            o.out = value;
        else if (key == "--seconds")
            o.seconds = atof(value.c_str());
        else if (key == "--profile")
            o.profile = value;
        else if (key == "--echo-delay-ms")
            o.echoDelayMs = atof(value.c_str());
        else if (key == "--echo-gain")
            o.echoGain = atof(value.c_str());
        else if (key == "--change-at")
            o.changeAtS = atof(value.c_str());
        else if (key == "--change-delay-ms")
            o.changeDelayMs = atof(value.c_str());
        else if (key == "--change-gain")
            o.changeGain = atof(value.c_str());
        else if (key == "--a-stops-at")
            o.aStopsS = atof(value.c_str());
        else if (key == "--far" && (value == "speech" || value == "music"))
            o.farMusic = value == "music";
        else if (key == "--noise-dbfs" && atof(value.c_str()) < 0)
            o.noiseDbfs = atof(value.c_str());
        else if (key == "--double-talk-from" && atof(value.c_str()) >= 0)
            o.doubleTalkFromS = atof(value.c_str());
        else
            o.mode.clear();
    }
    return o;
}

int64_t monoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A microphone that is silent for `silentS`, then says `speech` on and on.
bool writeMic(const std::string& path, const std::vector<int16_t>& speech, double silentS, double seconds,
              double stopS = -1)
{
    std::vector<int16_t> mic(static_cast<size_t>(silentS * SPEECH_RATE), 0);
    while (mic.size() < seconds * SPEECH_RATE)
        mic.insert(mic.end(), speech.begin(), speech.end());
    if (stopS >= 0)
        for (size_t i = static_cast<size_t>(stopS * SPEECH_RATE); i < mic.size(); ++i)
            mic[i] = 0;
    return testsupport::WriteWav(path, mic, SPEECH_RATE);
}

// Noise of that RMS added to a microphone file, everywhere.
bool addNoise(const std::string& path, double dbfs)
{
    std::vector<int16_t> mic = testsupport::ReadWavSamples(path);
    const std::vector<double> noise = RoomNoise(mic.size(), dbfs);
    for (size_t i = 0; i < mic.size(); ++i)
        mic[i] = static_cast<int16_t>(std::max(-32768L, std::min(32767L, std::lround(mic[i] + noise[i]))));
    return testsupport::WriteWav(path, mic, SPEECH_RATE);
}

struct Call {
    bool ok = false;
    std::vector<int16_t> recA;
    double cpuB = 0;  // ms per s
};

// Time on a CPU (schedstat) of the process's thread of that name.
double threadRunSec(pid_t pid, const std::string& name)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double run = 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        const std::string tid = e->d_name;
        std::string comm;
        std::ifstream(dir + "/" + tid + "/comm") >> comm;
        double ns = 0;
        if (comm == name && (std::ifstream(dir + "/" + tid + "/schedstat") >> ns))
            run += ns * 1e-9;
    }
    closedir(d);
    return run;
}

Call runCall(const std::string& dir, const std::string& micA, const std::string& micB, const Options& o,
             bool echo, Results& r, const std::string& k)
{
    Call call;
    testsupport::Shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    CallRig rig(dir, BuiltPrograms());
    if (!rig.ok()) {
        fprintf(stderr, "bench_echo: could not set up the namespaces\n");
        return call;
    }
    const int64_t originNs = monoNs();
    const std::string origin = "\"" + std::to_string(originNs) + "\"";
    for (Endpoint* e : {&rig.A(), &rig.B()}) {
        EndpointSpec s;
        s.capture = "wav:" + (e == &rig.A() ? micA : micB);
        s.cardOptions = {{"timeline", "true"}, {"timeline_origin_ns", origin}};
        if (e == &rig.B())
            s.cardOptions.insert(s.cardOptions.end(), {{"echo_gain", std::to_string(o.echoGain)},
                                                       {"echo_delay_ms", std::to_string(o.echoDelayMs)},
                                                       {"echo_path_file", dir + "/echo-path"}});
        if (!o.profile.empty())
            s.options = {"--profile", o.profile};
        if (echo && e == &rig.B())
            s.options.push_back("--echo-cancel");
        rig.Configure(*e, s);
    }
    rig.StartEndpoint(rig.B());
    rig.StartEndpoint(rig.A());
    if (!rig.WaitLine(rig.A(), ESTABLISHED_LINE, MAX_ESTABLISH_S) ||
        !rig.WaitLine(rig.B(), ESTABLISHED_LINE, MAX_ESTABLISH_S)) {
        fprintf(stderr, "bench_echo: the call was not established\n");
        return call;
    }
    const ProcSample before = SampleProc(rig.B().pid());
    const double captureBefore = threadRunSec(rig.B().pid(), "comm-capture");
    const double playbackBefore = threadRunSec(rig.B().pid(), "comm-playback");
    if (o.changeAtS >= 0) {
        SleepFor(originNs * 1e-9 + TALK_S + o.changeAtS - MonoNow());
        testsupport::WriteFile(dir + "/echo-path.new",
                               std::to_string(o.changeGain) + " " + std::to_string(o.changeDelayMs) + "\n");
        std::rename((dir + "/echo-path.new").c_str(), (dir + "/echo-path").c_str());
    }
    SleepFor(originNs * 1e-9 + o.seconds - MonoNow());
    const ProcSample after = SampleProc(rig.B().pid());
    const double dtS = after.t - before.t;
    call.cpuB = (after.cpuSec() - before.cpuSec()) / dtS * 1e3;
    r.Set(k + ".b.capture_ms_per_s", (threadRunSec(rig.B().pid(), "comm-capture") - captureBefore) / dtS * 1e3, 3);
    r.Set(k + ".b.playback_ms_per_s", (threadRunSec(rig.B().pid(), "comm-playback") - playbackBefore) / dtS * 1e3,
          3);
    rig.StopEndpoint(rig.A());
    rig.StopEndpoint(rig.B());
    r.Set(k + ".b.cpu_ms_per_s", call.cpuB, 3);
    r.Set(k + ".restarts", static_cast<double>(rig.Count(rig.A(), LOST_LINE) + rig.Count(rig.B(), LOST_LINE)), 0);
    r.Set(k + ".b.echo_lines", static_cast<double>(rig.Count(rig.B(), "echo control on")), 0);
    call.recA = testsupport::ReadWavSamples(rig.A().recording);
    call.ok = !stopRequested;
    return call;
}

double db(double ratio)
{
    return 10 * std::log10(ratio > 1e-12 ? ratio : 1e-12);
}

int run(const Options& o)
{
    Results r(o.out);
    MachineInto(r);
    const double doubleTalk = TALK_S + (o.doubleTalkFromS >= 0 ? o.doubleTalkFromS : (o.seconds - TALK_S) / 2);
    r.Set("seconds", o.seconds, 0);
    r.Set("talk_from_s", TALK_S, 1);
    r.Set("double_talk_from_s", doubleTalk, 1);
    r.Set("profile", o.profile.empty() ? "standard" : o.profile);
    r.Set("echo_delay_ms", o.echoDelayMs, 1);
    r.Set("echo_gain", o.echoGain, 2);
    r.Set("far", o.farMusic ? "music" : "speech");
    if (o.noiseDbfs < 0)
        r.Set("noise_dbfs", o.noiseDbfs, 1);
    if (o.changeAtS >= 0) {
        r.Set("change_at_s", o.changeAtS, 2);
        r.Set("change_delay_ms", o.changeDelayMs, 1);
        r.Set("change_gain", o.changeGain, 2);
    }
    if (!MakeSpeech(o.out, "a", "en-us", o.seconds) || !MakeSpeech(o.out, "b", "en-gb+f3", o.seconds)) {
        fprintf(stderr, "bench_echo: could not make the speech (espeak-ng, sox)\n");
        return 1;
    }
    const std::string micAPath = o.out + "/talk-a.wav", micBPath = o.out + "/talk-b.wav";
    const std::vector<int16_t> farA = o.farMusic ? MusicLike(static_cast<size_t>(o.seconds * SPEECH_RATE), SPEECH_RATE)
                                                 : testsupport::ReadWavSamples(o.out + "/mic-a.wav");
    if (!writeMic(micAPath, farA, TALK_S, o.seconds + 5, o.aStopsS) ||
        !writeMic(micBPath, testsupport::ReadWavSamples(o.out + "/mic-b.wav"), doubleTalk, o.seconds + 5) ||
        (o.noiseDbfs < 0 && !addNoise(micBPath, o.noiseDbfs)))
        return 1;
    const std::vector<int16_t> micA = testsupport::ReadWavSamples(micAPath);
    const std::vector<int16_t> micB = testsupport::ReadWavSamples(micBPath);

    std::map<std::string, Call> calls;
    for (bool echo : {false, true}) {
        const std::string k = echo ? "on" : "off";
        printf("bench_echo: echo control %s, %.0f s\n", k.c_str(), o.seconds);
        fflush(stdout);
        calls[k] = runCall(o.out + "/" + k, micAPath, micBPath, o, echo, r, k);
        if (!calls[k].ok)
            return 1;
    }

    // A's voice and where it comes back (the round trip), from the call
    // without echo control; B is silent until the double talk.
    const size_t talk = static_cast<size_t>(TALK_S * SPEECH_RATE), dt = static_cast<size_t>(doubleTalk * SPEECH_RATE);
    const size_t window = static_cast<size_t>(WINDOW_S * SPEECH_RATE);
    const long trip = BestLag(micA, calls["off"].recA, talk, talk + 3 * SPEECH_RATE, 0, MAX_TRIP);
    r.Set("rt_ms", trip * 1000.0 / SPEECH_RATE, 2);
    double voice = 0;
    size_t voiced = 0;
    for (size_t at = talk; at + window <= dt; at += window) {
        const double p = Energy(micA, at, window) / window;
        if (std::sqrt(p) >= SPEECH_RMS) {
            voice += p;
            ++voiced;
        }
    }
    voice = voiced ? voice / voiced : 1;
    r.Set("a.voice_rms", std::sqrt(voice), 0);

    // What came back, window by window of A's talk (each window of A's
    // microphone compared with A's recording one round trip later).
    // B's noise as it reaches A without echo control: the second before A's
    // voice can come back.
    double noiseOff = 0;
    if (o.noiseDbfs < 0) {
        const size_t from = talk - static_cast<size_t>(SPEECH_RATE);
        noiseOff = Energy(calls["off"].recA, from, SPEECH_RATE) / SPEECH_RATE;
        r.Set("noise.off_db", db(noiseOff / voice), 2);
    }
    double offEchoAfter = 0, offEchoSecond = 0;
    std::ofstream series(o.out + "/echo-series.dat");
    series << "# t_s (of A's talk)  level_off_db  level_on_db  (against A's voice)\n";
    double offAfter = 0, onAfter = 0, worst = 1e9, offSecond = 0, onSecond = 0;
    double offChange = 0, onChange = 0, offSettled = 0, onSettled = 0;
    size_t judged = 0, good = 0;
    // After a change the echo comes back by the change of delay later.
    const long tripChanged = trip + std::lround((o.changeDelayMs - o.echoDelayMs) * SPEECH_RATE / 1000);
    // Up to where B's own voice reaches A (about half a round trip after B begins).
    const size_t echoEnd = std::min(dt + trip / 2, calls["on"].recA.size());
    for (size_t at = talk; at + window <= echoEnd; at += window) {
        if (std::sqrt(Energy(micA, at, window) / window) < SPEECH_RMS)
            continue;
        const double t = static_cast<double>(at - talk) / SPEECH_RATE;
        const bool changed = o.changeAtS >= 0 && t >= o.changeAtS;
        // A window across the change has its echo in two places: not judged.
        if (o.changeAtS >= 0 && t < o.changeAtS && t + WINDOW_S > o.changeAtS)
            continue;
        const long lag = changed ? tripChanged : trip;
        if (at + window + static_cast<size_t>(lag) > echoEnd)
            continue;
        const double off = Energy(calls["off"].recA, at + lag, window) / window;
        const double on = Energy(calls["on"].recA, at + lag, window) / window;
        if (t >= 1 && t < JUDGE_AFTER_S) {
            offSecond += off;
            onSecond += on;
            offEchoSecond += std::max(0.0, off - noiseOff);
        }
        if (changed) {
            (t < o.changeAtS + JUDGE_AFTER_S ? offChange : offSettled) += off;
            (t < o.changeAtS + JUDGE_AFTER_S ? onChange : onSettled) += on;
        }
        char key[64];
        snprintf(key, sizeof key, "%.2f", t);
        r.Set(std::string("off.echo_db.") + key, db(off / voice), 2);
        r.Set(std::string("on.echo_db.") + key, db(on / voice), 2);
        series << t << " " << db(off / voice) << " " << db(on / voice) << "\n";
        if (t >= JUDGE_AFTER_S) {
            offAfter += off;
            onAfter += on;
            offEchoAfter += std::max(0.0, off - noiseOff);
            ++judged;
            worst = std::min(worst, db(off / (on + 1e-3)));
            good += db(off / (on + 1e-3)) >= 25;
        }
    }
    judged = judged ? judged : 1;
    r.Set("off.echo_db.after_2s", db(offAfter / judged / voice), 2);
    r.Set("on.echo_db.after_2s", db(onAfter / judged / voice), 2);
    r.Set("echo.reduction_db.after_2s", db(offAfter / (onAfter + 1e-3)), 2);
    r.Set("echo.reduction_db.min_window_after_2s", worst, 2);
    r.Set("echo.reduction_db.1_2s", db(offSecond / (onSecond + 1e-3)), 2);
    r.Set("echo.windows_25db_after_2s", static_cast<double>(good), 0);
    if (o.noiseDbfs < 0) {
        r.Set("echo.reduction_db.by_energy.after_2s", db(offEchoAfter / (onAfter + 1e-3)), 2);
        r.Set("echo.reduction_db.by_energy.1_2s", db(offEchoSecond / (onSecond + 1e-3)), 2);
    }
    r.Set("echo.windows_after_2s", static_cast<double>(judged), 0);
    if (o.changeAtS >= 0) {
        r.Set("echo.reduction_db.change_0_2s", db(offChange / (onChange + 1e-3)), 2);
        r.Set("echo.reduction_db.change_after_2s", db(offSettled / (onSettled + 1e-3)), 2);
    }

    // Both talk: B's voice as it reached A.
    const size_t end = micB.size() < calls["on"].recA.size() ? micB.size() : calls["on"].recA.size();
    const size_t dtEnd = std::min(end, static_cast<size_t>((o.seconds - 1.5) * SPEECH_RATE));
    for (const char* k : {"off", "on"}) {
        // Each call's own: the playout settles at its own level in each.
        const long tripBA = BestLag(micB, calls[k].recA, dt, dt + 3 * SPEECH_RATE, 0, MAX_TRIP);
        r.Set(std::string(k) + ".dt.m2e_ba_ms", tripBA * 1000.0 / SPEECH_RATE, 2);
        std::vector<double> lags;
        double src = 0, kept = 0, rest = 0, aloneSrc = 0, aloneKept = 0;
        const size_t aStops = o.aStopsS >= 0 ? static_cast<size_t>(o.aStopsS * SPEECH_RATE) : dtEnd;
        const size_t aloneFrom = aStops + static_cast<size_t>(JUDGE_AFTER_S * SPEECH_RATE);
        for (size_t at = dt; at + window + tripBA <= dtEnd; at += window) {
            const double e = Energy(micB, at, window);
            if (std::sqrt(e / window) < SPEECH_RMS)
                continue;
            if (at + window > aStops && at < aloneFrom)
                continue;  // A has just stopped: neither double talk nor B alone yet
            // The playout may have stretched or cut since: each window at its own lag.
            const long lag = BestLag(micB, calls[k].recA, at, at + window, tripBA - LAG_SEARCH, tripBA + LAG_SEARCH);
            lags.push_back(lag * 1000.0 / SPEECH_RATE);
            const double f = FittedEnergy(micB, calls[k].recA, at, window, lag);
            if (at >= aloneFrom) {
                aloneSrc += e;
                aloneKept += f;
                continue;
            }
            src += e;
            kept += f;
            rest += std::max(0.0, Energy(calls[k].recA, at + lag, window) - f);
        }
        if (o.aStopsS >= 0)
            r.Set(std::string(k) + ".after.b_kept_db", db(aloneKept / (aloneSrc + 1)), 2);
        const Stats ls = Summarize(lags);
        r.Set(std::string(k) + ".dt.m2e_ba_min_ms", ls.min, 2);
        r.Set(std::string(k) + ".dt.m2e_ba_max_ms", ls.max, 2);
        r.Set(std::string(k) + ".dt.b_kept_db", db(kept / (src + 1)), 2);
        r.Set(std::string(k) + ".dt.rest_db", db(rest / (src + 1)), 2);
    }
    r.Set("dt.b_loss_db", r.Get("off.dt.b_kept_db") - r.Get("on.dt.b_kept_db"), 2);
    if (o.aStopsS >= 0)
        r.Set("after.b_loss_db", r.Get("off.after.b_kept_db") - r.Get("on.after.b_kept_db"), 2);

    // CPU: B with echo control less B without it, against the codec's own.
    const CodecLoad codec = RunCodec(micA, 2.0);
    r.Set("codec.cpu_ms_per_audio_s", codec.cpuPerAudioSecond() * 1e3, 4);
    const double echoCpu = calls["on"].cpuB - calls["off"].cpuB;
    r.Set("echo.cpu_ms_per_s", echoCpu, 3);
    r.Set("echo.cpu_ratio_to_codec", echoCpu / (codec.cpuPerAudioSecond() * 1e3), 2);
    r.Set("loadavg_end", LoadText());
    r.Write();
    for (const char* k : {"rt_ms", "off.echo_db.after_2s", "on.echo_db.after_2s", "echo.reduction_db.after_2s",
                          "echo.reduction_db.1_2s", "echo.reduction_db.min_window_after_2s",
                          "echo.windows_25db_after_2s", "echo.windows_after_2s", "echo.reduction_db.change_0_2s",
                          "echo.reduction_db.change_after_2s", "noise.off_db", "echo.reduction_db.by_energy.after_2s",
                          "echo.reduction_db.by_energy.1_2s", "dt.b_loss_db", "after.b_loss_db", "off.b.cpu_ms_per_s",
                          "on.b.cpu_ms_per_s", "codec.cpu_ms_per_audio_s", "echo.cpu_ratio_to_codec"})
        printf("%-40s %.2f\n", k, r.Get(k));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    if (o.mode != "run" || o.out.empty()) {
        fprintf(stderr, "usage: bench_echo run --out DIR [--seconds 30] [--profile low|standard] [--echo-delay-ms 30]"
                        " [--echo-gain 0.5] [--change-at S --change-delay-ms D --change-gain G] [--a-stops-at S]"
                        " [--far speech|music] [--noise-dbfs L] [--double-talk-from S]\n");
        return 2;
    }
    InstallStopHandler();
    testsupport::Shell("mkdir -p '" + o.out + "'");
    return run(o);
}
