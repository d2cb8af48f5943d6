/*
 * Gathers a run's figures in memory as ordered pairs of text and saves them when Write is called.
 * Numbers are formatted on the way in, so Get returns the rounded value, not the one passed to
 * Set. The free functions at the end read the machine's processor and load from the system, and
 * MachineInto stores them under two keys.
 */
#ifndef BENCH_RESULTS_H
#define BENCH_RESULTS_H

// The "key value" results file of a benchmark run (results.txt), which
// bench/make-report reads, and the machine facts every run records.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "call_analysis.h"

namespace bench {

// A key occurs once in items_, and lookups scan the list from the front. A vector rather than a
// map keeps the order of first insertion, which is the order of the lines in the file.
class Results {
public:
    explicit Results(const std::string& dir) : dir_(dir) {}
    void Set(const std::string& key, double v, int decimals = 3)
    {
        // With the default 3 decimals, 0.12345 is stored as "0.123".
        char buf[64];
        snprintf(buf, sizeof buf, "%.*f", decimals, v);
        Set(key, std::string(buf));
    }
    void Set(const std::string& key, const std::string& v)
    {
        for (auto& kv : items_)
            if (kv.first == key) {
                // An overwritten key keeps its place in the file.
                kv.second = v;
                return;
            }
        items_.push_back({key, v});
    }
    void SetStats(const std::string& key, const Stats& s, int decimals = 2)
    {
        Set(key + ".n", static_cast<double>(s.n), 0);
        Set(key + ".median", s.median, decimals);
        Set(key + ".p05", s.p05, decimals);
        Set(key + ".p95", s.p95, decimals);
        Set(key + ".min", s.min, decimals);
        Set(key + ".max", s.max, decimals);
    }
    bool Has(const std::string& key) const
    {
        for (auto& kv : items_)
            if (kv.first == key)
                return true;
        return false;
    }
    // A missing key and an empty value both give an empty string; Has tells them apart.
    std::string GetText(const std::string& key) const
    {
        for (auto& kv : items_)
            if (kv.first == key)
                return kv.second;
        return std::string();
    }
    // A missing key gives NAN, while text that does not begin with a number gives 0, as atof does.
    double Get(const std::string& key) const
    {
        for (auto& kv : items_)
            if (kv.first == key)
                return atof(kv.second.c_str());
        return NAN;
    }
    void Write() const
    {
        // Opening the stream truncates an earlier file, so a repeated Write replaces it; the
        // directory must already exist.
        std::ofstream f(dir_ + "/results.txt");
        for (auto& kv : items_)
            f << kv.first << " " << kv.second << "\n";
    }

private:
    std::string dir_;
    std::vector<std::pair<std::string, std::string>> items_;
};

inline std::string MachineText()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line, model;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            // The 2 skips the colon and the blank after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + model;
}

inline std::string LoadText()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The load is read at the moment of this call, so the call belongs before the work that would
// raise it.
inline void MachineInto(Results& r)
{
    r.Set("machine", MachineText());
    r.Set("loadavg_start", LoadText());
}

}  // namespace bench

#endif
