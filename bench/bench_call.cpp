// Measurements of a two-endpoint call on the virtual sound cards: real
// programs in two network namespaces (removed again, also when interrupted),
// each on its own card. Writes results.txt ("key value") and data files into
// the output directory; bench/make-report turns them into the report.
//
//   bench_call call   --out DIR [--seconds 600] [--skew 500] [--valgrind-a]
//       TARVOVoIP <-> TARVOVoIP: mouth-to-ear latency of chirps both ways,
//       CPU, wake-ups and memory of both processes, libgsm alone beside it.
//   bench_call outage --out DIR [--outages 5]
//       B stopped for 1 s and resumed, again and again: A's detection,
//       re-establishment and audio again; before that, A alone waiting for
//       a silent peer.
//   bench_call skew   --out DIR [--seconds 180] [--skew 500]
//       bench_endpoint <-> bench_endpoint: blocks stretched and shrunk.
//   bench_call soak   --out DIR [--seconds 3600] [--skew 500]
//       TARVOVoIP <-> bench_endpoint: memory over time, restarts, playout.
//   bench_call smoke  --out DIR
//       a short call; exits 0 when every figure was produced (77: no root).
//
// The card's skew is applied to A's card; B's runs at the nominal rate.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "call_analysis.h"
#include "call_rig.h"
#include "programs.h"
#include "codec_load.h"
#include "results.h"
#include "cprofile.h"
#include "wav.h"

using namespace bench;

namespace {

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

// -------------------------------------------------------------- options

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

Options parse(int argc, char** argv)
{
    Options o;
    if (argc > 1)
        o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--valgrind-a") {
            o.valgrindA = true;
            continue;
        }
        if (a == "--timeline") {
            o.timeline = true;
            continue;
        }
        if (i + 1 >= argc)
            break;
        std::string v = argv[++i];
        if (a == "--out")
            o.out = v;
        else if (a == "--seconds")
            o.seconds = atof(v.c_str());
        else if (a == "--skew")
            o.skew = atof(v.c_str());
        else if (a == "--outages")
            o.outages = atoi(v.c_str());
        else if (a == "--profile")
            o.profile = v;
        else if (a == "--card")
            o.card = v;
    }
    return o;
}

// One period of a looped microphone, and where its events fall over
// `seconds` of capture.
std::vector<int16_t> chirpLoop(size_t spacing, size_t offset, double seconds, std::vector<size_t>& starts)
{
    std::vector<size_t> one;
    std::vector<int16_t> loop = MakeChirpTrain(spacing, RATE, offset, spacing, one);
    starts.clear();
    for (size_t at = offset; at < seconds * RATE; at += spacing)
        starts.push_back(at);
    return loop;
}

// -------------------------------------------------------------- results

// -------------------------------------------------------------- the device values

struct Granted {
    unsigned capturePeriod = DEFAULT_PERIOD;
    unsigned playPeriod = DEFAULT_PERIOD;
    unsigned playBuffer = DEFAULT_BUFFER;
    unsigned frameBytes = 2;
    bool fromDump = false;
};

Granted granted(const std::string& dump)
{
    Granted g;
    auto num = [&](const char* section, const char* key, unsigned fallback) {
        std::string v = DumpValue(dump, section, key);
        return v.empty() ? fallback : static_cast<unsigned>(atoi(v.c_str()));
    };
    g.fromDump = !DumpValue(dump, "PLAYBACK", "Period frames").empty();
    g.capturePeriod = num("CAPTURE", "Period frames", DEFAULT_PERIOD);
    g.playPeriod = num("PLAYBACK", "Period frames", DEFAULT_PERIOD);
    g.playBuffer = num("PLAYBACK", "Buffer frames", DEFAULT_BUFFER);
    g.frameBytes = num("PLAYBACK", "Frame bytes", 2);
    return g;
}

// -------------------------------------------------------------- /proc windows

struct Window {
    ProcSample from, to;
};

