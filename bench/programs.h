#ifndef BENCH_PROGRAMS_H
#define BENCH_PROGRAMS_H

// The programs of this build that a call benchmark starts; their paths come
// from the build (bench_call_program in bench/CMakeLists.txt).

#include "call_rig.h"

#if !defined(BENCH_DEVICE_PROGRAM) || !defined(BENCH_ENGINE_PROGRAM) || !defined(BENCH_TESTCARD_PLUGIN) || \
    !defined(BENCH_RELAY_PROGRAM)
#error "a call benchmark is built with bench_call_program()"
#endif

namespace bench {

inline Programs BuiltPrograms()
{
    Programs p;
    p.device = BENCH_DEVICE_PROGRAM;
    p.engine = BENCH_ENGINE_PROGRAM;
    p.plugin = BENCH_TESTCARD_PLUGIN;
    p.relay = BENCH_RELAY_PROGRAM;
    return p;
}

}  // namespace bench

#endif
