#ifndef ENGINE_ACCESS_H
#define ENGINE_ACCESS_H

// The one way tests and fuzzers reach inside CCommunicator: the receive
// thread's step for one datagram (peer and length checks, counting, decode,
// prefill, playout steering) driven without Start, threads or sockets, and
// what a test checks of a stopped engine.
#include <netinet/in.h>

#include <memory>

#include "ccommunicator.h"
#include "cechocontrol.h"
#include "cgsm.h"
#include "sockobj.h"

struct CCommunicatorTestAccess {
    using RecvState = CCommunicator::RecvState;

    // The receive thread's state for a call hearing only peer.
    static std::unique_ptr<RecvState> MakeRecvState(in_addr peer)
    {
        std::unique_ptr<RecvState> st(new RecvState());
        st->peerAddr = peer;
        return st;
    }

    // A stopped engine set up as Start sets it up for the receive thread:
    // the logger, a new decoder state, the playout with these sizes (an
    // empty playout FIFO before its prefill), and no bytes received.
    static void BeginReceive(CCommunicator& c, CAbsLogger* logger, const SPlayoutSizes& sizes)
    {
        c.logger = logger;
        c.gsmDecoder.reset(new CGSMCodec());
        c.playout.Begin(sizes);
        c.prefillBytes = sizes.prefill;
        c.maxPlayBytes = sizes.maxPlay;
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
        c.handleDatagram(st, data, n, from);
    }
    // Writes the counts the repeated-line limit still owes and forgets every
    // kind of line, so that the next occurrence of each goes out at once.
    static void FlushRepeated(CCommunicator& c) { c.flushRepeated(); }
    static CBufferMutex& PlayoutFifo(CCommunicator& c) { return c.bufferPlay; }
    static CBufferMutex& SendFifo(CCommunicator& c) { return c.bufferRec; }
    static bool PlayoutFilled(const CCommunicator& c) { return c.playout.Filled(); }
    static CPlayout& Playout(CCommunicator& c) { return c.playout; }
    // The running call's echo control (null when it is off or no call runs).
    static const CEchoControl* EchoControl(const CCommunicator& c) { return c.echoControl.get(); }

    static unsigned PacketSize(const CCommunicator& c) { return c.packetSize; }
    // Whether the engine still holds a socket of a call.
    static bool HoldsSockets(const CCommunicator& c) { return c.udpServer || c.udpClient; }
};

#endif