void procInto(Results& r, const std::string& who, const Window& w, bool device, std::ofstream* threads)
{
    const double dt = w.to.t - w.from.t;
    if (dt <= 0 || !w.from.alive || !w.to.alive)
        return;
    const std::string k = "proc." + who;
    r.Set(k + ".window_s", dt, 1);
    r.Set(k + ".cpu_ms_per_s", (w.to.cpuSec() - w.from.cpuSec()) / dt * 1e3, 3);
    r.Set(k + ".utime_ms_per_s", (w.to.utimeSec - w.from.utimeSec) / dt * 1e3, 3);
    r.Set(k + ".stime_ms_per_s", (w.to.stimeSec - w.from.stimeSec) / dt * 1e3, 3);
    r.Set(k + ".hwm_kb", static_cast<double>(w.to.hwmKb), 0);
    r.Set(k + ".rss_kb", static_cast<double>(w.to.rssKb), 0);
    // Per thread, over the threads that lived through the whole window.
    double run = 0, ctx = 0;
    bool same = w.from.tasks.size() == w.to.tasks.size();
    for (size_t i = 0; same && i < w.to.tasks.size(); ++i)
        same = w.from.tasks[i].tid == w.to.tasks[i].tid;
    static const char* const DEVICE_ROLES[] = {"main", "supervision", "capture", "send", "receive", "playback", "dump"};
    static const char* const ENGINE_ROLES[] = {"main", "supervision", "capture", "send", "receive", "playback"};
    const char* const* roles = device ? DEVICE_ROLES : ENGINE_ROLES;
    const size_t roleCount = device ? 7 : 6;
    for (size_t i = 0; i < w.to.tasks.size(); ++i) {
        const TaskSample& b = w.to.tasks[i];
        auto a = std::find_if(w.from.tasks.begin(), w.from.tasks.end(), [&](const TaskSample& t) { return t.tid == b.tid; });
        if (a == w.from.tasks.end())
            continue;
        const double c = (b.runSec - a->runSec) / dt * 1e3, v = (b.vctx - a->vctx) / dt;
        run += c;
        ctx += v;
        if (threads) {
            std::string role = same && w.to.tasks.size() == roleCount ? roles[i] : "tid" + std::to_string(b.tid);
            *threads << who << " " << role << " " << c << " " << v << "\n";
            r.Set("thread." + who + "." + role + ".cpu_ms_per_s", c, 3);
            r.Set("thread." + who + "." + role + ".wakeups_per_s", v, 1);
        }
    }
    r.Set(k + ".sched_ms_per_s", run, 3);
    r.Set(k + ".wakeups_per_s", ctx, 1);
    r.Set(k + ".threads_same", same ? "yes" : "no");
}

void procSeriesLine(std::ofstream& f, double t0, const ProcSample& s)
{
    if (s.alive)
        f << (s.t - t0) << " " << s.cpuSec() << " " << s.vctx() << " " << s.rssKb << " " << s.hwmKb << "\n";
}

// -------------------------------------------------------------- latency

struct Direction {
    Endpoint* from;
    Endpoint* to;
    std::vector<size_t> starts;   // events in the sender's microphone
    double fromPpm, toPpm;
};

// Times of the sender's datagrams as seen in B's namespace.
std::vector<double> sendTimes(const std::vector<PacketObs>& packets, const Endpoint& sender)
{
    std::vector<double> t;
    for (const PacketObs& p : packets)
        if (CallRig::AddrText(p.src) == sender.addr)
            t.push_back(p.t);
    std::sort(t.begin(), t.end());
    return t;
}

// The gaps between one sender's datagrams on the wire, what the receiver's
// playout queue has to absorb: nominally 20 ms; from a card woken once per
// 21.25 ms period most are one period and one in 17 is near zero.
void gapsInto(Results& r, const std::string& key, const std::vector<double>& t)
{
    std::vector<double> g;
    size_t nearZero = 0, onePeriod = 0;
    double dev = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        const double ms = (t[i] - t[i - 1]) * 1e3;
        g.push_back(ms);
        nearZero += ms < 3;
        onePeriod += ms >= 12 && ms < 32;
        dev += std::fabs(ms - 20.0);
    }
    if (g.empty())
        return;
    r.SetStats(key, Summarize(g));
    r.Set(key + ".near_zero_pct", 100.0 * nearZero / g.size(), 1);
    r.Set(key + ".one_period_pct", 100.0 * onePeriod / g.size(), 1);
    r.Set(key + ".mean_abs_dev_ms", dev / g.size(), 2);
}

const char* const LOST_LINE = "--Connection is probably lost";

// First "lost" line of either endpoint after the call was established.
double firstRestart(CallRig& rig, const Direction& d, double after)
{
    double cut = 1e300;
    for (Endpoint* e : {d.from, d.to}) {
        double t = rig.LineTime(*e, LOST_LINE, after);
        if (t >= 0)
            cut = std::min(cut, t);
    }
    return cut;
}

