// A call endpoint for the playout benchmarks: the call engine as TARVOVoIP
// runs it (port 10001, devices "default", no heartbeats), with an observer
// that keeps the ordinary log in TARVOVoIP.log and counts the per-block
// playout lines the engine reports at level 0: blocks passed unchanged,
// stretched or shrunk, per minute of the established call.
//   bench_endpoint PEER
// Writes playout.dat (one row per minute, rewritten every 10 s): minute,
// blocks, stretched, shrunk, frames added, frames removed, restarts, mean
// playout level in bytes before the block. Ends on SIGINT or SIGTERM.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "CBaseLogger.h"
#include "ccommunicator.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
const unsigned short PORT = 10001;
const char* const LOST_LINE = "--Connection is probably lost";

void onSignal(int)
{
    stopRequested = 1;
}

double monoNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Minute {
    unsigned long blocks = 0, stretched = 0, shrunk = 0, added = 0, removed = 0, restarts = 0;
    double levelSum = 0;
};

class CountingLogger : public CAbsLogger {
public:
    CountingLogger() : file("TARVOVoIP.log", false) {}

    void LogLine(const char* text, int level) override
    {
        if (level == 0) {
            unsigned before = 0, after = 0;
            int frames = 0;
            if (sscanf(text, "bytesInBuffer: %u, newBytesInBuffer: %u, appendFrames: %i", &before, &after,
                       &frames) == 3) {
                std::lock_guard<std::mutex> g(mutex);
                Minute& m = current();
                m.blocks++;
                m.levelSum += before;
                if (frames > 0) {
                    m.stretched++;
                    m.added += static_cast<unsigned long>(frames);
                } else if (frames < 0) {
                    m.shrunk++;
                    m.removed += static_cast<unsigned long>(-frames);
                }
            }
            return;
        }
        if (strncmp(text, LOST_LINE, strlen(LOST_LINE)) == 0) {
            std::lock_guard<std::mutex> g(mutex);
            current().restarts++;
        }
        file.LogLine(text, level);
    }

    void StatusChanged(CCommunicatorStatus s) override
    {
        if (s == STATUS_ESTABLISHED) {
            std::lock_guard<std::mutex> g(mutex);
            if (start < 0)
                start = monoNow();
        }
        file.StatusChanged(s);
    }

    void Write()
    {
        std::lock_guard<std::mutex> g(mutex);
        FILE* f = fopen("playout.tmp", "w");
        if (!f)
            return;
        fprintf(f, "# minute blocks stretched shrunk frames_added frames_removed restarts mean_level_bytes\n");
        for (size_t i = 0; i < minutes.size(); ++i) {
            const Minute& m = minutes[i];
            fprintf(f, "%zu %lu %lu %lu %lu %lu %lu %.1f\n", i, m.blocks, m.stretched, m.shrunk, m.added,
                    m.removed, m.restarts, m.blocks ? m.levelSum / m.blocks : 0.0);
        }
        fclose(f);
        rename("playout.tmp", "playout.dat");
    }

private:
    Minute& current()
    {
        size_t i = start < 0 ? 0 : static_cast<size_t>((monoNow() - start) / 60.0);
        if (minutes.size() <= i)
            minutes.resize(i + 1);
        return minutes[i];
    }

    CBaseLogger file;
    std::mutex mutex;
    double start = -1;
    std::vector<Minute> minutes;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_endpoint PEER\n");
        return 2;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    CountingLogger logger;
    int rc = 0;
    {
        CCommunicator comm;
        try {
            comm.Start(argv[1], PORT, &logger, "default", "default", false);
        } catch (const CException& e) {
            fprintf(stderr, "%d: %s\n", e.code, e.text.c_str());
            rc = 1;
        }
        for (unsigned tick = 0; rc == 0 && !stopRequested; ++tick) {
            usleep(100000);
            if (tick % 100 == 99)
                logger.Write();
        }
        comm.Stop();
    }
    logger.Write();
    return rc;
}
