/*
 * Measures how one endpoint gets over short silences of its peer. A first runs alone to show what
 * waiting costs, then B joins, and its process is stopped and continued several times while the
 * times of each cut are kept. The evaluation comes after both endpoints have ended: for each cut,
 * recovery() looks up A's log lines and the growth and content of its recording, all on the
 * monotonic clock.
 */
#include <signal.h>

#include <cmath>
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

namespace {

// Audio again in e's recording after t: the first sounding block written
// after the primed silence of the restarted call.
struct Recovery {
    // Seconds after the peer resumed. NAN means not seen and keeps the value out of the
    // statistics.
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
    // Frames the file held before the resume, and so the index of the restarted stream's first
    // frame.
    const uint64_t base = first > 0 ? sizes[first - 1].frames : 0;
    const double rate = CardRate(RATE, ppm);
    const std::vector<int16_t> rec = testsupport::ReadWavSamples(e.recording);
    // Starts one play buffer in and moves on by quarter blocks: the windows overlap, which places
    // the onset more finely than whole blocks would.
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
        // Two seconds of write stamps give the start of the card's clock. At 8000 frames a second,
        // a block 400 frames past base is heard 0.05 s after t0.
        const double t0 = ClockOrigin(stamps, sizes[first].t, g.playPeriod / rate);
        rv.played = t0 + (n - base) / rate - up;
        break;
    }
    return rv;
}

}  // namespace

int runOutage(const Options& o)
{
    Results r(o.out);
    beginResults(r, "outage");
    CallRig rig(o.out, BuiltPrograms());
    if (!rigReady(rig, false))
        return 1;
    EndpointSpec sa, sb;
    loopedMicrophones(o, MakeNoise(2, RATE, 1), MakeNoise(2, RATE, 2), sa, sb);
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
    if (!bothEstablished(rig, r))
        return 1;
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
        // Gives A time to reconnect and play before the next cut.
        SleepFor(4.0);
    }
    // Asked for while the processes still run, since the dump is their answer to a signal.
    // recovery() needs the play buffer and period from it.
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
            // A loss counts only if logged while the peer was stopped: cut at 100.0, lost at 100.4
            // and resumed at 101.0 gives 400 ms, a line at 101.2 gives NAN.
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
    // Fewer than o.outages if a stop request ended the loop.
    r.Set("outage.count", static_cast<double>(cuts.size()), 0);
    r.Write();
    return 0;
}

}  // namespace callbench