void latencyInto(Results& r, CallRig& rig, const Direction& d, const Granted& sender, const Granted& receiver,
                 double established, const std::string& outDir)
{
    const std::string key = "latency." + d.from->name + d.to->name;
    const double rFrom = CardRate(RATE, d.fromPpm), rTo = CardRate(RATE, d.toPpm);
    const std::vector<double> sends = sendTimes(rig.sniffer()->Packets(), *d.from);
    std::vector<SizeObs> sizes = rig.watcher().Sizes(d.to->recId);
    // The card's open writes an empty recording; the first data is the primed silence.
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [](const SizeObs& o) { return o.frames == 0; }),
                sizes.end());
    r.Set(key + ".datagrams_seen", static_cast<double>(sends.size()), 0);
    gapsInto(r, "gaps." + d.from->name + d.to->name, sends);
    r.Set(key + ".writes_seen", static_cast<double>(sizes.size()), 0);
    if (sends.size() < 10 || sizes.size() < 10) {
        r.Set(key + ".error", "too few datagrams or recorded writes");
        return;
    }
    // Device clocks: the sender's capture stream started one period before
    // its first datagram; the receiver's playback stream at its first write
    // (the primed silence, which starts it).
    const double capPeriod = sender.capturePeriod / rFrom;
    const double playPeriod = receiver.playPeriod / rTo;
    const double t0Cap = ClockOrigin(sends, sends.front() - capPeriod, capPeriod);
    std::vector<double> writeStamps;
    for (const SizeObs& o : sizes)
        writeStamps.push_back(o.t);
    const double t0Play = ClockOrigin(writeStamps, sizes.front().t, playPeriod);
    const double cut = firstRestart(rig, d, established);

    const std::vector<int16_t> rec = testsupport::ReadWavSamples(d.to->recording);
    const std::vector<float> chirp = MakeChirp(RATE);
    std::ofstream dat(outDir + "/" + key + ".dat");
    dat << "# call_min latency_ms capture_ms network_and_playout_ms device_ms score\n";
    std::vector<double> lat, cap, mid, dev, when;
    size_t missed = 0;
    const uint64_t cutFrames = cut < 1e299 ? [&] {
        uint64_t f = 0;
        for (const SizeObs& o : sizes)
            if (o.t < cut)
                f = o.frames;
        return f;
    }() : sizes.back().frames;
    for (size_t m : d.starts) {
        const double mouth = t0Cap + m / rFrom;
        if (mouth < established + 0.5 || mouth > cut - 1.0 || mouth > sizes.back().t - 1.0)
            continue;
        const long from = static_cast<long>((mouth + SEARCH_FROM_S - t0Play) * rTo);
        const long to = std::min(static_cast<long>((mouth + SEARCH_TO_S - t0Play) * rTo), static_cast<long>(cutFrames));
        double score = 0;
        long n = FindTemplate(rec, chirp, from, to, score);
        if (n < 0 || score < MIN_SCORE) {
            ++missed;
            continue;
        }
        const double ear = t0Play + n / rTo;
        const double written = WriteTime(sizes, static_cast<uint64_t>(n));
        const size_t block = m / BLOCK_FRAMES;
        const double full = t0Cap + (block + 1) * BLOCK_FRAMES / rFrom;
        auto s = std::lower_bound(sends.begin(), sends.end(), full);
        const double sent = s == sends.end() ? NAN : *s;
        lat.push_back((ear - mouth) * 1e3);
        cap.push_back((sent - mouth) * 1e3);
        mid.push_back((written - sent) * 1e3);
        dev.push_back((ear - written) * 1e3);
        when.push_back((mouth - established) / 60.0);
        char line[256];
        snprintf(line, sizeof line, "%.4f %.3f %.3f %.3f %.3f %.3f\n", when.back(), lat.back(), cap.back(),
                 mid.back(), dev.back(), score);
        dat << line;
    }
    r.SetStats(key, Summarize(lat));
    r.Set(key + ".missed", static_cast<double>(missed), 0);
    r.Set(key + ".capture_median", Summarize(cap).median, 2);
    r.Set(key + ".network_playout_median", Summarize(mid).median, 2);
    r.Set(key + ".device_median", Summarize(dev).median, 2);
    r.Set(key + ".restart_cut", cut < 1e299 ? "yes" : "no");
    if (lat.size() >= 2) {
        Fit f = LinearFit(when, lat);
        r.Set(key + ".slope_ms_per_min", f.slope, 3);
        std::vector<double> first, last;
        const double span = when.back();
        for (size_t i = 0; i < lat.size(); ++i) {
            if (when[i] < when.front() + 1.0)
                first.push_back(lat[i]);
            if (when[i] > span - 1.0)
                last.push_back(lat[i]);
        }
        r.Set(key + ".first_minute_median", Summarize(first).median, 2);
        r.Set(key + ".last_minute_median", Summarize(last).median, 2);
        r.Set(key + ".span_min", span - when.front(), 2);
    }
    // The device-buffer delay at each write: what was queued in the card
    // (write position minus the playback clock's position) when it was written.
    std::vector<double> delay;
    for (size_t i = 1; i < sizes.size(); ++i) {
        if (sizes[i].t >= cut)
            break;
        delay.push_back((static_cast<double>(sizes[i].frames) - (sizes[i].t - t0Play) * rTo) / rTo * 1e3);
    }
    r.SetStats("device_delay." + d.to->name, Summarize(delay));
    // The floor of the design: one capture block, the playout band's level
    // (the prefill it is steered around), the primed playback buffer.
    const double block = BLOCK_FRAMES * 1e3 / RATE;
    const SProfile* profile = FindProfile(r.GetText("profile").c_str());
    const double band = (profile ? profile->prefillPeriods : PROFILE_STANDARD.prefillPeriods) * receiver.playPeriod *
                        1e3 / RATE;
    const double primed = receiver.playBuffer * 1e3 / RATE;
    r.Set("floor." + d.from->name + d.to->name + ".block_ms", block, 2);
    r.Set("floor." + d.from->name + d.to->name + ".band_ms", band, 2);
    r.Set("floor." + d.from->name + d.to->name + ".primed_ms", primed, 2);
    r.Set("floor." + d.from->name + d.to->name + ".total_ms", block + band + primed, 2);
    r.Set("floor." + d.from->name + d.to->name + ".from_dump", receiver.fromDump ? "yes" : "no");
}

