// The runs of bench_call, one a mode: each sets up its call rig, runs the
// call and writes results.txt into o.out; the exit status of the program.
#pragma once

#include "call/options.h"

namespace callbench {

// call and smoke: TARVOVoIP <-> TARVOVoIP, latency, CPU, wake-ups, memory.
int runCall(const Options& o, bool smoke);

// outage: B stopped and resumed again and again; A's recovery.
int runOutage(const Options& o);

// skew and soak: playout under skew, memory over a long call.
int runLong(const Options& o, bool soak);

}  // namespace callbench
