#include "call/figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "call_analysis.h"
#include "cprofile.h"
#include "wav.h"

namespace callbench {

using namespace bench;

namespace {

// Times of the sender's datagrams as seen in B's namespace.
std::vector<double> sendTimes(const std::vector<PacketObs>& packets, const Endpoint& sender)
{
    std::vector<double> t;
    for (const PacketObs& p : packets)
        if (CallRig::AddrText(p.src) == sender.addr)
            t.push_back(p.t);
    std::sort(t.begin(), t.end());
    return t;
}

// The gaps between one sender's datagrams on the wire, what the receiver's
// playout queue has to absorb: nominally 20 ms; from a card woken once per
// 21.25 ms period most are one period and one in 17 is near zero.
void gapsInto(Results& r, const std::string& key, const std::vector<double>& t)
{
    std::vector<double> g;
    size_t nearZero = 0, onePeriod = 0;
    double dev = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        const double ms = (t[i] - t[i - 1]) * 1e3;
        g.push_back(ms);
        nearZero += ms < 3;
        onePeriod += ms >= 12 && ms < 32;
        dev += std::fabs(ms - 20.0);
    }
    if (g.empty())
        return;
    r.SetStats(key, Summarize(g));
    r.Set(key + ".near_zero_pct", 100.0 * nearZero / g.size(), 1);
    r.Set(key + ".one_period_pct", 100.0 * onePeriod / g.size(), 1);
    r.Set(key + ".mean_abs_dev_ms", dev / g.size(), 2);
}

// First "lost" line of either endpoint after the call was established.
double firstRestart(CallRig& rig, const Direction& d, double after)
{
    double cut = 1e300;
    for (Endpoint* e : {d.from, d.to}) {
        double t = rig.LineTime(*e, LOST_LINE, after);
        if (t >= 0)
            cut = std::min(cut, t);
    }
    return cut;
}

}  // namespace

Granted granted(const std::string& dump)
{
    Granted g;
    auto num = [&](const char* section, const char* key, unsigned fallback) {
        std::string v = DumpValue(dump, section, key);
        return v.empty() ? fallback : static_cast<unsigned>(atoi(v.c_str()));
    };
    g.fromDump = !DumpValue(dump, "PLAYBACK", "Period frames").empty();
    g.capturePeriod = num("CAPTURE", "Period frames", DEFAULT_PERIOD);
    g.playPeriod = num("PLAYBACK", "Period frames", DEFAULT_PERIOD);
    g.playBuffer = num("PLAYBACK", "Buffer frames", DEFAULT_BUFFER);
    g.frameBytes = num("PLAYBACK", "Frame bytes", 2);
    return g;
}

// One period of a looped microphone, and where its events fall over
// `seconds` of capture.
std::vector<int16_t> chirpLoop(size_t spacing, size_t offset, double seconds, std::vector<size_t>& starts)
{
    std::vector<size_t> one;
    std::vector<int16_t> loop = MakeChirpTrain(spacing, RATE, offset, spacing, one);
    starts.clear();
    for (size_t at = offset; at < seconds * RATE; at += spacing)
        starts.push_back(at);
    return loop;
}