// Mouth-to-ear on cards that share one timeline: a chirp at source frame m
// of the sender's microphone was heard at origin + m / rate, and frame n of
// the receiver's recording played at origin + n / rate, so the lag is read
// off the two files. Events from half a second after the call was
// established to a second before it ended.
void timelineLatencyInto(Results& r, const Direction& d, double originS, double established, double ended,
                         const std::string& outDir)
{
    const std::string key = "timeline." + d.from->name + d.to->name;
    const std::vector<int16_t> rec = testsupport::ReadWavSamples(d.to->recording);
    const std::vector<float> chirp = MakeChirp(RATE);
    std::ofstream dat(outDir + "/" + key + ".dat");
    dat << "# call_s latency_ms score\n";
    std::vector<double> lat;
    size_t missed = 0;
    for (size_t m : d.starts) {
        const double mouth = originS + static_cast<double>(m) / RATE;
        if (mouth < established + 0.5 || mouth > ended - 1.0)
            continue;
        const long from = static_cast<long>(m + SEARCH_FROM_S * RATE);
        const long to = std::min(static_cast<long>(m + SEARCH_TO_S * RATE), static_cast<long>(rec.size()));
        double score = 0;
        const long n = FindTemplate(rec, chirp, from, to, score);
        if (n < 0 || score < MIN_SCORE) {
            ++missed;
            continue;
        }
        lat.push_back((n - static_cast<double>(m)) * 1e3 / RATE);
        char line[128];
        snprintf(line, sizeof line, "%.3f %.3f %.3f\n", mouth - established, lat.back(), score);
        dat << line;
    }
    r.SetStats(key, Summarize(lat));
    r.Set(key + ".missed", static_cast<double>(missed), 0);
}

// -------------------------------------------------------------- runs

