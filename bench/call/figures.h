// The figures of a call, read from what its programs left: the device
// values of their dumps, mouth-to-ear latency from the recordings and the
// packet tap, the gaps between datagrams, the playout rows of the engine
// endpoint. Each writes its keys into the results and its series into a
// .dat file of the output directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "call/options.h"
#include "call_rig.h"
#include "results.h"

namespace callbench {

// The device values granted, from a SIGUSR1 dump (the defaults where it
// has none).
struct Granted {
    unsigned capturePeriod = DEFAULT_PERIOD;
    unsigned playPeriod = DEFAULT_PERIOD;
    unsigned playBuffer = DEFAULT_BUFFER;
    unsigned frameBytes = 2;
    bool fromDump = false;
};

Granted granted(const std::string& dump);

// One direction of a call and the events in the sender's microphone.
struct Direction {
    bench::Endpoint* from;
    bench::Endpoint* to;
    std::vector<size_t> starts;   // events in the sender's microphone
    double fromPpm, toPpm;
};

// One period of a looped microphone, and where its events fall over
// `seconds` of capture.
std::vector<int16_t> chirpLoop(size_t spacing, size_t offset, double seconds, std::vector<size_t>& starts);

// latency.<from><to>.*, gaps.<from><to>.*, device_delay.<to>.* and the
// design floor floor.<from><to>.* of a call on cards with their own clocks;
// the events into <outDir>/latency.<from><to>.dat.
void latencyInto(bench::Results& r, bench::CallRig& rig, const Direction& d, const Granted& sender, const Granted& receiver,
                 double established, const std::string& outDir);

// Mouth-to-ear on cards that share one timeline: a chirp at source frame m
// of the sender's microphone was heard at origin + m / rate, and frame n of
// the receiver's recording played at origin + n / rate, so the lag is read
// off the two files. Events from half a second after the call was
// established to a second before it ended.
void timelineLatencyInto(bench::Results& r, const Direction& d, double originS, double established, double ended,
                         const std::string& outDir);

// Sums of the playout rows of one endpoint, minutes [from, to).
void playoutInto(bench::Results& r, const std::string& key, const std::string& path, size_t fromMinute);

}  // namespace callbench
