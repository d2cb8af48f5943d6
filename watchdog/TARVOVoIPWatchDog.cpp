// TARVOVoIPWatchDog: creates the heartbeat queue, starts the communicator
// and restarts the sound system and the communicator when one of the
// communicator's audio threads falls silent. Runs until SIGINT.

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watchdog.h"

namespace {

enum ExitStatus {
    EXIT_STOPPED = 0,
    EXIT_QUEUE = 1,
    EXIT_CONF = 2,
    EXIT_NO_COMMUNICATOR = 3,
};

const mqd_t NO_QUEUE = (mqd_t)-1;

mqd_t createQueueOnce()
{
    struct mq_attr attr = HeartbeatQueueAttributes();
    // With the mask cleared the queue gets exactly QUEUE_MODE.
    mode_t mask = umask(0);
    mqd_t queue = mq_open(queueName, O_RDONLY | O_CREAT | O_EXCL, (mode_t)wd::QUEUE_MODE, &attr);
    int error = errno;
    umask(mask);
    errno = error;
    return queue;
}

// Creates the queue; one left over by an earlier run is removed first.
mqd_t createQueue()
{
    mqd_t queue = createQueueOnce();
    if (queue == NO_QUEUE && errno == EEXIST) {
        if (mq_unlink(queueName) == -1)
            ReportError("--error mq_unlink():", "--error mq_unlink(): ", errno);
        queue = createQueueOnce();
    }
    if (queue == NO_QUEUE)
        ReportError("--error mq_open(): ", "--error mq_open: ", errno);
    return queue;
}

enum class StartCheck { FOUND, NOT_FOUND, STOPPED };

StartCheck communicatorStarted()
{
    for (int i = 0; i < wd::START_CHECK_TRIES; ++i) {
        usleep(wd::START_CHECK_PAUSE_US);
        if (!opakuj)
            return StartCheck::STOPPED;
        if (GetCommunicatorPID() > 0)
            return StartCheck::FOUND;
    }
    return StartCheck::NOT_FOUND;
}

bool anyThreadHung()
{
    for (SWatchSoft* item : watch_ar)
        if (item && !CheckTimeout(item))
            return true;
    return false;
}

void superviseLoop(mqd_t queue)
{
    while (opakuj) {
        if (anyThreadHung())
            Reset();
        // mq_timedreceive takes its deadline on the real-time clock; the
        // heartbeat ages are measured on the monotonic one.
        struct timespec deadline = DeadlineAfterNs(CLOCK_REALTIME, wd::RECEIVE_WAIT_NS);
        HeartbeatMessage msg = {};
        ssize_t length = mq_timedreceive(queue, (char*)&msg, sizeof msg, nullptr, &deadline);
        if (length == -1) {
            if (errno != ETIMEDOUT)
                ReportError("--error mq_timedreceive():", "--error mq_timedreceive(): ", errno);
            continue;
        }
        // Only a whole record is a heartbeat; anything shorter is dropped.
        if (length != (ssize_t)sizeof msg)
            continue;
        HandleMessage(msg, MonotonicNow());
    }
}

void shutDown(mqd_t queue)
{
    FreeSlots();
    Announce("Close mqueue");
    if (mq_close(queue) == -1)
        ReportError("--error mq_close():", "--error mq_close(): ", errno);
    Announce("Unlink mqueue");
    if (mq_unlink(queueName) == -1)
        ReportError("--error mq_unlink():", "--error mq_unlink(): ", errno);
    Announce("WatchDog end", true);
}

}  // namespace

int main()
{
    InstallSignalHandlers();
    Announce("WatchDog start", true);
    Announce("Load conf", "Load conf file");
    if (!LoadConf()) {
        const char* out = "--error LoadConf(): ";
        const char* log = "--error Load conf file: ";
        if (missingConfKey.empty()) {
            // Opening or reading failed: errno tells why.
            ReportError(out, log, errno);
        } else {
            std::string message = "missing key " + missingConfKey;
            ReportError(out, log, EINVAL, message.c_str());
        }
        return EXIT_CONF;
    }

    Announce("Open mqueue");
    mqd_t queue = createQueue();
    if (queue == NO_QUEUE)
        return EXIT_QUEUE;
    FreeSlots();

    Announce("Start TARVOVoIP communicator");
    RunCommand(COMM_START_COMMAND, wd::START_COMMAND_BOUND_MS);
    // A stop asked for during the start ends the program in its usual
    // order, without the check.
    StartCheck check = opakuj ? communicatorStarted() : StartCheck::STOPPED;
    if (check == StartCheck::NOT_FOUND) {
        Announce("--error TARVOVoIP communicator se nepodarilo spustit");
        mq_close(queue);
        mq_unlink(queueName);
        return EXIT_NO_COMMUNICATOR;
    }

    if (check == StartCheck::FOUND) {
        Announce("Main loop");
        superviseLoop(queue);
    }
    shutDown(queue);
    return EXIT_STOPPED;
}