int runCall(const Options& o, bool smoke)
{
    const double seconds = o.seconds > 0 ? o.seconds : (smoke ? 12 : 600);
    Results r(o.out);
    MachineInto(r);
    r.Set("mode", smoke ? "smoke" : "call");
    r.Set("skew_ppm", o.skew, 1);
    r.Set("profile", o.profile);
    r.Set("card", o.card.empty() ? "-" : o.card);
    CallRig rig(o.out, BuiltPrograms());
    if (!rig.ok() || !rig.sniffer()->ok()) {
        fprintf(stderr, "bench_call: could not set up the namespaces or the packet tap\n");
        return 1;
    }
    Direction ab{&rig.A(), &rig.B(), {}, o.skew, 0};
    Direction ba{&rig.B(), &rig.A(), {}, 0, o.skew};
    // Looped microphones of one event each: the card holds its source in
    // memory, so a long file would show up in the endpoint's resident size.
    testsupport::WriteWav(o.out + "/mic-a.wav", chirpLoop(SPACING_A, EVENT_OFFSET_A, seconds + 10, ab.starts));
    testsupport::WriteWav(o.out + "/mic-b.wav", chirpLoop(SPACING_B, EVENT_OFFSET_B, seconds + 10, ba.starts));
    EndpointSpec sa, sb;
    sa.capture = "wav:" + o.out + "/mic-a.wav";
    sa.skewPpm = o.skew;
    sb.capture = "wav:" + o.out + "/mic-b.wav";
    sa.loop = sb.loop = true;
    if (o.profile != "standard")
        sa.options = sb.options = {"--profile", o.profile};
    sa.card = sb.card = o.card;
    double originS = 0;
    if (o.timeline) {
        // The origin from this process's clock, just before the programs start.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        originS = now.tv_sec + now.tv_nsec / 1e9;
        const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        sa.card = sb.card = o.card + " timeline true timeline_origin_ns \"" + std::to_string(ns) + "\"";
        r.Set("timeline", "yes");
    }
    if (o.valgrindA)
        sa.wrapper = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + o.out + "/callgrind.out.%p"};
    rig.Configure(rig.A(), sa);
    rig.Configure(rig.B(), sb);
    // B first, so that A's datagrams never meet a closed port.
    rig.StartEndpoint(rig.B());
    SleepFor(o.valgrindA ? 0.1 : 0.2);
    const double callStart = MonoNow();
    rig.StartEndpoint(rig.A());
    if (!rig.WaitLine(rig.A(), "status: established", o.valgrindA ? 60 : 15) ||
        !rig.WaitLine(rig.B(), "status: established", 15)) {
        fprintf(stderr, "bench_call: the call was not established\n");
        r.Set("error", "not established");
        r.Write();
        return 1;
    }
    const double established = std::max(rig.LineTime(rig.A(), "status: established"), rig.LineTime(rig.B(), "status: established"));
    r.Set("established_after_s", established - callStart, 3);
    SleepFor(SETTLE_S);
    std::ofstream seriesA(o.out + "/proc-a.dat"), seriesB(o.out + "/proc-b.dat");
    seriesA << "# t_s cpu_s vctx rss_kb hwm_kb\n";
    seriesB << "# t_s cpu_s vctx rss_kb hwm_kb\n";
    Window wa, wb;
    wa.from = SampleProc(rig.A().pid());
    wb.from = SampleProc(rig.B().pid());
    if (o.valgrindA)
        testsupport::Shell("callgrind_control -z " + std::to_string(rig.A().pid()) + " >/dev/null 2>&1");
    const double windowStart = MonoNow();
    const double end = callStart + seconds;
    while (MonoNow() < end && !stopRequested) {
        SleepFor(std::min(1.0, end - MonoNow()));
        procSeriesLine(seriesA, callStart, SampleProc(rig.A().pid()));
        procSeriesLine(seriesB, callStart, SampleProc(rig.B().pid()));
    }
    wa.to = SampleProc(rig.A().pid());
    wb.to = SampleProc(rig.B().pid());
    if (o.valgrindA) {
        testsupport::Shell("callgrind_control -d window " + std::to_string(rig.A().pid()) + " >/dev/null 2>&1");
        r.Set("callgrind.window_s", MonoNow() - windowStart, 3);
    }
    r.Set("call_s", MonoNow() - callStart, 1);
    r.Set("loadavg_end", LoadText());
    const std::string dumpA = rig.Dump(rig.A()), dumpB = rig.Dump(rig.B());
    std::ofstream(o.out + "/a/dump.txt") << dumpA;
    std::ofstream(o.out + "/b/dump.txt") << dumpB;
    rig.StopEndpoint(rig.A());
    rig.StopEndpoint(rig.B());

    std::ofstream threads(o.out + "/threads.dat");
    threads << "# endpoint thread cpu_ms_per_s wakeups_per_s\n";
    procInto(r, "a", wa, true, &threads);
    procInto(r, "b", wb, true, &threads);
    for (Endpoint* e : {&rig.A(), &rig.B()})
        r.Set("restarts." + e->name, static_cast<double>(rig.Count(*e, LOST_LINE)), 0);
    const Granted ga = granted(dumpA), gb = granted(dumpB);
    if (o.timeline) {
        const double ended = MonoNow();
        timelineLatencyInto(r, ab, originS, established, ended, o.out);
        timelineLatencyInto(r, ba, originS, established, ended, o.out);
        // The design floor of the profile, as latencyInto gives it.
        const SProfile* profile = FindProfile(o.profile.c_str());
        for (const Direction* d : {&ab, &ba}) {
            const Granted& g = d == &ab ? gb : ga;
            const double floor = BLOCK_FRAMES * 1e3 / RATE +
                                 (profile ? profile->prefillPeriods : 5) * g.playPeriod * 1e3 / RATE +
                                 g.playBuffer * 1e3 / RATE;
            r.Set("floor." + d->from->name + d->to->name + ".total_ms", floor, 2);
        }
    } else {
        latencyInto(r, rig, ab, ga, gb, established, o.out);
        latencyInto(r, rig, ba, gb, ga, established, o.out);
    }

    // libgsm alone, coding the same audio as A's microphone.
    const std::vector<int16_t> mic = testsupport::ReadWavSamples(o.out + "/mic-a.wav");
    CodecLoad codec = RunCodec(mic, smoke ? 0.2 : 2.0);
    r.Set("codec.audio_s", codec.audioSeconds, 1);
    r.Set("codec.cpu_ms_per_audio_s", codec.cpuPerAudioSecond() * 1e3, 4);
    for (const char* who : {"a", "b"}) {
        const std::string k = std::string("proc.") + who + ".cpu_ms_per_s";
        if (r.Has(k) && codec.cpuPerAudioSecond() > 0) {
            r.Set(std::string("proc.") + who + ".cpu_ratio_to_codec", r.Get(k) / (codec.cpuPerAudioSecond() * 1e3), 2);
            r.Set(std::string("proc.") + who + ".sched_ratio_to_codec",
                  r.Get(std::string("proc.") + who + ".sched_ms_per_s") / (codec.cpuPerAudioSecond() * 1e3), 2);
        }
    }
    r.Write();
    if (!smoke)
        return 0;
    // The smoke run asserts only that figures were produced.
    bool ok = true;
    for (const char* k : {"latency.ab.n", "proc.a.cpu_ms_per_s", "proc.a.sched_ms_per_s", "proc.a.wakeups_per_s",
                          "proc.a.hwm_kb", "codec.cpu_ms_per_audio_s", "floor.ab.total_ms"}) {
        double v = r.Get(k);
        bool good = std::isfinite(v) && v > 0;
        printf("%-28s %s\n", k, good ? std::to_string(v).c_str() : "MISSING");
        ok = ok && good;
    }
    double lat = r.Get("latency.ab.median");
    ok = ok && std::isfinite(lat) && lat > 1 && lat < 5000;
    printf("smoke: %s\n", ok ? "figures produced" : "figures missing");
    return ok ? 0 : 1;
}

