// The receive path fed arbitrary sequences of datagrams: the engine's step
// for one datagram (CCommunicator::handleDatagram, through the test-access
// type) runs the real peer check, length check, counting, decode,
// prefill and playout control into bufferPlay, here without Start, threads
// or sockets. The input is a sequence of operations:
//   0  a datagram from the peer's address (its port)
//   1  a datagram from the peer's address, another port
//   2  a datagram from any address and port (from the input; the peer's
//      address makes it the peer's)
//   3  a chunk (170 frames) is taken from the playout FIFO when more than one waits
// each datagram 0 to 1500 bytes long, any bytes. A model of the receive
// path with its own decoder state predicts the counters, the decode errors,
// bufferFilled, the level-0 control line and the whole of bufferPlay.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ccommunicator.h"
#include "engine_access.h"
#include "fuzz_support.h"

namespace {

// The worked example: 170-frame periods of 2-byte frames on both devices.
const unsigned PERIOD_FRAMES = 170;
const unsigned FRAME_BYTES = 2;
const unsigned PREFILL = 1700;
const unsigned MAX_PLAY = 3060;
const unsigned CHUNK = comm::PLAY_CHUNK_FRAMES * FRAME_BYTES;
const unsigned MAX_DATAGRAM = 1500;
const uint32_t PEER = 0xC6120001;  // 198.18.0.1
const uint16_t PORT = 10001;
const char* const DECODE_ERROR = "--error gsm decode...";

// The last per-block line and the decode error lines.
class ControlLog : public CAbsLogger {
public:
    void LogLine(const char* text, int level) override
    {
        std::lock_guard<std::mutex> g(m);
        if (level == 0)
            last = text;
        else if (strcmp(text, DECODE_ERROR) == 0)
            ++decodeErrors;
    }
    void StatusChanged(CCommunicatorStatus) override {}
    void Reset()
    {
        std::lock_guard<std::mutex> g(m);
        last.clear();
        decodeErrors = 0;
    }
    std::string Last()
    {
        std::lock_guard<std::mutex> g(m);
        return last;
    }
    unsigned DecodeErrors()
    {
        std::lock_guard<std::mutex> g(m);
        return decodeErrors;
    }

private:
    std::mutex m;
    std::string last;
    unsigned decodeErrors = 0;
};

sockaddr_in address(uint32_t host, uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(port);
    return a;
}

// The bytes held by a FIFO, left in place.
std::deque<unsigned char> contents(CBufferMutex& fifo)
{
    std::vector<unsigned char> all(fifo.Size());
    const int got = fifo.PopDataFront(static_cast<unsigned>(all.size()), all.data());
    FUZZ_CHECK(got == static_cast<int>(all.size()));
    fifo.PushDataBack(all.data(), static_cast<unsigned>(all.size()));
    return std::deque<unsigned char>(all.begin(), all.end());
}

// A block stretched (a > 0) or shrunk (a < 0) by |a| frames: after every seg
// bytes from its start one frame is doubled or dropped.
std::vector<unsigned char> adjusted(const unsigned char* pcm, int a)
{
    std::vector<unsigned char> out;
    const unsigned n = static_cast<unsigned>(a < 0 ? -a : a);
    if (n == 0)
        return std::vector<unsigned char>(pcm, pcm + comm::BLOCK_BYTES);
    const unsigned seg = comm::BLOCK_BYTES / (n * FRAME_BYTES) - FRAME_BYTES;
    unsigned p = 0;
    for (unsigned i = 0; i < n; ++i) {
        out.insert(out.end(), pcm + p, pcm + p + seg);
        p += seg;
        for (int copies = a > 0 ? 2 : 0; copies > 0; --copies)
            out.insert(out.end(), pcm + p, pcm + p + FRAME_BYTES);
        p += FRAME_BYTES;
    }
    out.insert(out.end(), pcm + p, pcm + comm::BLOCK_BYTES);
    return out;
}

// What the receive path should have done so far.
struct Model {
    SPlayoutControl ctl;
    std::deque<unsigned char> play;
    bool filled = false;
    uint64_t recvBytes = 0;
    unsigned decodeErrors = 0;
    std::string line;
    CGSMCodec decoder;
    bool haveLast = false;
    int16_t last[comm::BLOCK_BYTES / 2];
    CPlayoutStretcher stretcher;

