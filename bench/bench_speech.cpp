// Speech through a harmed network: two TARVOVoIP in two network namespaces,
// the project's relay in a third between them, each endpoint on its own
// virtual card with the card's timeline, and spoken English (espeak-ng) in
// both microphones. One call per network condition, each fault applied both
// ways for the whole call:
//
//   clean, clean again (the floor of every figure), 5 % and 15 % random
//   loss, a 200 ms outage every 5 s, 40 +- 30 ms jitter (uniform per datagram),
//   2 % loss with 40 +- 30 ms in order (a Wi-Fi link),
//   jitter of 40 +- 30, 10-130 and 20-180 ms with every datagram in order, a 300 ms
//   hold every 5 s (nothing lost), a storm (20-180 ms in order for the
//   first 15 s, then clean: how the delay comes back), and 10 % of the
//   datagrams held back 40 ms so that later ones overtake them. --key FILE
//   (an absolute path, mode 0600) makes every call a secure one.
//
// Per call and direction: restarts of each side, silence inserted at the
// receiver where the microphone spoke, time the receiver stretched or cut
// (changes of the mouth-to-ear delay), the delay's median and spread, the
// STOI-like band-envelope correlation of the received speech with the
// microphone's, and the spectral distance of the received speech from the
// first clean call's in aligned 20 ms frames (bench/speech_analysis.h).
//
//   bench_speech run   --out DIR [--seconds 60] [--only NAME,NAME] [--profile low|standard] [--key FILE]
//   bench_speech smoke --out DIR   two short calls; exits 0 when every figure
//                                  came out (77: no root or no espeak-ng/sox)
//
// Writes DIR/results.txt ("key value", per call "<call>.<key>") and per call
// a folder with both endpoints' logs and recordings and the lag tracks;
// bench/make-speech-report turns results into the report's section.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "call_rig.h"
#include "programs.h"
#include "results.h"
#include "speech_analysis.h"
#include "speech_source.h"
#include "wav.h"

using namespace bench;

namespace {

const char* const LOST_LINE = "--Connection is probably lost";
const char* const ESTABLISHED_LINE = "status: established";
const char* const PORT = "10001";
const int SKIP_CODE = 77;
const double MIC_MARGIN_S = 30;     // speech beyond the call's end: start-up and stopping
const double SETTLE_S = 1.0;        // analysis starts this long after both are established
const double END_MARGIN_S = 1.0;    // and ends this long before the first endpoint is stopped
const double MAX_ESTABLISH_S = 20;  // a call under 15 % loss too

struct Condition {
    const char* name;
    const char* text;
    std::vector<std::string> relayFaults;
    double faultSeconds = 0;  // the faults end this long after the call starts (0: never)
};

// After a storm the delay is measured from this long after its end.
const double RETURN_AFTER_S = 10;

const std::vector<Condition> CONDITIONS = {
    {"clean", "clean", {}},
    {"clean2", "clean, again", {}},
    {"loss5", "5 % random loss", {"--drop", "5"}},
    {"loss15", "15 % random loss", {"--drop", "15"}},
    {"outage", "200 ms outage every 5 s", {"--outage", "10", "250"}},
    {"jitter", "40 +- 30 ms jitter", {"--jitter", "10", "70"}},
    {"jitter40", "40 +- 30 ms jitter, in order", {"--jitter", "10", "70", "--in-order", "on"}},
    {"wifi", "2 % loss + 40 +- 30 ms jitter, in order", {"--drop", "2", "--jitter", "10", "70", "--in-order", "on"}},
    {"jitter130", "10-130 ms jitter, in order", {"--jitter", "10", "130", "--in-order", "on"}},
    {"jitter180", "20-180 ms jitter, in order", {"--jitter", "20", "180", "--in-order", "on"}},
    {"hold", "a 300 ms hold every 5 s", {"--hold", "300", "5000", "--in-order", "on"}},
    {"storm", "20-180 ms in order for 15 s, then clean", {"--jitter", "20", "180", "--in-order", "on"}, 15},
    {"reorder", "10 % held back 40 ms (overtaken by later ones)", {"--reorder", "10", "--reorder-ms", "40"}},
};

struct Options {
    std::string mode, out;
    double seconds = -1;
    std::vector<std::string> only;
    std::string profile;  // the endpoints' --profile, or empty for the default
    std::string key;      // the endpoints' --key (secure calls), or empty for plain ones
};

Options parse(int argc, char** argv)
{
    Options o;
    if (argc > 1)
        o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--out") {
            o.out = v;
        } else if (a == "--seconds") {
            o.seconds = atof(v.c_str());
        } else if (a == "--only") {
            std::stringstream s(v);
            std::string name;
            while (std::getline(s, name, ','))
                o.only.push_back(name);
        } else if (a == "--profile") {
            o.profile = v;
        } else if (a == "--key") {
            o.key = v;
        } else {
            o.mode.clear();  // unknown option: usage
        }
    }
    return o;
}