// Audio again in e's recording after t: the first sounding block written
// after the primed silence of the restarted call.
struct Recovery {
    double established = NAN, written = NAN, played = NAN;
};

Recovery recovery(CallRig& rig, const Endpoint& e, double up, double ppm, const Granted& g)
{
    Recovery rv;
    double est = rig.LineTime(e, "status: established", up);
    if (est >= 0)
        rv.established = est - up;
    const std::vector<SizeObs> sizes = rig.watcher().Sizes(e.recId);
    size_t first = 0;
    while (first < sizes.size() && sizes[first].t < up)
        ++first;
    if (first >= sizes.size())
        return rv;
    const uint64_t base = first > 0 ? sizes[first - 1].frames : 0;
    const double rate = CardRate(RATE, ppm);
    const std::vector<int16_t> rec = testsupport::ReadWavSamples(e.recording);
    for (uint64_t n = base + g.playBuffer; n + BLOCK_FRAMES <= rec.size(); n += BLOCK_FRAMES / 4) {
        double sum = 0;
        for (unsigned i = 0; i < BLOCK_FRAMES; ++i)
            sum += static_cast<double>(rec[n + i]) * rec[n + i];
        if (std::sqrt(sum / BLOCK_FRAMES) < AUDIO_RMS)
            continue;
        rv.written = WriteTime(sizes, n) - up;
        std::vector<double> stamps;
        for (size_t i = first; i < sizes.size() && sizes[i].t < sizes[first].t + 2.0; ++i)
            stamps.push_back(sizes[i].t);
        const double t0 = ClockOrigin(stamps, sizes[first].t, g.playPeriod / rate);
        rv.played = t0 + (n - base) / rate - up;
        break;
    }
    return rv;
}

