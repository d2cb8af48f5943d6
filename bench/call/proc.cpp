/*
 * Turns two samples of a program into rates over the time between them, for the whole process and
 * for its threads, and prints single samples as lines of a series. Threads are paired by id, and
 * their positions in the sample decide which role names they get. Memory figures are taken from
 * the closing sample, not differenced.
 */
#include "call/proc.h"

#include <algorithm>

namespace callbench {

using namespace bench;

void procInto(Results& r, const std::string& who, const Window& w, bool device, std::ofstream* threads)
{
    const double dt = w.to.t - w.from.t;
    // A program missing from either sample gets no keys at all, so readers have to ask first, as
    // runCall does with Has.
    if (dt <= 0 || !w.from.alive || !w.to.alive)
        return;
    const std::string k = "proc." + who;
    r.Set(k + ".window_s", dt, 1);
    r.Set(k + ".cpu_ms_per_s", (w.to.cpuSec() - w.from.cpuSec()) / dt * 1e3, 3);
    r.Set(k + ".utime_ms_per_s", (w.to.utimeSec - w.from.utimeSec) / dt * 1e3, 3);
    r.Set(k + ".stime_ms_per_s", (w.to.stimeSec - w.from.stimeSec) / dt * 1e3, 3);
    r.Set(k + ".hwm_kb", static_cast<double>(w.to.hwmKb), 0);
    r.Set(k + ".rss_kb", static_cast<double>(w.to.rssKb), 0);
    // Per thread, over the threads that lived through the whole window.
    double run = 0, ctx = 0;
    // Roles go by position, so both samples must list the same ids in the same order.
    bool same = w.from.tasks.size() == w.to.tasks.size();
    for (size_t i = 0; same && i < w.to.tasks.size(); ++i)
        same = w.from.tasks[i].tid == w.to.tasks[i].tid;
    static const char* const DEVICE_ROLES[] = {"main", "supervision", "capture", "send", "receive", "playback", "dump"};
    static const char* const ENGINE_ROLES[] = {"main", "supervision", "capture", "send", "receive", "playback"};
    const char* const* roles = device ? DEVICE_ROLES : ENGINE_ROLES;
    const size_t roleCount = device ? 7 : 6;
    for (size_t i = 0; i < w.to.tasks.size(); ++i) {
        const TaskSample& b = w.to.tasks[i];
        // A thread started inside the window has no earlier reading to subtract and stays out of
        // the sums.
        auto a = std::find_if(w.from.tasks.begin(), w.from.tasks.end(), [&](const TaskSample& t) { return t.tid == b.tid; });
        if (a == w.from.tasks.end())
            continue;
        const double c = (b.runSec - a->runSec) / dt * 1e3, v = (b.vctx - a->vctx) / dt;
        run += c;
        ctx += v;
        if (threads) {
            // An unexpected number of threads falls back to ids, which also keeps the index inside
            // the role table.
            std::string role = same && w.to.tasks.size() == roleCount ? roles[i] : "tid" + std::to_string(b.tid);
            *threads << who << " " << role << " " << c << " " << v << "\n";
            r.Set("thread." + who + "." + role + ".cpu_ms_per_s", c, 3);
            r.Set("thread." + who + "." + role + ".wakeups_per_s", v, 1);
        }
    }
    r.Set(k + ".sched_ms_per_s", run, 3);
    r.Set(k + ".wakeups_per_s", ctx, 1);
    r.Set(k + ".threads_same", same ? "yes" : "no");
}

void procSeriesLine(std::ofstream& f, double t0, const ProcSample& s)
{
    if (s.alive)
        f << (s.t - t0) << " " << s.cpuSec() << " " << s.vctx() << " " << s.rssKb << " " << s.hwmKb << "\n";
}

}  // namespace callbench
