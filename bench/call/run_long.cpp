/*
 * Runs one call for a set time and records how the memory of both endpoints develops, then how
 * often each logged LOST_LINE. The helpers of setup.h bring the call up; a loop then samples both
 * processes until the time is over or a stop is requested. Each sample goes to memory.dat at once,
 * the first and last also to the results, and the endpoints are stopped before their logs and
 * playout files are evaluated.
 */
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "call/figures.h"
#include "call/proc.h"
#include "call/runs.h"
#include "call/setup.h"
#include "call_analysis.h"
#include "call_rig.h"
#include "programs.h"
#include "results.h"
#include "wav.h"

namespace callbench {

using namespace bench;

int runLong(const Options& o, bool soak)
{
    const double seconds = o.seconds > 0 ? o.seconds : (soak ? 3600 : 180);
    Results r(o.out);
    beginResults(r, soak ? "soak" : "skew");
    r.Set("skew_ppm", o.skew, 1);
    r.Set("seconds", seconds, 0);
    CallRig rig(o.out, BuiltPrograms());
    if (!rigReady(rig, false))
        return 1;
    std::vector<size_t> startsA, startsB;  // not used: the figures here need no events
    EndpointSpec sa, sb;
    loopedMicrophones(o, chirpLoop(SPACING_A, EVENT_OFFSET_A, 0, startsA), chirpLoop(SPACING_B, EVENT_OFFSET_B, 0, startsB),
                      sa, sb);
    // Playout figures are taken from Engine endpoints only, so in a soak they come from B alone.
    sa.kind = soak ? EndpointKind::Device : EndpointKind::Engine;
    sb.kind = EndpointKind::Engine;
    sa.skewPpm = o.skew;
    const double start = startBThenA(rig, sa, sb, 0.2);
    if (!bothEstablished(rig, r))
        return 1;
    std::ofstream mem(o.out + "/memory.dat");
    mem << "# t_min a_rss_kb a_hwm_kb b_rss_kb b_hwm_kb\n";
    // Counted from the start of A, not from the established call, so the set-up is part of the
    // run.
    const double end = start + seconds;
    ProcSample firstA, firstB, lastA, lastB;
    while (MonoNow() < end && !stopRequested) {
        lastA = SampleProc(rig.A().pid());
        lastB = SampleProc(rig.B().pid());
        // The baseline of both is fixed by the first pass that finds A alive.
        if (!firstA.alive) {
            firstA = lastA;
            firstB = lastB;
        }
        mem << (MonoNow() - start) / 60.0 << " " << lastA.rssKb << " " << lastA.hwmKb << " " << lastB.rssKb << " "
            << lastB.hwmKb << std::endl;
        // Ten seconds between samples, less near the end: with 4 s left it sleeps 4 s.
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

}  // namespace callbench
