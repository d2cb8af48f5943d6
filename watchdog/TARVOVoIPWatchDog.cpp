// TARVOVoIPWatchDog: creates the heartbeat queue, starts the communicator
// and restarts the sound system and the communicator when one of the
// communicator's audio threads falls silent. Runs until SIGINT.

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "console.h"
#include "watchdog.h"

namespace {

// 3 is not used: a communicator that is not found running is started
// again, for as long as the watchdog runs.
enum ExitStatus {
    EXIT_STOPPED = 0,
    EXIT_QUEUE = 1,
    EXIT_CONF = 2,
    EXIT_ANOTHER_WATCHDOG = 4,
    EXIT_LOCK_FAULT = 5,  // the lock file could not be opened or locked
};

const mqd_t NO_QUEUE = (mqd_t)-1;

mqd_t createQueueOnce()
{
    struct mq_attr attr = HeartbeatQueueAttributes();
    // With the mask cleared the queue gets exactly QUEUE_MODE.
    mode_t mask = umask(0);
    // Not blocking: the loop waits with poll, bounded by monotonic time.
    mqd_t queue = mq_open(queueName, O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK, (mode_t)wd::QUEUE_MODE, &attr);
    int error = errno;
    umask(mask);
    errno = error;
    return queue;
}

// Removes the queue's name; a failure is reported.
void unlinkQueue()
{
    if (mq_unlink(queueName) == -1)
        ReportError("--error mq_unlink():", "--error mq_unlink(): ", errno);
}

// Creates the queue; one left over by an earlier run is removed first.
mqd_t createQueue()
{
    mqd_t queue = createQueueOnce();
    if (queue == NO_QUEUE && errno == EEXIST) {
        unlinkQueue();
        queue = createQueueOnce();
    }
    if (queue == NO_QUEUE)
        ReportError("--error mq_open(): ", "--error mq_open: ", errno);
    return queue;
}

enum class StartCheck { FOUND, NOT_FOUND, STOPPED };

StartCheck checkCommunicatorStarted()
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

// Reads what the queue holds (at most its capacity, so that senders as fast
// as this reader cannot keep the loop here), each message stamped as it is
// taken.
void readQueued(mqd_t queue)
{
    for (long i = 0; i < HEARTBEAT_QUEUE_MAX_MESSAGES; ++i) {
        HeartbeatMessage msg = {};
        ssize_t length = mq_receive(queue, (char*)&msg, sizeof msg, nullptr);
        if (length == -1) {
            if (errno != EAGAIN && errno != EINTR)
                ReportError("--error mq_receive():", "--error mq_receive(): ", errno);
            return;
        }
        // Only a whole record is a heartbeat; anything shorter is dropped.
        if (length == (ssize_t)sizeof msg)
            HandleMessage(msg, MonotonicNow());
    }
}

// Until a message is there, at most one wait. poll's bound is monotonic
// time: no step of the wall clock stretches it, and a signal ends it.
void waitForMessage(mqd_t queue)
{
    struct pollfd ready = {queue, POLLIN, 0};
    if (poll(&ready, 1, (int)(wd::RECEIVE_WAIT_NS / 1000000)) == -1 && errno != EINTR) {
        ReportError("--error poll():", "--error poll(): ", errno);
        // Not a wait: the next pass comes no sooner than one would.
        struct timespec pause = {0, (long)wd::RECEIVE_WAIT_NS};
        nanosleep(&pause, nullptr);
    }
}

bool anySlotHeld()
{
    return watch_ar[0] || watch_ar[1];
}

// No communicator has been heard from since a start (at start-up, by a
// recovery) or since the last supervised thread said goodbye, while the
// bound runs. A communicator that cannot start (no route to the peer yet,
// a busy sound device, its port still held by one that is ending) or that
// ended is started again, later and later, until one is heard.
struct StartWatch {
    bool waiting = false;
    long long since = 0;
    long boundMs = wd::START_HEARD_MS;
    const char* after = "the communicator was started";
};

StartWatch armedWatch(const char* after = nullptr)
{
    StartWatch watch;
    watch.waiting = opakuj;
    watch.since = MonotonicMs();
    if (after)
        watch.after = after;
    return watch;
}

void watchStart(StartWatch& watch)
{
    if (!watch.waiting)
        return;
    if (anySlotHeld()) {
        watch = StartWatch();
        return;
    }
    if (MonotonicMs() - watch.since < watch.boundMs)
        return;
    Announce(("--error no heartbeat " + std::to_string(watch.boundMs / 1000) + " s after " + watch.after).c_str());
    Announce(wd::START_ANNOUNCEMENT);
    RunStartCommand();
    watch.since = MonotonicMs();
    watch.boundMs = std::min(2 * watch.boundMs, wd::START_HEARD_MAX_MS);
    watch.after = StartWatch().after;
}

// startWatch: armed by the start before the loop.
void superviseLoop(mqd_t queue, StartWatch startWatch)
{
    struct timespec looked = MonotonicNow();
    bool held = anySlotHeld();
    while (opakuj) {
        // Every heartbeat queued meanwhile is read before any age is judged.
        readQueued(queue);
        const struct timespec now = MonotonicNow();
        if (ElapsedNs(looked, now) > wd::RECEIVE_WAIT_NS + wd::OWN_DELAY_ALLOWANCE_NS)
            ExcuseOwnDelay(now);
        if (anyThreadHung()) {
            Reset();
            startWatch = armedWatch();
        } else if (held && !anySlotHeld()) {
            // Every supervised thread said goodbye: the communicator ended
            // (or restarts itself, and says hello again within the bound).
            startWatch = armedWatch("the communicator's threads ended");
        }
        held = anySlotHeld();
        watchStart(startWatch);
        DrainCommandOutput();
        looked = MonotonicNow();
        if (opakuj)
            waitForMessage(queue);
    }
}

void shutDown(mqd_t queue)
{
    FreeSlots();
    Announce("Close mqueue");
    if (mq_close(queue) == -1)
        ReportError("--error mq_close():", "--error mq_close(): ", errno);
    Announce("Unlink mqueue");
    unlinkQueue();
    Announce("WatchDog end", true);
}

}  // namespace

