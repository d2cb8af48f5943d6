// Watchdog recovery: the real TARVOVoIPWatchDog supervising the real
// TARVOVoIP on the virtual card, inside the watchdog tests' sandbox (private
// IPC, mount and pid namespaces, fake alsactl, own loopback network). The
// card's playback clock is stopped again and again (stall_file); the fake
// sound-system restart releases it. Measured: from the stall and from the
// last playback write (the playback thread's last heartbeat) to the
// watchdog's "Restart ALSA"; peak memory of the watchdog and the communicator.
//   bench_watchdog --out DIR [--stalls 10]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "alsa_config.h"
#include "call_analysis.h"
#include "call_rig.h"
#include "emulator.h"
#include "option_pairs.h"
#include "watchdog_harness.h"

using namespace testsupport;

namespace {

long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// When a growing file last grew, as seen by polling it.
struct WriteTracker {
    std::string path;
    long size;
    double last;
    void Poll()
    {
        long now = fileSize(path);
        if (now != size) {
            size = now;
            last = bench::MonoNow();
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::string out;
    int stalls = 10;
    bench::ReadOptionPairs(argc, argv, {{"--out", [&](const char* v) { out = v; }},
                                        {"--stalls", [&](const char* v) { stalls = atoi(v); }}});
    if (out.empty()) {
        fprintf(stderr, "usage: bench_watchdog --out DIR [--stalls N]\n");
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "bench_watchdog: needs root (namespaces)\n");
        return 77;
    }
    Shell("mkdir -p '" + out + "'");
    bench::InstallStopHandler();

    wdtest::WatchdogRun run;
    const std::string recording = run.path("out.wav");
    wdtest::RunOptions options;
    const std::string stall = wdtest::PrepareStallingCommunicator(run, options, TARVOVOIP_PROGRAM);
    run.Start(options);

    std::ofstream results(out + "/results.txt");
    std::ofstream dat(out + "/watchdog.dat");
    dat << "# stall from_stall_ms from_last_write_ms\n";
    if (!run.WaitForTrace("Main loop", 1, Millis(15000)) ||
        !WaitUntil([&] { return fileSize(recording) > 44 + 8000; }, Millis(15000))) {
        results << "error no call under the watchdog\n";
        fprintf(stderr, "%s", run.Diagnostics().c_str());
        return 1;
    }
    bench::SleepFor(1.0);
    std::vector<double> fromStall, fromWrite;
    for (int i = 0; i < stalls && !bench::stopRequested; ++i) {
        const size_t before = run.CountTrace("Restart ALSA");
        // Follow the recording for a while first, so that the last write
        // before the stall is known to the millisecond.
        WriteTracker writes{recording, fileSize(recording), bench::MonoNow()};
        double restart = -1;
        WaitUntil([&] { return writes.Poll(), false; }, Millis(200), Millis(1));
        WriteFile(stall, "");
        const double stalled = bench::MonoNow();
        WaitUntil(
            [&] {
                writes.Poll();
                if (run.CountTrace("Restart ALSA") > before)
                    restart = bench::MonoNow();
                return restart > 0 || bench::stopRequested;
            },
            Millis(15000), Millis(1));
        if (restart < 0)
            break;
        fromStall.push_back((restart - stalled) * 1e3);
        fromWrite.push_back((restart - writes.last) * 1e3);
        dat << i << " " << fromStall.back() << " " << fromWrite.back() << "\n";
        // The restart freed the card; playback and heartbeats go on.
        const long resumed = fileSize(recording);
        WaitUntil([&] { return fileSize(recording) > resumed + 8000 || bench::stopRequested; }, Millis(15000));
        bench::SleepFor(1.0);
    }
    const pid_t wd = run.WatchdogPid();
    bench::ProcSample w = bench::SampleProc(wd);
    long commHwm = 0;
    for (pid_t c : run.Communicators())
        commHwm = std::max(commHwm, bench::SampleProc(c).hwmKb);
    if (wd > 0)
        kill(wd, SIGINT);
    run.WaitExit(Millis(5000));

    bench::Stats s1 = bench::Summarize(fromStall), s2 = bench::Summarize(fromWrite);
    results << "stalls " << fromStall.size() << "\n";
    auto put = [&](const std::string& k, const bench::Stats& s) {
        results << k << ".n " << s.n << "\n" << k << ".median " << s.median << "\n" << k << ".min " << s.min
                << "\n" << k << ".max " << s.max << "\n";
    };
    put("restart.from_stall_ms", s1);
    put("restart.from_last_write_ms", s2);
    results << "mem.watchdog.hwm_kb " << w.hwmKb << "\n";
    results << "mem.watchdog.rss_kb " << w.rssKb << "\n";
    results << "mem.supervised_communicator.hwm_kb " << commHwm << "\n";
    results << "restart_alsa_total " << run.CountTrace("Restart ALSA") << "\n";
    printf("stalls %zu: Restart ALSA %s ms after the stall, %s ms after the last write; watchdog VmHWM %ld kB\n",
           s1.n, bench::StatsText(s1).c_str(), bench::StatsText(s2).c_str(), w.hwmKb);
    return s1.n > 0 ? 0 : 1;
}