int64_t monoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::map<std::string, double> readCounters(const std::string& path)
{
    std::map<std::string, double> v;
    std::ifstream in(path);
    std::string key;
    double value;
    while (in >> key >> value)
        v[key] = value;
    return v;
}

// One call, as it went: where its analysis window lies on the microphones'
// axis, and what was recorded.
struct Call {
    const Condition* condition = nullptr;
    std::string dir;
    bool ok = false;
    long from = 0, to = 0;                  // microphone samples analysed
    long calm = -1;                         // microphone sample from which the storm is over
    std::vector<int16_t> recA, recB;        // what A's and B's speakers played
};

bool runCall(const Condition& c, const std::string& out, double seconds, const std::string& profile,
             const std::string& key, Results& r,
             Call& call)
{
    call.condition = &c;
    call.dir = out + "/" + c.name;
    testsupport::Shell("rm -rf '" + call.dir + "' && mkdir -p '" + call.dir + "'");
    const std::string k = std::string(c.name) + ".";
    CallRig rig(call.dir, BuiltPrograms(), Link::Relayed);
    if (!rig.ok()) {
        fprintf(stderr, "bench_speech: could not set up the namespaces\n");
        return false;
    }
    // One time axis for both cards: sample k of either microphone is heard,
    // and sample k of either recording played, at origin + k / 8000.
    const int64_t originNs = monoNs();
    const double origin = originNs * 1e-9;
    for (Endpoint* e : {&rig.A(), &rig.B()}) {
        EndpointSpec s;
        s.capture = "wav:" + out + "/mic-" + e->name + ".wav";
        // Quoted: alsa-lib on a 32-bit system cuts a bare number to 32 bits.
        s.cardOptions = {{"timeline", "true"}, {"timeline_origin_ns", "\"" + std::to_string(originNs) + "\""}};
        if (!profile.empty())
            s.options = {"--profile", profile};
        if (!key.empty())
            s.options.insert(s.options.end(), {"--key", key});
        rig.Configure(*e, s);
    }
    const testsupport::NetnsRelayChain& net = *rig.chain();
    const std::string counters = call.dir + "/relay.counters";
    std::vector<std::string> relay = {BuiltPrograms().relay, "relay", "--a", net.relayA, net.addrA, "--b",
                                      net.relayB, net.addrB, "--port", PORT, "--seed", "7", "--counters",
                                      counters, "--max-seconds", std::to_string(static_cast<int>(seconds + 60))};
    relay.insert(relay.end(), c.relayFaults.begin(), c.relayFaults.end());
    testsupport::SpawnOptions ro;
    ro.argv = testsupport::NetnsPair::ExecIn(net.relay, relay);
    ro.stdoutPath = ro.stderrPath = call.dir + "/relay.txt";
    testsupport::Process relayProc(ro);
    for (int i = 0; i < 250 && !testsupport::FileExists(counters); ++i)
        SleepFor(0.02);

    rig.StartEndpoint(rig.B());
    SleepFor(0.2);
    const double start = MonoNow();
    rig.StartEndpoint(rig.A());
    if (!rig.WaitLine(rig.A(), ESTABLISHED_LINE, MAX_ESTABLISH_S) ||
        !rig.WaitLine(rig.B(), ESTABLISHED_LINE, MAX_ESTABLISH_S)) {
        fprintf(stderr, "bench_speech: %s: the call was not established\n", c.name);
        r.Set(k + "error", "not established");
        return false;
    }
    const double established =
        std::max(rig.LineTime(rig.A(), ESTABLISHED_LINE), rig.LineTime(rig.B(), ESTABLISHED_LINE));
    r.Set(k + "established_after_s", established - start, 3);
    if (c.faultSeconds > 0) {
        // The relay's faults end (SIGUSR2 switches them off).
        SleepFor(start + c.faultSeconds - MonoNow());
        relayProc.Signal(SIGUSR2);
        call.calm = static_cast<long>((MonoNow() + RETURN_AFTER_S - origin) * SPEECH_RATE);
    }
    SleepFor(start + seconds - MonoNow());
    const double stop = MonoNow();
    r.Set(k + "call_s", stop - start, 1);
    r.Set(k + "loadavg_end", LoadText());
    rig.StopEndpoint(rig.A());
    rig.StopEndpoint(rig.B());
    relayProc.Signal(SIGINT);
    relayProc.Wait(testsupport::Millis(3000));

    for (Endpoint* e : {&rig.A(), &rig.B()})
        r.Set(k + "restarts." + e->name, static_cast<double>(rig.Count(*e, LOST_LINE)), 0);
    const std::map<std::string, double> rc = readCounters(counters);
    for (const char* dir : {"a2b", "b2a"})
        for (const char* what : {"received", "dropped", "delivered33"}) {
            auto it = rc.find(std::string(dir) + "_" + what);
            r.Set(k + "relay." + dir + "." + what, it == rc.end() ? NAN : it->second, 0);
        }
    call.from = static_cast<long>((established + SETTLE_S - origin) * SPEECH_RATE);
    call.to = static_cast<long>((stop - END_MARGIN_S - origin) * SPEECH_RATE);
    r.Set(k + "analysed_s", static_cast<double>(call.to - call.from) / SPEECH_RATE, 1);
    call.recA = testsupport::ReadWavSamples(rig.A().recording);
    call.recB = testsupport::ReadWavSamples(rig.B().recording);
    call.ok = !stopRequested;
    return call.ok;
}