int main()
{
    OpenStandardDescriptors();
    InstallSignalHandlers();
    Announce("WatchDog start", true);
    Announce("Load conf", "Load conf file");
    if (!LoadConf()) {
        const char* out = "--error LoadConf(): ";
        const char* log = "--error Load conf file: ";
        if (!confRefusal.empty()) {
            ReportError(out, log, errno, confRefusal.c_str());
        } else if (missingConfKey.empty()) {
            // Opening or reading failed: errno tells why.
            ReportError(out, log, errno);
        } else {
            std::string message = "missing key " + missingConfKey;
            ReportError(out, log, EINVAL, message.c_str());
        }
        return EXIT_CONF;
    }
    // Before the queue is touched: a second watchdog leaves it and the
    // running one alone.
    const int lock = TakeWatchdogLock();
    if (lock == LOCK_HELD)
        return EXIT_ANOTHER_WATCHDOG;
    if (lock < 0)
        return EXIT_LOCK_FAULT;

    Announce("Open mqueue");
    mqd_t queue = createQueue();
    if (queue == NO_QUEUE)
        return EXIT_QUEUE;
    FreeSlots();

    Announce(wd::START_ANNOUNCEMENT);
    RunStartCommand();
    const StartWatch firstStart = armedWatch();
    // A stop asked for during the start ends the program in its usual
    // order, without the check.
    StartCheck check = opakuj ? checkCommunicatorStarted() : StartCheck::STOPPED;
    // One that is not found (no route to the peer yet, a busy device) is
    // started again by the loop's watch, as after a recovery.
    if (check == StartCheck::NOT_FOUND)
        Announce("--error TARVOVoIP communicator se nepodarilo spustit");

    if (check != StartCheck::STOPPED) {
        Announce("Main loop");
        superviseLoop(queue, firstStart);
    }
    shutDown(queue);
    return EXIT_STOPPED;
}
