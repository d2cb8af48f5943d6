// The playback path, on the playback thread ("comm-playback"): the wait for
// the prefill (woken through playWake under playWakeMutex by the receive
// thread and by Stop), then one chunk of the playout (queued audio or
// concealment) for playbackOwner whenever it has room, with heartbeats.
// The thread owns its chunk buffer.
#include "ccommunicator.h"

#include <cstdio>
#include <memory>

#include "calsa.h"
#include "deadline.h"

void CCommunicator::wakePlayback()
{
    CLock lock(playWakeMutex);
    if (playWaiting)
        playWake.Signal();
}

template <typename Ready>
void CCommunicator::waitForPlayout(Ready ready)
{
    // The test and the wait are under the lock the receive thread takes to
    // signal, so a block queued in between is never missed.
    timespec deadline = DeadlineAfterMs(CLOCK_MONOTONIC, comm::PLAYBACK_WAIT_MS);
    CLock lock(playWakeMutex);
    playWaiting = true;
    while (!ready() && !stopThreads) {
        if (!playWake.WaitUntil(playWakeMutex, deadline))
            break;
    }
    playWaiting = false;
}

bool CCommunicator::waitForPrefill()
{
    // Woken by the receive thread, not polling.
    while (!playout.Filled() && !stopThreads)
        waitForPlayout([this] { return playout.Filled(); });
    return !stopThreads;
}

void CCommunicator::playUntilStopped(HeartbeatMessage& msg)
{
    CAlsa* dev = playbackOwner.get();
    const unsigned fb = dev->frameBytes;
    const unsigned chunkBytes = playout.Sizes().chunk;
    const unsigned primeBytes = static_cast<unsigned>(dev->bufferSize) * fb;
    // One whole device buffer to prime it with, never less than one chunk.
    std::unique_ptr<unsigned char[]> play(new unsigned char[primeBytes > chunkBytes ? primeBytes : chunkBytes]());
    unsigned failures = 0;

    // Prime the device with one buffer of silence.
    try {
        dev->PlayData(play.get(), primeBytes);
        notePlayed(play.get(), primeBytes);
    } catch (const CException& e) {
        logException(e);
    }

    // Every time the device has room it gets one chunk: queued audio, or
    // concealment where blocks are missing. PlayData blocks while the device
    // is full, so the device's clock paces the pulls.
    while (!stopThreads) {
        sendHeartbeat(msg);
        const SPlayoutPull pulled = playout.Pull(play.get());
        if (logger.load()) {
            char line[128];
            snprintf(line, sizeof line, "BufferPlay: %u, BufferRec: %u", pulled.level, bufferRec.Size());
            log(line, 0);
        }
        try {
            dev->PlayData(play.get(), chunkBytes);
            notePlayed(play.get(), chunkBytes);
            failures = 0;
        } catch (const CException& e) {
            logException(e);
            if (++failures >= comm::FAILURE_BACKOFF_AFTER)
                SleepMicroseconds(comm::FAILURE_BACKOFF_US);
        }
    }
}

void* CCommunicator::thread_playback(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    c->log("Playback start");
    HeartbeatMessage msg{PLAYBACK_THREAD_ID, HEARTBEAT_ALIVE};
    // No heartbeat while the prefill is awaited.
    if (c->waitForPrefill())
        c->playUntilStopped(msg);
    msg.state = HEARTBEAT_ENDING;
    c->sendHeartbeat(msg);
    c->log("Playback end");
    return nullptr;
}