void writeTrack(const std::string& path, const LagTrack& t)
{
    std::ofstream f(path);
    f << "# mic_s lag_ms score\n";
    for (const LagPoint& p : t.points)
        f << static_cast<double>(p.mic) / SPEECH_RATE << " " << p.lag * 1000.0 / SPEECH_RATE << " " << p.score
          << "\n";
}

struct Tracks {
    LagTrack ab, ba;
};

// The figures of one call's direction. ref is the clean call to compare with
// (none for the clean call itself).
void analyse(Results& r, const Call& c, const std::vector<int16_t>& mic, bool ab, const LagTrack& t,
             const Call* ref, const LagTrack* refTrack)
{
    const std::string k = std::string(c.condition->name) + "." + (ab ? "ab" : "ba") + ".";
    const std::vector<int16_t>& rec = ab ? c.recB : c.recA;
    r.Set(k + "speech_windows", static_cast<double>(t.speechWindows), 0);
    r.Set(k + "found_windows", static_cast<double>(t.points.size()), 0);
    std::vector<double> lagMs;
    for (const LagPoint& p : t.points)
        lagMs.push_back(p.lag * 1000.0 / SPEECH_RATE);
    const Stats s = Summarize(lagMs);
    r.SetStats(k + "m2e", s, 1);
    r.Set(k + "m2e.spread", s.p95 - s.p05, 1);
    const DelayChanges d = DelaySteps(t);
    r.Set(k + "stretched_ms", d.stretchedMs, 1);
    r.Set(k + "cut_ms", d.cutMs, 1);
    r.Set(k + "delay_steps", static_cast<double>(d.steps), 0);
    const SilenceFigures sil = InsertedSilence(mic, rec, t, c.from, c.to);
    r.Set(k + "speech_frames", static_cast<double>(sil.speechFrames), 0);
    r.Set(k + "silence_ms", sil.silentMs(), 0);
    r.Set(k + "silence_pct", sil.speechFrames ? 100.0 * sil.silentFrames / sil.speechFrames : NAN, 2);
    r.Set(k + "stoi", StoiLike(mic, rec, t, c.from, c.to), 3);
    if (c.calm >= 0) {
        // The delay once the storm is RETURN_AFTER_S over.
        std::vector<double> after;
        for (const LagPoint& p : t.points)
            if (p.mic >= c.calm)
                after.push_back(p.lag * 1000.0 / SPEECH_RATE);
        const Stats a = Summarize(after);
        r.Set(k + "m2e_calm.median", a.median, 1);
        r.Set(k + "m2e_calm.n", static_cast<double>(a.n), 0);
    }
    if (!ref)
        return;
    // Where both calls were analysed.
    const std::vector<double> dist = FrameDistances(mic, rec, t, ab ? ref->recB : ref->recA, *refTrack,
                                                    std::max(c.from, ref->from), std::min(c.to, ref->to));
    const Stats ds = Summarize(dist);
    r.Set(k + "lsd.frames", static_cast<double>(ds.n), 0);
    r.Set(k + "lsd.mean", ds.mean, 2);
    r.Set(k + "lsd.median", ds.median, 2);
    r.Set(k + "lsd.p95", ds.p95, 2);
    size_t over = 0;
    for (double v : dist)
        over += v > 10.0;
    r.Set(k + "lsd.over10_pct", dist.empty() ? NAN : 100.0 * over / dist.size(), 2);
}

