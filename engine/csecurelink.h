#ifndef CSECURELINK_H
#define CSECURELINK_H

// The secure mode of a call: authenticated encryption of every voice frame
// under keys that are new for each call, agreed by a short hello exchange,
// with sequence numbers against replay and for putting frames back in order.
// Pure: no sockets, no clock; the engine hands datagrams in and out.
//
// Datagrams (every byte counted; the plain mode's 33-byte frame never
// matches either length):
//   hello  'H' | mine (16) | seen (16) | tag (16)                  49 bytes
//          mine: the sender's random value of this call; seen: the last
//          value it heard from its peer (zeros before any); tag: BLAKE2b-128
//          keyed with the hello key over the first 33 bytes.
//   voice  'V' | sequence (4, big endian) | frame (33) | tag (16)  54 bytes
//          ChaCha20-Poly1305 (IETF) under the direction's key, the first 5
//          bytes as associated data, nonce = 4 zero bytes + the sequence as
//          8 bytes big endian. Sequences start at 0 for every call.
// Keys, all BLAKE2b-256 keyed with the shared 256-bit key:
//   hello key        over "tarvo hello v1"
//   direction key    over "tarvo voice v1" | sender's value | receiver's value
// A direction key contains the receiver's value of this very call, so a
// datagram recorded in another call (or before either end restarted) never
// opens. A value is taken as the peer's only from a hello that shows this
// call's own value as seen: an old hello replayed cannot install an old one.
//
// Threads: the send thread calls NextHello, HelloDue and Seal; the receive
// thread calls Open and the reorder stage; a mutex guards what both share.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct SSecureKey {
    unsigned char bytes[32];
};

// Reads a key file: exactly 64 hexadecimal digits and a newline, a regular
// file readable and writable by its owner only. false with the reason in
// error otherwise.
bool LoadSecureKey(const char* path, SSecureKey& key, std::string& error);

namespace secure {
const unsigned char HELLO_TYPE = 'H';
const unsigned char VOICE_TYPE = 'V';
const unsigned VALUE_BYTES = 16;
const unsigned TAG_BYTES = 16;
const unsigned HELLO_BYTES = 1 + 2 * VALUE_BYTES + TAG_BYTES;
const unsigned VOICE_HEADER_BYTES = 5;
const unsigned FRAME_BYTES = 33;
const unsigned VOICE_BYTES = VOICE_HEADER_BYTES + FRAME_BYTES + TAG_BYTES;
// Hellos go out this often until the peer's voice opens, then at the slow
// interval (a restarted peer announces its new value with them).
const int64_t HELLO_FAST_MS = 100;
const int64_t HELLO_SLOW_MS = 1000;
// Sequences older than the newest one by this many are refused outright.
const unsigned REPLAY_WINDOW = 64;
}  // namespace secure

// What Open made of a datagram.
enum class ESecureVerdict {
    VOICE,          // an authentic new frame: frame and sequence filled in
    HELLO,          // an authentic hello, taken in
    FORGED,         // failed authentication (or not a secure datagram at all)
    REPLAYED,       // authentic but seen before, or older than the window
    NOT_YET         // voice before this end knows the peer's value
};

class CSecureLink {
public:
    explicit CSecureLink(const SSecureKey& key);
    ~CSecureLink();
    CSecureLink(const CSecureLink&) = delete;
    CSecureLink& operator=(const CSecureLink&) = delete;

    // Whether libsodium could be initialised (Start refuses a call without).
    static bool Available();

    // Send side. A hello is due at nowMs when none went out for the current
    // interval, or when the peer's last hello asked for an answer.
    bool HelloDue(int64_t nowMs) const;
    // Writes the hello (HELLO_BYTES) and notes nowMs as its time.
    size_t NextHello(unsigned char* out, int64_t nowMs);
    // Seals one frame (FRAME_BYTES) into out (VOICE_BYTES); 0 while the
    // peer's value is not known (the frame is not sent).
    size_t Seal(const unsigned char* frame, unsigned char* out);

    // Receive side: every datagram from the peer's address.
    ESecureVerdict Open(const unsigned char* data, size_t n, unsigned char* frame, uint32_t& sequence);

    bool PeerKnown() const;
    // The peer's voice has opened under this call's keys.
    bool PeerHeard() const;

private:
    void deriveHelloKey();
    void deriveDirectionKey(const unsigned char* from, const unsigned char* to, unsigned char* out) const;
    void lockPeer(const unsigned char* value);
    bool wasRetired(const unsigned char* value) const;
    bool fresh(uint32_t sequence) const;
    void remember(uint32_t sequence);

