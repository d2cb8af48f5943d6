#ifndef HEARTBEAT_H
#define HEARTBEAT_H

// The heartbeat protocol between the communicator's audio threads and the
// watchdog: one POSIX message queue, created by the watchdog and written by
// the engine, carrying 8-byte records in host byte order. Header-only, so
// the watchdog uses it without linking any engine code.

#include <mqueue.h>
#include <stdint.h>

// The 8-byte record on the heartbeat queue, host byte order.
struct HeartbeatMessage {
    int32_t threadId;
    int32_t state;
};

// The queue's name. A plain pointer: the engine's tests point it at a
// private queue, so that tests running at once never meet on this one.
inline const char* queueName = "/CommWatchDogQueue";

// Which thread speaks.
const int32_t CAPTURE_THREAD_ID = 1111;
const int32_t PLAYBACK_THREAD_ID = 2222;
// What it says.
const int32_t HEARTBEAT_ALIVE = 0;    // alive and working
const int32_t HEARTBEAT_ENDING = 1;   // ending: stop watching it

// Queue geometry: at most 10 messages of one record each.
const long HEARTBEAT_QUEUE_MAX_MESSAGES = 10;
const long HEARTBEAT_MESSAGE_SIZE = 8;
static_assert(sizeof(HeartbeatMessage) == HEARTBEAT_MESSAGE_SIZE, "a heartbeat is 8 bytes");

// The queue attributes of that geometry, as mq_open takes them.
inline mq_attr HeartbeatQueueAttributes()
{
    mq_attr attr = {};
    attr.mq_maxmsg = HEARTBEAT_QUEUE_MAX_MESSAGES;
    attr.mq_msgsize = HEARTBEAT_MESSAGE_SIZE;
    return attr;
}

#endif
