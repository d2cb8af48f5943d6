// The send path: the capture thread ("comm-capture") reads captureOwner,
// codes each block with gsmEncoder into bufferRec, posts sendWake and sends
// heartbeats; the send thread ("comm-send") drains bufferRec into
// udpClient (in a secure call sealed, with the hellos between) and counts
// the bytes under mutexCounters. Each owns its own frame and block buffers.
#include "ccommunicator.h"

#include <memory>

#include "calsa.h"
#include "cgsm.h"
#include "sockobj.h"

void* CCommunicator::thread_capture(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    c->log("Capture start");
    std::unique_ptr<unsigned char[]> frame(new unsigned char[comm::PACKET_SIZE]);
    std::unique_ptr<unsigned char[]> block(new unsigned char[comm::BLOCK_BYTES]);
    HeartbeatMessage msg{CAPTURE_THREAD_ID, HEARTBEAT_ALIVE};
    unsigned failures = 0;

    while (!c->stopThreads) {
        // Alive and working: a thread whose reads all fail makes no progress,
        // and its silence lets the watchdog restart the sound system.
        if (failures == 0)
            c->sendHeartbeat(msg);
        try {
            c->captureOwner->CaptureData(block.get(), comm::BLOCK_BYTES);
        } catch (const CException& e) {
            // Woken by Stop: the device's wait ended, nothing failed.
            if (c->stopThreads)
                break;
            noteTransfer(c->captureFailingSince, false);
            c->logException(e);
            // A device that fails every read at once must not spin a core.
            if (++failures >= comm::FAILURE_BACKOFF_AFTER)
                SleepMicroseconds(comm::FAILURE_BACKOFF_US);
            continue;
        }
        failures = 0;
        noteTransfer(c->captureFailingSince, true);
        c->cancelEcho(block.get(), comm::BLOCK_BYTES);
        c->gsmEncoder->EncodeDataBlock(block.get(), frame.get());
        c->bufferRec.PushDataBack(frame.get(), comm::PACKET_SIZE);
        c->sendWake.Post();
    }

    msg.state = HEARTBEAT_ENDING;
    c->sendHeartbeat(msg);
    c->log("Capture end");
    return nullptr;
}

void CCommunicator::sendHelloIfDue(unsigned char* scratch)
{
    const int64_t now = MonotonicMs();
    if (!secure->HelloDue(now))
        return;
    const size_t n = secure->NextHello(scratch, now);
    udpClient->SendData(static_cast<int>(n), reinterpret_cast<char*>(scratch));
}

int CCommunicator::sendSealed(const unsigned char* frame, unsigned char* scratch)
{
    const size_t n = secure->Seal(frame, scratch);
    if (n == 0)
        return 0;  // the keys are not agreed yet: the frame is not sent
    return udpClient->SendData(static_cast<int>(n), reinterpret_cast<char*>(scratch));
}

void* CCommunicator::thread_send(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    c->log("Send start");
    const unsigned size = c->packetSize;
    std::unique_ptr<unsigned char[]> packet(new unsigned char[size]);
    std::unique_ptr<unsigned char[]> sealed(new unsigned char[secure::VOICE_BYTES + secure::HELLO_BYTES]);
    const bool keyed = c->secure != nullptr;

    while (!c->stopThreads) {
        if (keyed)
            c->sendHelloIfDue(sealed.get());
        if (c->bufferRec.Size() >= size) {
            c->bufferRec.PopDataFront(size, packet.get());
            int n = keyed ? c->sendSealed(packet.get(), sealed.get())
                          : c->udpClient->SendData(static_cast<int>(size), reinterpret_cast<char*>(packet.get()));
            if (n > 0) {
                CLock lock(c->mutexCounters);
                c->sendBytes += static_cast<uint64_t>(n);
                c->totalSendBytes += static_cast<uint64_t>(n);
            }
            continue; // a backlog drains without waiting
        }
        // Sleep until the capture thread queues a frame or Stop wakes us; the
        // time-out only bounds how late a missed wake-up could be noticed,
        // so it is far longer than the card's period. A secure call also
        // wakes for its hellos, which go out even while nothing is captured.
        c->sendWake.WaitMs(keyed ? secure::HELLO_FAST_MS : comm::SEND_WAIT_MS);
    }
    c->log("Send end");
    return nullptr;
}
