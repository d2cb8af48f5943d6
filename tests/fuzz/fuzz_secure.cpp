// A secure call's receive side fed arbitrary sequences of datagrams: the
// receiving link (CSecureLink::Open) and the reorder stage behind it, with a
// genuine peer link sealing frames beside them. Operations:
//   0  the peer's next frame, sealed, delivered
//   1  the peer's next frame sealed and held back (lost, or late: op 2)
//   2  a held-back frame delivered (the input picks which)
//   3  a frame delivered before, delivered again (a replay)
//   4  a datagram of arbitrary bytes (0 to 80 of them)
//   5  a genuine frame with one bit flipped (the input picks it)
//   6  the peer's hello again
// Invariants: only a genuine frame seen for the first time opens, with its
// own sequence and bytes; nothing else ever does; the reorder stage hands on
// each sequence at most once, in increasing order, and accounts for every
// frame it took.
#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

#include "csecurelink.h"
#include "fuzz_support.h"

namespace {

using Datagram = std::vector<unsigned char>;

Datagram hello(CSecureLink& l)
{
    Datagram d(secure::HELLO_BYTES);
    d.resize(l.NextHello(d.data(), 0));
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SSecureKey key;
    for (unsigned i = 0; i < sizeof key.bytes; ++i)
        key.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    CSecureLink peer(key), me(key);
    unsigned char frame[secure::FRAME_BYTES];
    uint32_t seq = 0;
    for (int round = 0; round < 4 && !(peer.PeerKnown() && me.PeerKnown()); ++round) {
        Datagram h = hello(me);
        peer.Open(h.data(), h.size(), frame, seq);
        h = hello(peer);
        me.Open(h.data(), h.size(), frame, seq);
    }
    FUZZ_CHECK(peer.PeerKnown() && me.PeerKnown());
    const Datagram peerHello = hello(peer);

    FuzzReader in(data, size);
    uint32_t nextSeq = 0;  // the peer's next sequence
    std::vector<std::pair<uint32_t, Datagram>> heldBack, delivered;
    std::set<uint32_t> opened;
    CReorder reorder;
    bool anyOut = false;  // the last sequence the stage handed on
    uint32_t lastOut = 0;
    uint64_t taken = 0, handedOn = 0;

    // A frame's bytes: its sequence, then a pattern of it.
    auto frameByte = [](uint32_t s, unsigned i) {
        return i < 4 ? static_cast<unsigned char>(s >> (8 * i)) : static_cast<unsigned char>(s * 31 + i);
    };
    auto seal = [&](uint32_t& s) {
        unsigned char f[secure::FRAME_BYTES];
        for (unsigned i = 0; i < sizeof f; ++i)
            f[i] = frameByte(nextSeq, i);
        Datagram d(secure::VOICE_BYTES);
        d.resize(peer.Seal(f, d.data()));
        FUZZ_CHECK(d.size() == secure::VOICE_BYTES);
        s = nextSeq++;
        return d;
    };
    auto deliver = [&](const Datagram& d, bool genuine, uint32_t s) {
        uint32_t got = 0;
        const ESecureVerdict v = me.Open(d.data(), d.size(), frame, got);
        const bool fresh = genuine && opened.count(s) == 0;
        // A genuine frame more than the window behind the newest may be
        // refused although never seen; everything else is decided exactly.
        if (v == ESecureVerdict::VOICE) {
            FUZZ_CHECK(fresh);
            FUZZ_CHECK(got == s);
            for (unsigned i = 0; i < secure::FRAME_BYTES; ++i)
                FUZZ_CHECK(frame[i] == frameByte(s, i));
            opened.insert(s);
            ++taken;
            reorder.Push(got, frame, [&](const unsigned char* f) {
                const uint32_t out = f[0] | f[1] << 8 | f[2] << 16 | static_cast<uint32_t>(f[3]) << 24;
                FUZZ_CHECK(!anyOut || out > lastOut);
                anyOut = true;
                lastOut = out;
                ++handedOn;
            });
        } else if (fresh) {
            FUZZ_CHECK(v == ESecureVerdict::REPLAYED && !opened.empty() && *opened.rbegin() >= s + secure::REPLAY_WINDOW);
        } else {
            FUZZ_CHECK(v != ESecureVerdict::VOICE);
        }
        if (genuine && v == ESecureVerdict::VOICE)
            delivered.emplace_back(s, d);
    };

    while (!in.done()) {
        const unsigned op = in.byte() % 7;
        uint32_t s = 0;
        switch (op) {
        case 0: {
            Datagram d = seal(s);
            deliver(d, true, s);
            break;
        }
        case 1: {
            Datagram d = seal(s);
            heldBack.emplace_back(s, d);
            break;
        }
        case 2:
            if (!heldBack.empty()) {
                const size_t i = in.byte() % heldBack.size();
                auto held = heldBack[i];
                heldBack.erase(heldBack.begin() + static_cast<long>(i));
                deliver(held.second, true, held.first);
            }
            break;
        case 3:
            if (!delivered.empty()) {
                auto again = delivered[in.u16() % delivered.size()];
                deliver(again.second, true, again.first);
            }
            break;
        case 4: {
            unsigned n = in.byte() % 81;
            const uint8_t* bytes = in.take(n);
            deliver(Datagram(bytes, bytes + n), false, 0);
            break;
        }
        case 5:
            if (!delivered.empty()) {
                Datagram d = delivered[in.u16() % delivered.size()].second;
                const unsigned bit = in.u16() % (d.size() * 8);
                d[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
                deliver(d, false, 0);
            }
            break;
        case 6: {
            uint32_t got = 0;
            FUZZ_CHECK(me.Open(peerHello.data(), peerHello.size(), frame, got) == ESecureVerdict::HELLO);
            break;
        }
        }
    }
    // Every frame the stage took is handed on, held (at most its depth), or
    // counted late.
    const CReorder::SCounts& c = reorder.Counts();
    FUZZ_CHECK(handedOn + c.late <= taken);
    FUZZ_CHECK(taken - handedOn - c.late <= CReorder::DEPTH);
    return 0;
}
