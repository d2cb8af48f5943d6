// The heartbeat to the watchdog, sent from the capture and the playback
// threads (each sends its own messages): a send bounded in time on the
// non-blocking queue descriptor watchDogQueue, and, on the failure path
// only, under heartbeatMutex, the look-up of a queue a restarted watchdog
// has created anew.
#include "ccommunicator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "deadline.h"

bool CCommunicator::trySendHeartbeat(const HeartbeatMessage& msg)
{
    // Bounded wait for room: a watchdog that stops reading must not hang the
    // audio threads (and Stop, which joins them). The descriptor does not
    // block; room is waited for with poll, whose bound is monotonic time, so
    // a step of the wall clock cannot stretch the wait either. An expired
    // wait is a failed send.
    const int64_t end = MonotonicMs() + comm::HEARTBEAT_SEND_TIMEOUT_MS;
    for (;;) {
        if (mq_send(watchDogQueue, reinterpret_cast<const char*>(&msg), sizeof msg, 0) == 0) {
            if (heartbeatFailing.load())
                heartbeatFailing = false;
            return true;
        }
        const int error = errno;
        const int64_t left = end - MonotonicMs();
        if ((error != EAGAIN && error != EINTR) || left <= 0)
            break;
        pollfd room = {watchDogQueue, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(left));
    }
    const int64_t now = MonotonicMs();
    CLock lock(heartbeatMutex);
    if (!heartbeatFailing.exchange(true))
        heartbeatFailingSince = now;
    else if (now - heartbeatFailingSince >= comm::HEARTBEAT_REOPEN_AFTER_MS)
        reopenHeartbeatQueue(now);
    return false;
}

void CCommunicator::reopenHeartbeatQueue(int64_t now)
{
    // A watchdog that was restarted has removed the queue this descriptor
    // refers to and created a new one under the same name.
    if (heartbeatReopened && now - heartbeatReopenedAt < comm::HEARTBEAT_REOPEN_INTERVAL_MS)
        return;
    heartbeatReopened = true;
    heartbeatReopenedAt = now;
    mqd_t named = mq_open(queueName, O_WRONLY | O_NONBLOCK);
    if (named == static_cast<mqd_t>(-1))
        return; // no watchdog at the moment; looked up again later
    struct stat held, found;
    const bool same = fstat(watchDogQueue, &held) == 0 && fstat(named, &found) == 0 &&
                      held.st_dev == found.st_dev && held.st_ino == found.st_ino;
    // A queue descriptor is a file descriptor here. dup3 puts the new queue
    // under the number the other audio thread uses in one step (closed on
    // exec, as mq_open made it); a send in flight on the old queue finishes
    // there.
    if (!same && dup3(named, watchDogQueue, O_CLOEXEC) == watchDogQueue)
        log("watchDog queue ok");
    mq_close(named);
}

void CCommunicator::sendHeartbeat(const HeartbeatMessage& msg)
{
    if (watchDog && !trySendHeartbeat(msg))
        logRepeated("mq_send() error");
}