    void datagram(const unsigned char* data, unsigned n, bool fromPeer)
    {
        if (n == 0 || !fromPeer || n != comm::PACKET_SIZE)
            return;
        recvBytes += n;
        unsigned char pcm[comm::BLOCK_BYTES];
        if (!decoder.DecodeDataBlock(pcm, data)) {
            ++decodeErrors;
            return;
        }
        // A block that starts with a jump from the last one is faded in over
        // its continuation (no chunk is taken through the playout here, so a
        // gap in device time never counts).
        unsigned char in[comm::BLOCK_BYTES];
        memcpy(in, pcm, sizeof in);
        if (filled && haveLast && CPlayout::JumpsFrom(last, in))
            CPlayout::FadeInAfter(last, in, pcm);
        memcpy(last, in, sizeof last);
        haveLast = true;
        if (!filled) {
            play.insert(play.end(), pcm, pcm + sizeof pcm);
            filled = play.size() >= PREFILL;
            return;
        }
        const unsigned bytesInBuffer = static_cast<unsigned>(play.size());
        unsigned level = bytesInBuffer + comm::BLOCK_BYTES;
        bool cut = false;
        int a = 0;
        if (level < ctl.L) {
            a = static_cast<int>(std::min((ctl.L - level) / ctl.S, comm::MAX_ADJUST_STEPS) * ctl.K);
        } else if (level > ctl.H) {
            if (level > ctl.maxPlayBytes) {
                play.erase(play.begin(), play.begin() + (level - ctl.maxPlayBytes));
                level = ctl.maxPlayBytes;
                cut = true;
            }
            a = -static_cast<int>(std::min((level - ctl.H) / ctl.S, comm::MAX_ADJUST_STEPS) * ctl.K);
            // Inside the outer band a block with sound loses one step only.
            if (a < -static_cast<int>(ctl.K) && level <= ctl.H + ctl.P && !CPlayout::IsQuiet(pcm))
                a = -static_cast<int>(ctl.K);
        }
        // A level cut down to the bound, or more than a capture period outside
        // the band, takes what was asked at once, spread over the block. Any
        // other block goes through the engine's stretcher (whose periods
        // tests/engine checks): a block with sound in whole periods of its own
        // wave, owed until one is due; a quiet one takes what is owed, spread
        // over it, as the plain arithmetic does.
        const bool urgent = cut || level > ctl.H + ctl.P || level + ctl.P < ctl.L;
        if (urgent) {
            stretcher.Reset();
            const std::vector<unsigned char> block = adjusted(pcm, a);
            play.insert(play.end(), block.begin(), block.end());
        } else {
            const bool quiet = CPlayout::IsQuiet(pcm);
            unsigned char out[comm::BLOCK_BYTES + 4 * CPlayoutStretcher::MAX_OWED];
            unsigned bytes = 0;
            a = stretcher.Apply(pcm, a, quiet, FRAME_BYTES, out, &bytes);
            FUZZ_CHECK(bytes == comm::BLOCK_BYTES + a * static_cast<int>(FRAME_BYTES));
            if (quiet) {
                FUZZ_CHECK(std::abs(a) <= static_cast<int>(CPlayoutStretcher::MAX_QUIET_FRAMES));
                FUZZ_CHECK(adjusted(pcm, a) == std::vector<unsigned char>(out, out + bytes));
            } else if (a == 0) {
                FUZZ_CHECK(memcmp(out, pcm, comm::BLOCK_BYTES) == 0);
            }
            play.insert(play.end(), out, out + bytes);
        }
        char text[128];
        snprintf(text, sizeof text, "bytesInBuffer: %u, newBytesInBuffer: %u, appendFrames: %i", bytesInBuffer,
                 level, a);
        line = text;
    }

