/*
 * Runs one call between two endpoints and turns it into figures. The microphones and card settings
 * are prepared first; once both programs report the call established and it has settled, a pair of
 * process samples brackets the measured window. The programs are dumped while they still run and
 * then stopped, after which recordings, samples and dumps are worked into one shared Results. The
 * codec is then run alone as a yardstick for the CPU figures, and a smoke run ends by checking
 * that the main figures came out.
 */
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "call/figures.h"
#include "call/proc.h"
#include "call/runs.h"
#include "call/setup.h"
#include "call_rig.h"
#include "codec_load.h"
#include "cprofile.h"
#include "programs.h"
#include "results.h"
#include "wav.h"

namespace callbench {

using namespace bench;

int runCall(const Options& o, bool smoke)
{
    // The length counts from the start of the programs, so connecting and settling come out of it.
    const double seconds = o.seconds > 0 ? o.seconds : (smoke ? 12 : 600);
    Results r(o.out);
    beginResults(r, smoke ? "smoke" : "call");
    r.Set("skew_ppm", o.skew, 1);
    // latencyInto reads the profile back from the results for its floor, so it has to be set
    // before that call.
    r.Set("profile", o.profile);
    r.Set("card", o.card.empty() ? "-" : o.card);
    CallRig rig(o.out, BuiltPrograms());
    if (!rigReady(rig, true))
        return 1;
    // The skew belongs to A's card alone: it is the sender's in one direction and the receiver's
    // in the other. It has to match sa.skewPpm, since latencyInto converts frames to seconds with
    // it.
    Direction ab{&rig.A(), &rig.B(), {}, o.skew, 0};
    Direction ba{&rig.B(), &rig.A(), {}, 0, o.skew};
    // Looped microphones of one event each: the card holds its source in
    // memory, so a long file would show up in the endpoint's resident size.
    EndpointSpec sa, sb;
    // Also fills both lists of starts. The ten extra seconds list events past the end, which the
    // latency figures drop: a 12 s call gives A 22 starts, from 1000 to 169231 in steps of 8011.
    loopedMicrophones(o, chirpLoop(SPACING_A, EVENT_OFFSET_A, seconds + 10, ab.starts),
                      chirpLoop(SPACING_B, EVENT_OFFSET_B, seconds + 10, ba.starts), sa, sb);
    sa.skewPpm = o.skew;
    if (o.profile != "standard")
        sa.options = sb.options = {"--profile", o.profile};
    sa.card = sb.card = o.card;
    double originS = 0;
    if (o.timeline) {
        // The origin from this process's clock, just before the programs start.
        timespec now;
        // Both cards get this one origin in whole nanoseconds, and originS keeps it in seconds to
        // be compared with the established and end times, so all of them have to be on the same
        // clock.
        clock_gettime(CLOCK_MONOTONIC, &now);
        originS = now.tv_sec + now.tv_nsec / 1e9;
        const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        sa.card = sb.card = o.card + " timeline true timeline_origin_ns \"" + std::to_string(ns) + "\"";
        r.Set("timeline", "yes");
    }
    if (o.valgrindA)
        sa.wrapper = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + o.out + "/callgrind.out.%p"};
    const double callStart = startBThenA(rig, sa, sb, o.valgrindA ? 0.1 : 0.2);
    // Under callgrind A runs many times slower, hence the longer wait.
    if (!bothEstablished(rig, r, o.valgrindA ? 60 : 15)) {
        fprintf(stderr, "bench_call: the call was not established\n");
        return 1;
    }
    // The later of the two reports, as the call is up only when both sides say so.
    const double established = std::max(rig.LineTime(rig.A(), "status: established"), rig.LineTime(rig.B(), "status: established"));
    r.Set("established_after_s", established - callStart, 3);
    SleepFor(SETTLE_S);
    std::ofstream seriesA(o.out + "/proc-a.dat"), seriesB(o.out + "/proc-b.dat");
    seriesA << "# t_s cpu_s vctx rss_kb hwm_kb\n";
    seriesB << "# t_s cpu_s vctx rss_kb hwm_kb\n";
    Window wa, wb;
    wa.from = SampleProc(rig.A().pid());
    wb.from = SampleProc(rig.B().pid());
    // Zeroes the counters so that the dump after the loop leaves out start-up and settling.
    if (o.valgrindA)
        testsupport::Shell("callgrind_control -z " + std::to_string(rig.A().pid()) + " >/dev/null 2>&1");
    const double windowStart = MonoNow();
    // A 12 s call established after 1 s has about 8 s left for the window once it has settled.
    const double end = callStart + seconds;
    while (MonoNow() < end && !stopRequested) {
        SleepFor(std::min(1.0, end - MonoNow()));
        procSeriesLine(seriesA, callStart, SampleProc(rig.A().pid()));
        procSeriesLine(seriesB, callStart, SampleProc(rig.B().pid()));
    }
    // Taken before the dumps are asked for, so that their cost stays out of the window.
    wa.to = SampleProc(rig.A().pid());
    wb.to = SampleProc(rig.B().pid());
    if (o.valgrindA) {
        testsupport::Shell("callgrind_control -d window " + std::to_string(rig.A().pid()) + " >/dev/null 2>&1");
        r.Set("callgrind.window_s", MonoNow() - windowStart, 3);
    }
    r.Set("call_s", MonoNow() - callStart, 1);
    r.Set("loadavg_end", LoadText());
    // A dump needs a running program, so this comes before the stop. The granted periods and
    // buffers are read from it below.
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
            // The band and the primed buffer lie on the receiving side, so A to B takes B's
            // granted values.
            const Granted& g = d == &ab ? gb : ga;
            // With a 170-frame period, a 680-frame buffer and five periods of prefill this is 20 +
            // 106.25 + 85 = 211.25 ms.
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
        // A program that was gone at either sample has no CPU key and so gets no ratio.
        if (r.Has(k) && codec.cpuPerAudioSecond() > 0) {
            r.Set(std::string("proc.") + who + ".cpu_ratio_to_codec", r.Get(k) / (codec.cpuPerAudioSecond() * 1e3), 2);
            r.Set(std::string("proc.") + who + ".sched_ratio_to_codec",
                  r.Get(std::string("proc.") + who + ".sched_ms_per_s") / (codec.cpuPerAudioSecond() * 1e3), 2);
        }
    }
    // Written before the smoke checks, so the figures are kept even when the run is then reported
    // as failed.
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
    // A wide band that catches nonsense, not a target for the latency.
    ok = ok && std::isfinite(lat) && lat > 1 && lat < 5000;
    printf("smoke: %s\n", ok ? "figures produced" : "figures missing");
    return ok ? 0 : 1;
}

}  // namespace callbench
