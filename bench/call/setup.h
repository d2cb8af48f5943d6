// The steps every run of bench_call takes to set up its call: the first
// keys of the results, the rig checked, looped microphones for A and B, the
// two endpoints started and the call established.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "call/options.h"
#include "call_rig.h"
#include "results.h"
#include "wav.h"

namespace callbench {

// The machine's facts and the mode, the first keys of every run's results.
inline void beginResults(bench::Results& r, const std::string& mode)
{
    bench::MachineInto(r);
    r.Set("mode", mode);
}

// True when the rig's namespaces (and with tap, its packet tap) are up;
// otherwise says on stderr what could not be set up.
inline bool rigReady(bench::CallRig& rig, bool tap)
{
    if (rig.ok() && (!tap || rig.sniffer()->ok()))
        return true;
    fprintf(stderr, tap ? "bench_call: could not set up the namespaces or the packet tap\n"
                        : "bench_call: could not set up the namespaces\n");
    return false;
}

// micA and micB written as <o.out>/mic-a.wav and mic-b.wav, the capture
// sources of A and B, played in a loop.
inline void loopedMicrophones(const Options& o, const std::vector<int16_t>& micA, const std::vector<int16_t>& micB,
                              bench::EndpointSpec& sa, bench::EndpointSpec& sb)
{
    testsupport::WriteWav(o.out + "/mic-a.wav", micA);
    testsupport::WriteWav(o.out + "/mic-b.wav", micB);
    sa.capture = "wav:" + o.out + "/mic-a.wav";
    sb.capture = "wav:" + o.out + "/mic-b.wav";
    sa.loop = sb.loop = true;
}

// Both endpoints configured, B started first, so that A's datagrams never
// meet a closed port, and A `pause` seconds later. The time A was started.
inline double startBThenA(bench::CallRig& rig, const bench::EndpointSpec& sa, const bench::EndpointSpec& sb,
                          double pause)
{
    rig.Configure(rig.A(), sa);
    rig.Configure(rig.B(), sb);
    rig.StartEndpoint(rig.B());
    bench::SleepFor(pause);
    const double started = bench::MonoNow();
    rig.StartEndpoint(rig.A());
    return started;
}

// Both ends logged "status: established", A within timeoutA seconds and B
// within 15; otherwise the results get "error not established" and are
// written.
inline bool bothEstablished(bench::CallRig& rig, bench::Results& r, double timeoutA = 15)
{
    if (rig.WaitLine(rig.A(), "status: established", timeoutA) && rig.WaitLine(rig.B(), "status: established", 15))
        return true;
    r.Set("error", "not established");
    r.Write();
    return false;
}

}  // namespace callbench