    void playChunk()
    {
        if (play.size() > CHUNK)
            play.erase(play.begin(), play.begin() + CHUNK);
    }
};

struct Engine {
    CCommunicator comm;
    ControlLog log;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One engine for the whole run: its supervision thread sleeps while the
    // engine is stopped, and every input starts from an empty playout FIFO.
    static Engine* engine = new Engine;
    CCommunicator& comm = engine->comm;
    ControlLog& log = engine->log;
    using Access = CCommunicatorTestAccess;
    log.Reset();
    Access::BeginReceive(comm, &log, CPlayout::ComputeSizes(PROFILE_STANDARD, PERIOD_FRAMES, FRAME_BYTES, PERIOD_FRAMES, FRAME_BYTES));
    CBufferMutex& bufferPlay = Access::PlayoutFifo(comm);

    in_addr peer;
    peer.s_addr = htonl(PEER);
    std::unique_ptr<Access::RecvState> st = Access::MakeRecvState(peer);
    Model model;
    model.ctl = Access::Playout(comm).Control();
    FUZZ_CHECK(model.ctl.maxPlayBytes == MAX_PLAY);
    // The highest level the receive path can leave: a block that would take
    // the FIFO past maxPlayBytes first has the oldest bytes cut so that FIFO
    // and block make maxPlayBytes, and is then shrunk by the full ten steps,
    // since (maxPlayBytes - H) / S is 15 steps. Between H and maxPlayBytes the
    // shrink keeps the level lower still, a block below L is stretched by at
    // most ten steps, which stays under H, and the prefill ends below H.
    const unsigned bound = MAX_PLAY - comm::MAX_ADJUST_STEPS * model.ctl.K * FRAME_BYTES;

    FuzzReader in(data, size);
    while (!in.done()) {
        const unsigned op = in.byte() % 4;
        if (op == 3) {
            unsigned char chunk[CHUNK];
            if (bufferPlay.Size() > CHUNK)
                FUZZ_CHECK(bufferPlay.PopDataFront(CHUNK, chunk) == static_cast<int>(CHUNK));
            model.playChunk();
        } else {
            uint32_t host = PEER;
            uint16_t port = PORT;
            if (op == 2)
                host = in.u16() << 16 | in.u16();
            if (op != 0)
                port = static_cast<uint16_t>(in.u16());
            unsigned n = in.u16() % (MAX_DATAGRAM + 1);
            const uint8_t* bytes = in.take(n);
            // Exactly n bytes, so that reading past the datagram is caught.
            std::unique_ptr<unsigned char[]> datagram(new unsigned char[n]);
            memcpy(datagram.get(), bytes, n);

            const uint64_t recvBefore = comm.GetRecvBytes();
            Access::HandleDatagram(comm, *st, datagram.get(), static_cast<int>(n), address(host, port));
            // Decode error lines are rate-limited; forgetting them after each
            // datagram lets every one through, one line per failed frame.
            Access::FlushRepeated(comm);
            model.datagram(datagram.get(), n, host == PEER);
            const uint64_t accepted = (host == PEER && n == comm::PACKET_SIZE) ? comm::PACKET_SIZE : 0;
            FUZZ_CHECK(comm.GetRecvBytes() == recvBefore + accepted);
        }
        FUZZ_CHECK(comm.GetRecvBytes() == model.recvBytes);
        FUZZ_CHECK(comm.GetTotalRecvBytes() == model.recvBytes);
        FUZZ_CHECK(log.DecodeErrors() == model.decodeErrors);
        FUZZ_CHECK(Access::PlayoutFilled(comm) == model.filled);
        FUZZ_CHECK(log.Last() == model.line);
        FUZZ_CHECK(bufferPlay.Size() <= bound);
        FUZZ_CHECK(contents(bufferPlay) == model.play);
    }

    Access::EndReceive(comm);
    return 0;
}
