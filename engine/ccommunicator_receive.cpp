// The receive path, on the receive thread ("comm-recv"): udpServer's
// datagrams from the peer only, counted under mutexCounters, decoded by
// gsmDecoder and pushed into the playout (which steers bufferPlay), then
// wakePlayback. In a secure call each datagram is opened first (what fails
// is dropped before any other work) and frames go through the reorder
// stage. The thread's RecvState (peer address, decoded block, reorder
// stage) is its own.
#include "ccommunicator.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cgsm.h"
#include "sockobj.h"

namespace {

// Has the kernel drop every datagram that does not come from `from` before
// it is queued on sock: a stranger's flood then neither pushes the peer's
// datagrams out of a full queue nor keeps the receive thread busy. Without
// socket filters nothing changes; the receive thread checks the sender anyway.
void acceptOnlyFrom(int sock, in_addr from)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)), // IPv4 source address
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(from.s_addr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu), // all of it
        BPF_STMT(BPF_RET | BPF_K, 0),           // nothing
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

} // namespace

void CCommunicator::appendFrames(CBuffer& block, int frames)
{
    CPlayout::AppendFrames(block, frames, playFrameBytes.load());
}

void CCommunicator::handleDatagram(RecvState& st, const unsigned char* data, int n, const sockaddr_in& from)
{
    if (n <= 0)
        return;
    // Only the peer is heard; its port is not compared (it sends from an
    // unbound socket).
    if (from.sin_addr.s_addr != st.peerAddr.s_addr)
        return;
    if (secure) {
        handleSecureDatagram(st, data, n);
        return;
    }
    // Frames follow datagram boundaries: a datagram that is not exactly one
    // frame would shift every later frame, so it is dropped like a stranger's.
    if (static_cast<unsigned>(n) != packetSize)
        return;

    {
        CLock lock(mutexCounters);
        recvBytes += static_cast<uint64_t>(n);
        totalRecvBytes += static_cast<uint64_t>(n);
    }
    playFrame(st, data);
}

void CCommunicator::handleSecureDatagram(RecvState& st, const unsigned char* data, int n)
{
    unsigned char frame[secure::FRAME_BYTES];
    uint32_t sequence = 0;
    switch (secure->Open(data, static_cast<size_t>(n), frame, sequence)) {
    case ESecureVerdict::VOICE:
        break;
    case ESecureVerdict::HELLO:
        sendWake.Post();  // an answer may be due
        return;
    case ESecureVerdict::FORGED:
        ++secureForged;
        logRepeated("--datagram failed authentication (dropped)");
        return;
    case ESecureVerdict::REPLAYED:
        ++secureReplayed;
        logRepeated("--datagram seen before (dropped as a replay)");
        return;
    case ESecureVerdict::NOT_YET:
        ++secureEarly;
        return;
    }
    {
        CLock lock(mutexCounters);
        recvBytes += static_cast<uint64_t>(n);
        totalRecvBytes += static_cast<uint64_t>(n);
    }
    st.reorder.Push(sequence, frame, [&](const unsigned char* f) { playFrame(st, f); });
}

void CCommunicator::playFrame(RecvState& st, const unsigned char* data)
{
    if (!gsmDecoder->DecodeDataBlock(st.pcm, data)) {
        logRepeated("--error gsm decode...");
        return;
    }

    const SPlayoutStep step = playout.Push(st.pcm);
    if (step.controlled) {
        if (CAbsLogger* l = loggerFor(0)) {
            char line[128];
            CPlayout::FormatStep(step, line, sizeof line);
            l->LogLine(line, 0);
        }
    }
    wakePlayback();
}

void* CCommunicator::thread_recv(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    c->log("Recv start");
    std::unique_ptr<char[]> buffer(new char[SERVER_RECV_LIMIT + 1]);
    std::unique_ptr<RecvState> st(new RecvState());
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    if (getpeername(c->udpClient->sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        st->peerAddr = peer.sin_addr;
        acceptOnlyFrom(c->udpServer->sock, st->peerAddr);
    } else {
        // Without the peer's address no datagram passes the sender check.
        const std::string line = std::string("--getpeername() error (") + strerror(errno) +
                                 "): no datagram of this call will be heard";
        c->log(line.c_str());
    }

    while (!c->stopThreads) {
        int n = c->udpServer->RecvData(comm::RECV_TIMEOUT_US, 0, buffer.get());
        if (n <= 0)
            continue;
        c->handleDatagram(*st, reinterpret_cast<unsigned char*>(buffer.get()), n, c->udpServer->peer);
    }
    c->secureOrder = st->reorder.Counts();
    c->log("Recv end");
    return nullptr;
}

