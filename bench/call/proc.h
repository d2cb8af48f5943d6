// CPU, wake-ups and memory of a program over a window of the call, from
// two /proc samples (call_rig.h's SampleProc).
#pragma once

#include <fstream>
#include <string>

#include "call_rig.h"
#include "results.h"

namespace callbench {

struct Window {
    bench::ProcSample from, to;
};

// proc.<who>.* over the window; with `threads`, also per thread
// (thread.<who>.<role>.*, one line each into `threads`): the roles of the
// device program's threads (`device`) or of the engine endpoint's.
void procInto(bench::Results& r, const std::string& who, const Window& w, bool device, std::ofstream* threads);

// One line of a series: seconds since t0, CPU s, switches, VmRSS, VmHWM.
void procSeriesLine(std::ofstream& f, double t0, const bench::ProcSample& s);

}  // namespace callbench
