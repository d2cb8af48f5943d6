#ifndef ENGINE_ACCESS_H
#define ENGINE_ACCESS_H

// The one way tests and fuzzers reach inside CCommunicator: the receive
// thread's step for one datagram (peer and length checks, counting, decode,
// prefill, playout steering) driven without Start, threads or sockets, and
// what a test checks of a stopped engine.
#include <netinet/in.h>

#include <memory>

#include "ccommunicator.h"

struct CCommunicatorTestAccess {
    using RecvState = CCommunicator::RecvState;

    // The receive thread's state for a call with these control values and
    // playback frame size, hearing only peer.
    static std::unique_ptr<RecvState> MakeRecvState(const SPlayoutControl& control, unsigned playFrameBytes,
                                                    in_addr peer)
    {
        std::unique_ptr<RecvState> st(new RecvState(control, playFrameBytes));
        st->peerAddr = peer;
        return st;
    }

    // A stopped engine set up as Start sets it up for the receive thread:
    // the logger, a new decoder state, the playout sizes, an empty playout
    // FIFO before its prefill, and no bytes received.
    static void BeginReceive(CCommunicator& c, CAbsLogger* logger, unsigned prefill, unsigned maxPlay)
    {
        c.logger = logger;
        c.gsmDecoder.reset(new CGSMCodec());
        c.prefillBytes = prefill;
        c.maxPlayBytes = maxPlay;
        c.bufferPlay.Clear();
        c.bufferFilled = false;
        // No lock: a stopped engine's supervision thread reads no counter.
        c.recvBytes = 0;
        c.totalRecvBytes = 0;
    }
    // Drops what BeginReceive set up.
    static void EndReceive(CCommunicator& c)
    {
        c.gsmDecoder.reset();
        c.logger = nullptr;
    }

    static void HandleDatagram(CCommunicator& c, RecvState& st, const unsigned char* data, int n,
                               const sockaddr_in& from)
    {
        c.HandleDatagram(st, data, n, from);
    }
    // Writes the counts the repeated-line limit still owes and forgets every
    // kind of line, so that the next occurrence of each goes out at once.
    static void FlushRepeated(CCommunicator& c) { c.flushRepeated(); }
    static CBufferMutex& PlayoutFifo(CCommunicator& c) { return c.bufferPlay; }
    static CBufferMutex& SendFifo(CCommunicator& c) { return c.bufferRec; }
    static bool PlayoutFilled(const CCommunicator& c) { return c.bufferFilled; }

    static unsigned PacketSize(const CCommunicator& c) { return c.packetSize; }
    // Whether the engine still holds a socket of a call.
    static bool HoldsSockets(const CCommunicator& c) { return c.udpServer || c.udpClient; }
};

#endif