int runOutage(const Options& o)
{
    Results r(o.out);
    MachineInto(r);
    r.Set("mode", "outage");
    CallRig rig(o.out, BuiltPrograms());
    if (!rig.ok()) {
        fprintf(stderr, "bench_call: could not set up the namespaces\n");
        return 1;
    }
    testsupport::WriteWav(o.out + "/mic-a.wav", MakeNoise(2, RATE, 1));
    testsupport::WriteWav(o.out + "/mic-b.wav", MakeNoise(2, RATE, 2));
    EndpointSpec sa, sb;
    sa.capture = "wav:" + o.out + "/mic-a.wav";
    sb.capture = "wav:" + o.out + "/mic-b.wav";
    sa.loop = sb.loop = true;
    rig.Configure(rig.A(), sa);
    rig.Configure(rig.B(), sb);

    // A alone: ready, the peer silent.
    rig.StartEndpoint(rig.A());
    rig.WaitLine(rig.A(), "status: ready", 15);
    SleepFor(2.0);
    Window alone;
    alone.from = SampleProc(rig.A().pid());
    SleepFor(o.seconds > 0 ? o.seconds : 10.0);
    alone.to = SampleProc(rig.A().pid());
    procInto(r, "waiting", alone, true, nullptr);

    rig.StartEndpoint(rig.B());
    if (!rig.WaitLine(rig.A(), "status: established", 15) || !rig.WaitLine(rig.B(), "status: established", 15)) {
        r.Set("error", "not established");
        r.Write();
        return 1;
    }
    SleepFor(SETTLE_S);
    std::vector<std::pair<double, double>> cuts;
    for (int i = 0; i < o.outages && !stopRequested; ++i) {
        // The peer stops for a second (SIGSTOP) and resumes (SIGCONT).
        const double down = MonoNow();
        rig.B().proc->Signal(SIGSTOP);
        SleepFor(1.0);
        const double up = MonoNow();
        rig.B().proc->Signal(SIGCONT);
        cuts.push_back({down, up});
        SleepFor(4.0);
    }
    const std::string dumpA = rig.Dump(rig.A()), dumpB = rig.Dump(rig.B());
    rig.StopEndpoint(rig.A());
    rig.StopEndpoint(rig.B());
    std::ofstream dat(o.out + "/outage.dat");
    dat << "# endpoint outage lost_detected_ms established_ms audio_written_ms audio_played_ms\n";
    (void)dumpB;
    for (Endpoint* e : {&rig.A()}) {
        const Granted g = granted(dumpA);
        std::vector<double> det, est, wr, pl;
        for (size_t i = 0; i < cuts.size(); ++i) {
            const double lost = rig.LineTime(*e, LOST_LINE, cuts[i].first);
            Recovery rv = recovery(rig, *e, cuts[i].second, 0, g);
            const double d = lost >= 0 && lost < cuts[i].second ? (lost - cuts[i].first) * 1e3 : NAN;
            dat << e->name << " " << i << " " << d << " " << rv.established * 1e3 << " " << rv.written * 1e3 << " "
                << rv.played * 1e3 << "\n";
            if (std::isfinite(d))
                det.push_back(d);
            if (std::isfinite(rv.established))
                est.push_back(rv.established * 1e3);
            if (std::isfinite(rv.written))
                wr.push_back(rv.written * 1e3);
            if (std::isfinite(rv.played))
                pl.push_back(rv.played * 1e3);
        }
        const std::string k = "outage." + e->name;
        r.SetStats(k + ".lost_detected_ms", Summarize(det));
        r.SetStats(k + ".established_ms", Summarize(est));
        r.SetStats(k + ".audio_written_ms", Summarize(wr));
        r.SetStats(k + ".audio_played_ms", Summarize(pl));
    }
    r.Set("outage.count", static_cast<double>(cuts.size()), 0);
    r.Write();
    return 0;
}

// Sums of the playout rows of one endpoint, minutes [from, to).
void playoutInto(Results& r, const std::string& key, const std::string& path, size_t fromMinute)
{
    std::ifstream in(path);
    std::string line;
    unsigned long blocks = 0, stretched = 0, shrunk = 0, added = 0, removed = 0, restarts = 0;
    size_t minutes = 0;
    std::vector<std::string> rows;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            rows.push_back(line);
    // The last row is a minute cut short by the end of the call.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        std::istringstream s(rows[i]);
        unsigned long m, b, st, sh, ad, re, rs;
        s >> m >> b >> st >> sh >> ad >> re >> rs;
        restarts += rs;
        if (m < fromMinute)
            continue;
        blocks += b;
        stretched += st;
        shrunk += sh;
        added += ad;
        removed += re;
        ++minutes;
    }
    r.Set(key + ".minutes", static_cast<double>(minutes), 0);
    r.Set(key + ".blocks", static_cast<double>(blocks), 0);
    r.Set(key + ".stretched_share_pct", blocks ? 100.0 * stretched / blocks : 0, 3);
    r.Set(key + ".shrunk_share_pct", blocks ? 100.0 * shrunk / blocks : 0, 3);
    r.Set(key + ".stretched_per_min", minutes ? static_cast<double>(stretched) / minutes : 0, 1);
    r.Set(key + ".shrunk_per_min", minutes ? static_cast<double>(shrunk) / minutes : 0, 1);
    r.Set(key + ".net_frames_per_s", minutes ? (static_cast<double>(added) - removed) / (minutes * 60.0) : 0, 3);
    r.Set(key + ".restarts", static_cast<double>(restarts), 0);
}

