// The playback path, on the playback thread ("comm-playback"): the wait for
// the prefill (woken through playWake under playWakeMutex by the receive
// thread and by Stop), then one chunk of the playout (queued audio or
// concealment) for playbackOwner whenever it has room, with heartbeats.
// The thread owns its chunk buffer.
#include "ccommunicator.h"

#include <algorithm>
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
        // The first pass still says hello, so that the watchdog watches the
        // thread and finds its silence if every write fails.
        if (!stopThreads)
            logException(e);
    }

    // Every time the device has room it gets one chunk: queued audio, or
    // concealment where blocks are missing. PlayData blocks while the device
    // is full, so the device's clock paces the pulls.
    while (!stopThreads) {
        // Alive and working, as the capture thread: a thread whose every
        // write fails makes no progress and falls silent.
        if (failures == 0)
            sendHeartbeat(msg);
        const SPlayoutPull pulled = playout.Pull(play.get());
        if (CAbsLogger* l = loggerFor(0)) {
            char line[128];
            snprintf(line, sizeof line, "BufferPlay: %u, BufferRec: %u", pulled.level, bufferRec.Size());
            l->LogLine(line, 0);
        }
        try {
            dev->PlayData(play.get(), chunkBytes);
            notePlayed(play.get(), chunkBytes);
            failures = 0;
            noteTransfer(playbackFailingSince, true);
        } catch (const CException& e) {
            if (stopThreads)
                break;
            noteTransfer(playbackFailingSince, false);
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


void CCommunicator::playOutLocked()
{
    // The workers are joined; the device is still open. What the playout
    // still holds is written as far as the device has room without waiting,
    // and the device is given the time to play what it holds (closing it
    // would drop that), bounded and ended by an owner's Stop.
    CAlsa* dev = playbackOwner.get();
    if (!dev || !dev->isOpen || !playout.Filled() || dev->frameBytes == 0 || dev->rate == 0)
        return;
    const unsigned fb = dev->frameBytes;
    const int64_t end = MonotonicMs() + comm::PLAY_OUT_MAX_MS;
    unsigned char block[comm::BLOCK_BYTES];
    unsigned queued = bufferPlay.Size() / fb * fb;
    while (queued > 0 && stopsWaiting.load() == 0 && MonotonicMs() < end) {
        const snd_pcm_sframes_t room = snd_pcm_avail(dev->pcm);
        if (room < 0)
            return;
        unsigned n = static_cast<unsigned>(room) * fb;
        n = std::min<unsigned>(std::min<unsigned>(n, queued), sizeof block) / fb * fb;
        if (n == 0) {
            SleepMicroseconds(comm::CHECK_PERIOD_US / 2);
            continue;
        }
        bufferPlay.PopDataFront(n, block);
        if (snd_pcm_writei(dev->pcm, block, n / fb) < 0)
            return;
        queued -= n;
    }
    // As long as what the device holds takes to play (no longer than the bound).
    const long held = dev->DelayFrames();
    const int64_t played = held > 0 ? MonotonicMs() + held * 1000 / static_cast<long>(dev->rate) : 0;
    while (stopsWaiting.load() == 0 && MonotonicMs() < std::min(end, played))
        SleepMicroseconds(comm::CHECK_PERIOD_US / 2);
}