    mutable std::mutex mutex;
    unsigned char shared[32];
    unsigned char helloKey[32];
    unsigned char mine[secure::VALUE_BYTES];
    unsigned char candidate[secure::VALUE_BYTES];  // the peer's value as last heard
    unsigned char peer[secure::VALUE_BYTES];       // the peer's value, confirmed
    unsigned char sendKey[32];
    unsigned char recvKey[32];
    // Values this call has taken as the peer's before: never taken again,
    // so that no direction key (and no sequence under it) is used twice.
    static const unsigned RETIRED = 4;
    unsigned char retired[RETIRED][secure::VALUE_BYTES];
    unsigned retiredCount = 0;
    bool haveCandidate = false;
    bool peerKnown = false;
    bool peerHeard = false;
    bool answerDue = true;
    int64_t lastHelloMs = 0;
    bool helloSent = false;
    uint32_t nextSend = 0;
    // Replay window: the newest sequence opened and a bit for each of the
    // REPLAY_WINDOW before it (bit 0 the newest itself).
    bool anyOpened = false;
    uint32_t newest = 0;
    uint64_t seenBits = 0;
};

// Puts frames back in sequence order, holding at most DEPTH of them while
// one is missing; a frame whose place was given up is late. Used by the
// receive thread only.
class CReorder {
public:
    static const unsigned DEPTH = 2;
    struct SCounts {
        uint64_t reordered = 0;  // frames that came before one that precedes them
        uint64_t late = 0;       // frames that came after their place was given up
        uint64_t lost = 0;       // places given up and never filled in time
    };

    // Takes one authentic frame; calls deliver(frame) for every frame that
    // is now in order (zero or more). Returns false for a late frame.
    template <typename F>
    bool Push(uint32_t sequence, const unsigned char* frame, F deliver);
    // A new call: nothing held, the next sequence is whatever comes first.
    void Reset();
    const SCounts& Counts() const { return counts; }

private:
    struct SHeld {
        bool used = false;
        uint32_t sequence = 0;
        unsigned char frame[secure::FRAME_BYTES];
    };
    // Delivers the held frames that now follow in order; counted as
    // reordered when a late predecessor released them.
    template <typename F>
    void releaseInOrder(F deliver, bool reordered);
    template <typename F>
    void giveUpGap(F deliver);

    bool started = false;
    uint32_t expected = 0;
    SHeld held[DEPTH];
    unsigned heldCount = 0;
    SCounts counts;
};

// ------------------------------------------------------------ CReorder

template <typename F>
bool CReorder::Push(uint32_t sequence, const unsigned char* frame, F deliver)
{
    if (!started) {
        started = true;
        expected = sequence;
    }
    const int32_t ahead = static_cast<int32_t>(sequence - expected);
    if (ahead < 0) {
        ++counts.late;
        return false;
    }
    if (ahead == 0) {
        deliver(frame);
        ++expected;
        releaseInOrder(deliver, true);
        return true;
    }
    // Ahead of a missing one: held, unless the hold is full, in which case
    // the oldest gap is given up first.
    if (heldCount == DEPTH)
        giveUpGap(deliver);
    if (static_cast<int32_t>(sequence - expected) < 0) {  // the gap given up passed it
        ++counts.late;
        return false;
    }
    if (sequence == expected) {
        deliver(frame);
        ++expected;
        releaseInOrder(deliver, false);
        return true;
    }
    for (SHeld& h : held) {
        if (h.used && h.sequence == sequence)
            return true;  // the same frame twice (the replay window stops this before)
    }
    for (SHeld& h : held) {
        if (!h.used) {
            h.used = true;
            h.sequence = sequence;
            for (unsigned i = 0; i < secure::FRAME_BYTES; ++i)
                h.frame[i] = frame[i];
            ++heldCount;
            break;
        }
    }
    return true;
}

template <typename F>
void CReorder::releaseInOrder(F deliver, bool reordered)
{
    bool found = true;
    while (found && heldCount > 0) {
        found = false;
        for (SHeld& h : held) {
            if (h.used && h.sequence == expected) {
                if (reordered)
                    ++counts.reordered;
                deliver(static_cast<const unsigned char*>(h.frame));
                h.used = false;
                --heldCount;
                ++expected;
                found = true;
                break;
            }
        }
    }
}

template <typename F>
void CReorder::giveUpGap(F deliver)
{
    // The lowest held sequence becomes the next expected one; the places
    // before it are lost, and what is held from there on goes out in order.
    uint32_t lowest = 0;
    bool any = false;
    for (const SHeld& h : held) {
        if (h.used && (!any || static_cast<int32_t>(h.sequence - lowest) < 0)) {
            lowest = h.sequence;
            any = true;
        }
    }
    if (!any)
        return;
    counts.lost += static_cast<uint32_t>(lowest - expected);
    expected = lowest;
    releaseInOrder(deliver, false);
}

#endif
