#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "call/figures.h"
#include "call/proc.h"
#include "call/runs.h"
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

}  // namespace callbench
