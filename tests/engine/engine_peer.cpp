// One call engine as a process, for tests that need two endpoints.
//   engine_peer PEER PORT PLAYBACK CAPTURE WATCHDOG(0|1)
// Logs to "engine.log" in its working directory (the file logger) and keeps
// "state.txt" up to date every 50 ms: status, counters, the capture device's
// name and the number of heartbeats read. With WATCHDOG 1 it creates the
// heartbeat queue itself (run it in its own IPC namespace) and reads it as a
// watchdog would. Ends on SIGINT or SIGTERM with an orderly Stop.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CBaseLogger.h"
#include "ccommunicator.h"
#include "deadline.h"

namespace {
volatile sig_atomic_t stopRequested = 0;
std::atomic<unsigned long> heartbeats{0};
std::atomic<bool> readerQuit{false};

void onSignal(int)
{
    stopRequested = 1;
}

void readQueue(mqd_t q)
{
    HeartbeatMessage m;
    while (!readerQuit) {
        timespec ts = DeadlineAfterMs(CLOCK_REALTIME, 100);
        if (mq_timedreceive(q, reinterpret_cast<char*>(&m), sizeof m, nullptr, &ts) == sizeof m)
            heartbeats++;
    }
}

void writeState(CCommunicator& comm)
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
            static_cast<unsigned long long>(comm.GetTotalSendBytes()), cap.deviceName.c_str(),
            heartbeats.load());
    fclose(f);
    rename("state.tmp", "state.txt");
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: engine_peer PEER PORT PLAYBACK CAPTURE WATCHDOG\n");
        return 2;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    const bool wd = atoi(argv[5]) != 0;
    mqd_t q = static_cast<mqd_t>(-1);
    std::thread reader;
    if (wd) {
        mq_attr attr = HeartbeatQueueAttributes();
        mq_unlink(queueName);
        q = mq_open(queueName, O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
        if (q == static_cast<mqd_t>(-1)) {
            perror("mq_open");
            return 2;
        }
        reader = std::thread(readQueue, q);
    }

    int rc = 0;
    {
        CBaseLogger logger("engine.log", false);
        CCommunicator comm;
        try {
            comm.Start(argv[1], static_cast<unsigned short>(atoi(argv[2])), &logger, argv[3], argv[4], wd);
        } catch (const CException& e) {
            fprintf(stderr, "%d: %s\n", e.code, e.text.c_str());
            rc = 1;
        }
        while (rc == 0 && !stopRequested) {
            writeState(comm);
            usleep(50000);
        }
        comm.Stop();
        writeState(comm);
    }
    if (wd) {
        readerQuit = true;
        reader.join();
        mq_close(q);
        mq_unlink(queueName);
    }
    return rc;
}
