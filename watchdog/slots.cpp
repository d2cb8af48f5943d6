// The two supervision slots and the heartbeat rule: which thread a slot
// holds, when its last heartbeat counts as too old, and what one queue
// message does to the slots.
#include "watchdog.h"

SWatchSoft* watch_ar[2] = {nullptr, nullptr};

bool HeartbeatAlive(const struct timespec& last, const struct timespec& now)
{
    long long ageNs;
    if (now.tv_sec == last.tv_sec)
        ageNs = (long long)now.tv_nsec - last.tv_nsec;
    else if ((long long)now.tv_sec == (long long)last.tv_sec + 1)
        ageNs = (long long)now.tv_nsec + NS_PER_SECOND - last.tv_nsec;
    else
        return false;
    return ageNs <= wd::MAX_HEARTBEAT_AGE_NS;
}

struct timespec MonotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long ElapsedNs(const struct timespec& earlier, const struct timespec& later)
{
    return ((long long)later.tv_sec - earlier.tv_sec) * NS_PER_SECOND + ((long long)later.tv_nsec - earlier.tv_nsec);
}

void ExcuseOwnDelay(const struct timespec& now)
{
    for (SWatchSoft* item : watch_ar)
        if (item && ElapsedNs(item->lastTime, now) > 0)
            item->lastTime = now;
}

bool CheckTimeout(SWatchSoft* item)
{
    return HeartbeatAlive(item->lastTime, MonotonicNow());
}

int FindItem(int id)
{
    for (int slot = 0; slot < 2; ++slot)
        if (watch_ar[slot] && watch_ar[slot]->id == id)
            return slot;
    return -1;
}

void HandleMessage(const HeartbeatMessage& msg, const struct timespec& stamp)
{
    int slot = FindItem(msg.threadId);
    if (msg.state == HEARTBEAT_ALIVE) {
        if (slot >= 0) {
            watch_ar[slot]->lastTime = stamp;
            return;
        }
        for (SWatchSoft*& free : watch_ar) {
            if (!free) {
                free = new SWatchSoft{msg.threadId, stamp};
                return;
            }
        }
        // Both slots held by other threads: the message is dropped.
    } else if (msg.state == HEARTBEAT_ENDING && slot >= 0) {
        delete watch_ar[slot];
        watch_ar[slot] = nullptr;
    }
}

void FreeSlots()
{
    for (SWatchSoft*& item : watch_ar) {
        delete item;
        item = nullptr;
    }
}