void latencyInto(Results& r, CallRig& rig, const Direction& d, const Granted& sender, const Granted& receiver,
                 double established, const std::string& outDir)
{
    const std::string key = "latency." + d.from->name + d.to->name;
    const double rFrom = CardRate(RATE, d.fromPpm), rTo = CardRate(RATE, d.toPpm);
    const std::vector<double> sends = sendTimes(rig.sniffer()->Packets(), *d.from);
    std::vector<SizeObs> sizes = rig.watcher().Sizes(d.to->recId);
    // The card's open writes an empty recording; the first data is the primed silence.
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [](const SizeObs& o) { return o.frames == 0; }),
                sizes.end());
    r.Set(key + ".datagrams_seen", static_cast<double>(sends.size()), 0);
    gapsInto(r, "gaps." + d.from->name + d.to->name, sends);
    r.Set(key + ".writes_seen", static_cast<double>(sizes.size()), 0);
    if (sends.size() < 10 || sizes.size() < 10) {
        r.Set(key + ".error", "too few datagrams or recorded writes");
        return;
    }
    // Device clocks: the sender's capture stream started one period before
    // its first datagram; the receiver's playback stream at its first write
    // (the primed silence, which starts it).
    const double capPeriod = sender.capturePeriod / rFrom;
    const double playPeriod = receiver.playPeriod / rTo;
    const double t0Cap = ClockOrigin(sends, sends.front() - capPeriod, capPeriod);
    std::vector<double> writeStamps;
    for (const SizeObs& o : sizes)
        writeStamps.push_back(o.t);
    const double t0Play = ClockOrigin(writeStamps, sizes.front().t, playPeriod);
    const double cut = firstRestart(rig, d, established);

    const std::vector<int16_t> rec = testsupport::ReadWavSamples(d.to->recording);
    const std::vector<float> chirp = MakeChirp(RATE);
    std::ofstream dat(outDir + "/" + key + ".dat");
    dat << "# call_min latency_ms capture_ms network_and_playout_ms device_ms score\n";
    std::vector<double> lat, cap, mid, dev, when;
    size_t missed = 0;
    const uint64_t cutFrames = cut < 1e299 ? [&] {
        uint64_t f = 0;
        for (const SizeObs& o : sizes)
            if (o.t < cut)
                f = o.frames;
        return f;
    }() : sizes.back().frames;
    for (size_t m : d.starts) {
        const double mouth = t0Cap + m / rFrom;
        if (mouth < established + 0.5 || mouth > cut - 1.0 || mouth > sizes.back().t - 1.0)
            continue;
        const long from = static_cast<long>((mouth + SEARCH_FROM_S - t0Play) * rTo);
        const long to = std::min(static_cast<long>((mouth + SEARCH_TO_S - t0Play) * rTo), static_cast<long>(cutFrames));
        double score = 0;
        long n = FindTemplate(rec, chirp, from, to, score);
        if (n < 0 || score < MIN_SCORE) {
            ++missed;
            continue;
        }
        const double ear = t0Play + n / rTo;
        const double written = WriteTime(sizes, static_cast<uint64_t>(n));
        const size_t block = m / BLOCK_FRAMES;
        const double full = t0Cap + (block + 1) * BLOCK_FRAMES / rFrom;
        auto s = std::lower_bound(sends.begin(), sends.end(), full);
        const double sent = s == sends.end() ? NAN : *s;
        lat.push_back((ear - mouth) * 1e3);
        cap.push_back((sent - mouth) * 1e3);
        mid.push_back((written - sent) * 1e3);
        dev.push_back((ear - written) * 1e3);
        when.push_back((mouth - established) / 60.0);
        char line[256];
        snprintf(line, sizeof line, "%.4f %.3f %.3f %.3f %.3f %.3f\n", when.back(), lat.back(), cap.back(),
                 mid.back(), dev.back(), score);
        dat << line;
    }
    r.SetStats(key, Summarize(lat));
    r.Set(key + ".missed", static_cast<double>(missed), 0);
    r.Set(key + ".capture_median", Summarize(cap).median, 2);
    r.Set(key + ".network_playout_median", Summarize(mid).median, 2);
    r.Set(key + ".device_median", Summarize(dev).median, 2);
    r.Set(key + ".restart_cut", cut < 1e299 ? "yes" : "no");
    if (lat.size() >= 2) {
        Fit f = LinearFit(when, lat);
        r.Set(key + ".slope_ms_per_min", f.slope, 3);
        std::vector<double> first, last;
        const double span = when.back();
        for (size_t i = 0; i < lat.size(); ++i) {
            if (when[i] < when.front() + 1.0)
                first.push_back(lat[i]);
            if (when[i] > span - 1.0)
                last.push_back(lat[i]);
        }
        r.Set(key + ".first_minute_median", Summarize(first).median, 2);
        r.Set(key + ".last_minute_median", Summarize(last).median, 2);
        r.Set(key + ".span_min", span - when.front(), 2);
    }
    // The device-buffer delay at each write: what was queued in the card
    // (write position minus the playback clock's position) when it was written.
    std::vector<double> delay;
    for (size_t i = 1; i < sizes.size(); ++i) {
        if (sizes[i].t >= cut)
            break;
        delay.push_back((static_cast<double>(sizes[i].frames) - (sizes[i].t - t0Play) * rTo) / rTo * 1e3);
    }
    r.SetStats("device_delay." + d.to->name, Summarize(delay));
    // The floor of the design: one capture block, the playout band's level
    // (the prefill it is steered around), the primed playback buffer.
    const double block = BLOCK_FRAMES * 1e3 / RATE;
    const SProfile* profile = FindProfile(r.GetText("profile").c_str());
    const double band = (profile ? profile->prefillPeriods : PROFILE_STANDARD.prefillPeriods) * receiver.playPeriod *
                        1e3 / RATE;
    const double primed = receiver.playBuffer * 1e3 / RATE;
    r.Set("floor." + d.from->name + d.to->name + ".block_ms", block, 2);
    r.Set("floor." + d.from->name + d.to->name + ".band_ms", band, 2);
    r.Set("floor." + d.from->name + d.to->name + ".primed_ms", primed, 2);
    r.Set("floor." + d.from->name + d.to->name + ".total_ms", block + band + primed, 2);
    r.Set("floor." + d.from->name + d.to->name + ".from_dump", receiver.fromDump ? "yes" : "no");
}