int runLong(const Options& o, bool soak)
{
    const double seconds = o.seconds > 0 ? o.seconds : (soak ? 3600 : 180);
    Results r(o.out);
    MachineInto(r);
    r.Set("mode", soak ? "soak" : "skew");
    r.Set("skew_ppm", o.skew, 1);
    r.Set("seconds", seconds, 0);
    CallRig rig(o.out, BuiltPrograms());
    if (!rig.ok()) {
        fprintf(stderr, "bench_call: could not set up the namespaces\n");
        return 1;
    }
    std::vector<size_t> starts;
    testsupport::WriteWav(o.out + "/mic-a.wav", chirpLoop(SPACING_A, EVENT_OFFSET_A, 0, starts));
    testsupport::WriteWav(o.out + "/mic-b.wav", chirpLoop(SPACING_B, EVENT_OFFSET_B, 0, starts));
    EndpointSpec sa, sb;
    sa.kind = soak ? EndpointKind::Device : EndpointKind::Engine;
    sb.kind = EndpointKind::Engine;
    sa.capture = "wav:" + o.out + "/mic-a.wav";
    sb.capture = "wav:" + o.out + "/mic-b.wav";
    sa.loop = sb.loop = true;
    sa.skewPpm = o.skew;
    rig.Configure(rig.A(), sa);
    rig.Configure(rig.B(), sb);
    rig.StartEndpoint(rig.B());
    SleepFor(0.2);
    const double start = MonoNow();
    rig.StartEndpoint(rig.A());
    if (!rig.WaitLine(rig.A(), "status: established", 15) || !rig.WaitLine(rig.B(), "status: established", 15)) {
        r.Set("error", "not established");
        r.Write();
        return 1;
    }
    std::ofstream mem(o.out + "/memory.dat");
    mem << "# t_min a_rss_kb a_hwm_kb b_rss_kb b_hwm_kb\n";
    const double end = start + seconds;
    ProcSample firstA, firstB, lastA, lastB;
    while (MonoNow() < end && !stopRequested) {
        lastA = SampleProc(rig.A().pid());
        lastB = SampleProc(rig.B().pid());
        if (!firstA.alive) {
            firstA = lastA;
            firstB = lastB;
        }
        mem << (MonoNow() - start) / 60.0 << " " << lastA.rssKb << " " << lastA.hwmKb << " " << lastB.rssKb << " "
            << lastB.hwmKb << std::endl;
        SleepFor(std::min(10.0, std::max(0.0, end - MonoNow())));
    }
    r.Set("seconds_run", MonoNow() - start, 0);
    r.Set("interrupted", stopRequested ? "yes" : "no");
    r.Set("mem.a.rss_first_kb", static_cast<double>(firstA.rssKb), 0);
    r.Set("mem.a.rss_last_kb", static_cast<double>(lastA.rssKb), 0);
    r.Set("mem.a.hwm_kb", static_cast<double>(lastA.hwmKb), 0);
    r.Set("mem.b.rss_first_kb", static_cast<double>(firstB.rssKb), 0);
    r.Set("mem.b.rss_last_kb", static_cast<double>(lastB.rssKb), 0);
    r.Set("mem.b.hwm_kb", static_cast<double>(lastB.hwmKb), 0);
    rig.StopEndpoint(rig.A());
    rig.StopEndpoint(rig.B());
    for (Endpoint* e : {&rig.A(), &rig.B()}) {
        r.Set("restarts." + e->name, static_cast<double>(rig.Count(*e, LOST_LINE)), 0);
        if (e->spec.kind == EndpointKind::Engine)
            playoutInto(r, "playout." + e->name, e->dir + "/playout.dat", soak ? 0 : 1);
    }
    r.Write();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse(argc, argv);
    if (o.out.empty() || (o.mode != "call" && o.mode != "outage" && o.mode != "skew" && o.mode != "soak" &&
                          o.mode != "smoke")) {
        fprintf(stderr, "usage: bench_call call|outage|skew|soak|smoke --out DIR [--seconds S] [--skew PPM] [--profile low|standard] [--card OPTIONS] [--timeline] "
                        "[--outages N] [--valgrind-a]\n");
        return 2;
    }
    if (!testsupport::RunningAsRoot()) {
        fprintf(stderr, "bench_call: needs root (network namespaces)\n");
        return o.mode == "smoke" ? SKIP_CODE : 1;
    }
    testsupport::Shell("mkdir -p '" + o.out + "'");
    InstallStopHandler();
    signal(SIGPIPE, SIG_IGN);
    int rc;
    if (o.mode == "call" || o.mode == "smoke")
        rc = runCall(o, o.mode == "smoke");
    else if (o.mode == "outage")
        rc = runOutage(o);
    else
        rc = runLong(o, o.mode == "soak");
    if (stopRequested) {
        fprintf(stderr, "bench_call: interrupted; namespaces removed\n");
        return 130;
    }
    return rc;
}
