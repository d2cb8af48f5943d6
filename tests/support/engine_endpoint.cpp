// One call engine as a process, for the tests and benchmarks that need two
// endpoints in two network namespaces.
//   engine_endpoint [--port N] [--playback DEVICE] [--capture DEVICE]
//                   [--watchdog] [--state] [--key FILE] PEER
// Without options it runs the engine as TARVOVoIP does: port 10001, devices
// "default", no heartbeats.
//
// Always: the ordinary log in "TARVOVoIP.log" in the working directory (the
// file logger), and "playout.dat", rewritten every 10 s and at the end, with
// the per-block playout lines the engine reports at level 0 counted per
// minute of the established call: minute, blocks, stretched, shrunk, frames
// added, frames removed, restarts, mean playout level in bytes before the
// block.
// --state: "state.txt" kept up to date every 50 ms: status, counters, the
// capture device's name and the number of heartbeats read.
// --key FILE: a secure call under the key in FILE (as TARVOVoIP --key).
// --watchdog: Start with the heartbeat on; the program creates the heartbeat
// queue itself (run it in its own IPC namespace) and reads it as a watchdog
// would.
// Ends on SIGINT or SIGTERM with an orderly Stop; exit status 1 when Start
// failed, 2 for a wrong command line.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CBaseLogger.h"
#include "ccommunicator.h"
#include "deadline.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
const char* const LOST_LINE = "--Connection is probably lost";
const char* const USAGE =
    "usage: engine_endpoint [--port N] [--playback DEVICE] [--capture DEVICE] [--watchdog] [--state] [--key FILE] "
    "PEER\n";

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

struct Options {
    std::string peer;
    unsigned short port = 10001;
    std::string playback = "default";
    std::string capture = "default";
    bool watchdog = false;
    bool state = false;
    std::string key;
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--port" && hasValue) {
            char* end = nullptr;
            const long port = strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535)
                return false;
            o.port = static_cast<unsigned short>(port);
        } else if (a == "--playback" && hasValue) {
            o.playback = argv[++i];
        } else if (a == "--capture" && hasValue) {
            o.capture = argv[++i];
        } else if (a == "--key" && hasValue) {
            o.key = argv[++i];
        } else if (a == "--watchdog") {
            o.watchdog = true;
        } else if (a == "--state") {
            o.state = true;
        } else if (a.rfind("--", 0) != 0 && o.peer.empty()) {
            o.peer = a;
        } else {
            return false;
        }
    }
    return !o.peer.empty();
}

struct Minute {
    unsigned long blocks = 0, stretched = 0, shrunk = 0, added = 0, removed = 0, restarts = 0;
    double levelSum = 0;
};

// The file logger, with the per-block playout lines counted instead of
// written.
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

    void WritePlayout()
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

// The watchdog's side of the heartbeat queue: created here, read and
// counted by a thread of its own, removed at the end.
class HeartbeatReader {
public:
    bool Open()
    {
        mq_attr attr = HeartbeatQueueAttributes();
        mq_unlink(queueName);
        queue = mq_open(queueName, O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
        if (queue == static_cast<mqd_t>(-1)) {
            perror("mq_open");
            return false;
        }
        reader = std::thread([this] { readQueue(); });
        return true;
    }
    ~HeartbeatReader()
    {
        if (queue == static_cast<mqd_t>(-1))
            return;
        readerQuit = true;
        reader.join();
        mq_close(queue);
        mq_unlink(queueName);
    }
    unsigned long Count() const { return heartbeats.load(); }

private:
    void readQueue()
    {
        HeartbeatMessage m;
        while (!readerQuit) {
            timespec ts = DeadlineAfterMs(CLOCK_REALTIME, 100);
            if (mq_timedreceive(queue, reinterpret_cast<char*>(&m), sizeof m, nullptr, &ts) == sizeof m)
                heartbeats++;
        }
    }

    mqd_t queue = static_cast<mqd_t>(-1);
    std::thread reader;
    std::atomic<unsigned long> heartbeats{0};
    std::atomic<bool> readerQuit{false};
};

void writeState(CCommunicator& comm, unsigned long heartbeats)
{
    // The status first: a call seen READY or ESTABLISHED has its report.
    const int status = static_cast<int>(comm.GetStatus());
    SAlsaInfo cap = comm.GetAlsaInfo(comm.alsaCapture);
    FILE* f = fopen("state.tmp", "w");
    if (!f)
        return;
    fprintf(f, "status %d\nrecv %llu\nsend %llu\ntotalRecv %llu\ntotalSend %llu\ncapture %s\nheartbeats %lu\n",
            status, static_cast<unsigned long long>(comm.GetRecvBytes()),
            static_cast<unsigned long long>(comm.GetSendBytes()),
            static_cast<unsigned long long>(comm.GetTotalRecvBytes()),
            static_cast<unsigned long long>(comm.GetTotalSendBytes()), cap.deviceName.c_str(), heartbeats);
    fclose(f);
    rename("state.tmp", "state.txt");
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        fputs(USAGE, stderr);
        return 2;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    HeartbeatReader heartbeats;
    if (o.watchdog && !heartbeats.Open())
        return 2;

    // With --state the state file is rewritten every tick; without, the
    // main thread wakes as seldom as the playout file needs.
    const useconds_t tickUs = o.state ? 50000 : 100000;
    const double playoutEveryS = 10.0;
    CountingLogger logger;
    int rc = 0;
    {
        CCommunicator comm;
        if (!o.key.empty()) {
            SSecureKey key;
            std::string why;
            if (!LoadSecureKey(o.key.c_str(), key, why)) {
                fprintf(stderr, "engine_endpoint: %s\n", why.c_str());
                return 1;
            }
            comm.SetSecureKey(&key);
        }
        try {
            comm.Start(o.peer.c_str(), o.port, &logger, o.playback.c_str(), o.capture.c_str(), o.watchdog);
        } catch (const CException& e) {
            fprintf(stderr, "%d: %s\n", e.code, e.text.c_str());
            rc = 1;
        }
        double lastPlayout = monoNow();
        while (rc == 0 && !stopRequested) {
            if (o.state)
                writeState(comm, heartbeats.Count());
            usleep(tickUs);
            if (monoNow() - lastPlayout >= playoutEveryS) {
                logger.WritePlayout();
                lastPlayout = monoNow();
            }
        }
        comm.Stop();
        if (o.state)
            writeState(comm, heartbeats.Count());
    }
    logger.WritePlayout();
    return rc;
}
