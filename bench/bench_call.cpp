// Measurements of a two-endpoint call on the virtual sound cards: real
// programs in two network namespaces (removed again, also when interrupted),
// each on its own card. Writes results.txt ("key value") and data files into
// the output directory; bench/make-report turns them into the report.
// Options in call/options.h, the figures read from a call in
// call/figures.h, the /proc windows in call/proc.h, the runs in call/run_*.cpp.
//
//   bench_call call   --out DIR [--seconds 600] [--skew 500] [--valgrind-a]
//       TARVOVoIP <-> TARVOVoIP: mouth-to-ear latency of chirps both ways,
//       CPU, wake-ups and memory of both processes, libgsm alone beside it.
//   bench_call outage --out DIR [--outages 5]
//       B stopped for 1 s and resumed, again and again: A's detection,
//       re-establishment and audio again; before that, A alone waiting for
//       a silent peer.
//   bench_call skew   --out DIR [--seconds 180] [--skew 500]
//       engine_endpoint <-> engine_endpoint: blocks stretched and shrunk.
//   bench_call soak   --out DIR [--seconds 3600] [--skew 500]
//       TARVOVoIP <-> engine_endpoint: memory over time, restarts, playout.
//   bench_call smoke  --out DIR
//       a short call; exits 0 when every figure was produced (77: no root).
//
// The card's skew is applied to A's card; B's runs at the nominal rate.
#include <signal.h>

#include <cstdio>
#include <string>

#include "call/options.h"
#include "call/runs.h"
#include "call_rig.h"

using namespace bench;
using namespace callbench;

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