int run(const Options& o, bool smoke)
{
    const double seconds = o.seconds > 0 ? o.seconds : (smoke ? 10 : 60);
    Results r(o.out);
    MachineInto(r);
    r.Set("mode", smoke ? "smoke" : "run");
    r.Set("seconds", seconds, 0);
    r.Set("profile", o.profile.empty() ? "standard" : o.profile);
    r.Set("secure", o.key.empty() ? "no" : "yes");
    if (!MakeSpeech(o.out, "a", "en-us", seconds + MIC_MARGIN_S) ||
        !MakeSpeech(o.out, "b", "en-gb+f3", seconds + MIC_MARGIN_S)) {
        fprintf(stderr, "bench_speech: could not make the speech (espeak-ng, sox)\n");
        return smoke ? SKIP_CODE : 1;
    }
    const std::vector<int16_t> micA = testsupport::ReadWavSamples(o.out + "/mic-a.wav");
    const std::vector<int16_t> micB = testsupport::ReadWavSamples(o.out + "/mic-b.wav");
    std::vector<std::string> names;
    for (const Condition& c : CONDITIONS)
        if (smoke ? (std::string(c.name) == "clean" || std::string(c.name) == "loss5")
                  : o.only.empty() || std::find(o.only.begin(), o.only.end(), c.name) != o.only.end())
            names.push_back(c.name);
    if (std::find(names.begin(), names.end(), "clean") == names.end())
        names.insert(names.begin(), "clean");  // the reference of the spectral distance
    std::vector<Call> calls;
    std::string done;
    for (const std::string& n : names) {
        const Condition& c = *std::find_if(CONDITIONS.begin(), CONDITIONS.end(),
                                           [&](const Condition& x) { return n == x.name; });
        printf("bench_speech: %s, %.0f s\n", c.text, seconds);
        fflush(stdout);
        Call call;
        runCall(c, o.out, seconds, o.profile, o.key, r, call);
        if (stopRequested)
            break;
        r.Set(n + ".title", c.text);
        done += (done.empty() ? "" : ",") + n;
        calls.push_back(std::move(call));
    }
    r.Set("calls", done);
    std::vector<Tracks> tracks(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].ok)
            continue;
        tracks[i].ab = TrackLag(micA, calls[i].recB, calls[i].from, calls[i].to);
        tracks[i].ba = TrackLag(micB, calls[i].recA, calls[i].from, calls[i].to);
        writeTrack(calls[i].dir + "/lag-ab.dat", tracks[i].ab);
        writeTrack(calls[i].dir + "/lag-ba.dat", tracks[i].ba);
    }
    const Call* ref = !calls.empty() && calls[0].ok ? &calls[0] : nullptr;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].ok)
            continue;
        const bool self = &calls[i] == ref;
        analyse(r, calls[i], micA, true, tracks[i].ab, self ? nullptr : ref, ref ? &tracks[0].ab : nullptr);
        analyse(r, calls[i], micB, false, tracks[i].ba, self ? nullptr : ref, ref ? &tracks[0].ba : nullptr);
    }
    r.Write();
    if (!smoke)
        return 0;
    // The smoke run asserts only that every figure came out.
    bool ok = calls.size() == 2 && calls[0].ok && calls[1].ok;
    for (const char* key : {"clean.ab.m2e.median", "clean.ba.m2e.median", "loss5.ab.m2e.median", "loss5.ab.stoi",
                            "loss5.ab.lsd.mean", "loss5.ba.lsd.mean", "loss5.ab.silence_pct", "loss5.restarts.a"}) {
        const double v = r.Get(key);
        const bool good = std::isfinite(v) && v >= 0;
        printf("%-24s %s\n", key, good ? std::to_string(v).c_str() : "MISSING");
        ok = ok && good;
    }
    printf("smoke: %s\n", ok ? "figures produced" : "figures missing");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    if (o.out.empty() || (o.mode != "run" && o.mode != "smoke")) {
        fprintf(stderr,
                "usage: bench_speech run|smoke --out DIR [--seconds S] [--only NAME,NAME] [--profile low|standard] "
                "[--key FILE]\n");
        return 2;
    }
    if (!testsupport::RunningAsRoot()) {
        fprintf(stderr, "bench_speech: needs root (network namespaces)\n");
        return o.mode == "smoke" ? SKIP_CODE : 1;
    }
    testsupport::Shell("mkdir -p '" + o.out + "'");
    InstallStopHandler();
    signal(SIGPIPE, SIG_IGN);
    const int rc = run(o, o.mode == "smoke");
    if (stopRequested) {
        fprintf(stderr, "bench_speech: interrupted; namespaces removed\n");
        return 130;
    }
    return rc;
}