// Mouth-to-ear on cards that share one timeline: a chirp at source frame m
// of the sender's microphone was heard at origin + m / rate, and frame n of
// the receiver's recording played at origin + n / rate, so the lag is read
// off the two files. Events from half a second after the call was
// established to a second before it ended.
void timelineLatencyInto(Results& r, const Direction& d, double originS, double established, double ended,
                         const std::string& outDir)
{
    const std::string key = "timeline." + d.from->name + d.to->name;
    const std::vector<int16_t> rec = testsupport::ReadWavSamples(d.to->recording);
    const std::vector<float> chirp = MakeChirp(RATE);
    std::ofstream dat(outDir + "/" + key + ".dat");
    dat << "# call_s latency_ms score\n";
    std::vector<double> lat;
    size_t missed = 0;
    for (size_t m : d.starts) {
        const double mouth = originS + static_cast<double>(m) / RATE;
        if (mouth < established + 0.5 || mouth > ended - 1.0)
            continue;
        const long from = static_cast<long>(m + SEARCH_FROM_S * RATE);
        const long to = std::min(static_cast<long>(m + SEARCH_TO_S * RATE), static_cast<long>(rec.size()));
        double score = 0;
        const long n = FindTemplate(rec, chirp, from, to, score);
        if (n < 0 || score < MIN_SCORE) {
            ++missed;
            continue;
        }
        lat.push_back((n - static_cast<double>(m)) * 1e3 / RATE);
        char line[128];
        snprintf(line, sizeof line, "%.3f %.3f %.3f\n", mouth - established, lat.back(), score);
        dat << line;
    }
    r.SetStats(key, Summarize(lat));
    r.Set(key + ".missed", static_cast<double>(missed), 0);
}

void playoutInto(Results& r, const std::string& key, const std::string& path, size_t fromMinute)
{
    std::ifstream in(path);
    std::string line;
    unsigned long blocks = 0, stretched = 0, shrunk = 0, added = 0, removed = 0, restarts = 0;
    size_t minutes = 0;
    std::vector<std::string> rows;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            rows.push_back(line);
    // The last row is a minute cut short by the end of the call.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        std::istringstream s(rows[i]);
        unsigned long m, b, st, sh, ad, re, rs;
        s >> m >> b >> st >> sh >> ad >> re >> rs;
        restarts += rs;
        if (m < fromMinute)
            continue;
        blocks += b;
        stretched += st;
        shrunk += sh;
        added += ad;
        removed += re;
        ++minutes;
    }
    r.Set(key + ".minutes", static_cast<double>(minutes), 0);
    r.Set(key + ".blocks", static_cast<double>(blocks), 0);
    r.Set(key + ".stretched_share_pct", blocks ? 100.0 * stretched / blocks : 0, 3);
    r.Set(key + ".shrunk_share_pct", blocks ? 100.0 * shrunk / blocks : 0, 3);
    r.Set(key + ".stretched_per_min", minutes ? static_cast<double>(stretched) / minutes : 0, 1);
    r.Set(key + ".shrunk_per_min", minutes ? static_cast<double>(shrunk) / minutes : 0, 1);
    r.Set(key + ".net_frames_per_s", minutes ? (static_cast<double>(added) - removed) / (minutes * 60.0) : 0, 3);
    r.Set(key + ".restarts", static_cast<double>(restarts), 0);
}

}  // namespace callbench
