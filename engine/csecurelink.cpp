/*
 * Holds one call's cryptographic state: it reads the shared key from a file, agrees fresh keys
 * through hellos, and seals and opens voice frames under them. Each end shows its own random value
 * and the last one it heard; once a hello shows an end its own value back, lockPeer derives both
 * direction keys, and only then do Seal and Open handle voice. Sending and receiving share this
 * state, so the public methods that touch it after construction take the mutex, and the private
 * helpers rely on their caller holding it. The file also holds the reset of the reorder stage.
 */
#include "csecurelink.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Different labels keep the hello key and the direction keys apart although both come from the
// same shared key. They are hashed without their terminating null, hence the "sizeof - 1" below.
const char HELLO_LABEL[] = "tarvo hello v1";
const char VOICE_LABEL[] = "tarvo voice v1";
// The longest key file looked at: 64 digits, a newline, and one byte more
// to tell a longer file.
const size_t KEY_FILE_READ = 66;

// Takes both letter cases; -1 marks anything that is not a hex digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Shifts give the same byte order on any host, so both ends agree on the wire format.
void putBig32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t getBig32(const unsigned char* p)
{
    // Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
    // be shifted into the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Sequence 258 gives ten zero bytes, then 1 and 2. Sender and receiver both build the nonce from
// the sequence in the header, so it need not be sent separately.
void voiceNonce(uint32_t sequence, unsigned char* nonce)
{
    std::memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
    putBig32(nonce + crypto_aead_chacha20poly1305_IETF_NPUBBYTES - 4, sequence);
}

}  // namespace

bool LoadSecureKey(const char* path, SSecureKey& key, std::string& error)
{
    // Not opened so that the open can block (a FIFO) or follow into a
    // device: a regular file is checked on the descriptor itself.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::string("cannot open the key file ") + path + " (" + strerror(errno) + ")";
        return false;
    }
    // Checking the open descriptor rather than the path means the file examined is the one read.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = std::string("the key file ") + path + " is not a regular file";
        return false;
    }
    // Any group or other bit refuses the file: 0640 fails, 0600 and 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        error = std::string("the key file ") + path +
                " can be read or written by others than its owner (chmod 600 it)";
        return false;
    }
    char text[KEY_FILE_READ + 1];
    size_t got = 0;
    // A read may return less than asked, so it repeats until end of file or 66 bytes. A read error
    // also ends the loop, and the length check below then decides.
    for (;;) {
        const ssize_t n = read(fd, text + got, KEY_FILE_READ - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == KEY_FILE_READ)
            break;
    }
    close(fd);
    const char* malformed = " does not hold a key: 64 hexadecimal digits and a newline are expected";
    // 64 digits and the newline make 65; a count of 66 means the file is longer.
    if (got != 65 || text[64] != '\n') {
        error = std::string("the key file ") + path + malformed;
        return false;
    }
    // Two digits make one byte, the high one first: "3f" gives 3 * 16 + 15 = 63. A bad digit can
    // leave key partly filled, so key counts only when the result is true.
    for (unsigned i = 0; i < 32; ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            sodium_memzero(text, sizeof text);
            error = std::string("the key file ") + path + malformed;
            return false;
        }
        key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    sodium_memzero(text, sizeof text);
    return true;
}

// ------------------------------------------------------------ CSecureLink

bool CSecureLink::Available()
{
    // The static runs the initialisation once, even with several threads calling. sodium_init
    // returns 1 when the library was already initialised, which also counts as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

CSecureLink::CSecureLink(const SSecureKey& key)
{
    // The library must be initialised before the random value is drawn below.
    Available();
    std::memcpy(shared, key.bytes, sizeof shared);
    deriveHelloKey();
    randombytes_buf(mine, sizeof mine);
    std::memset(candidate, 0, sizeof candidate);
    std::memset(peer, 0, sizeof peer);
    std::memset(sendKey, 0, sizeof sendKey);
    std::memset(recvKey, 0, sizeof recvKey);
}

CSecureLink::~CSecureLink()
{
    // sodium_memzero is used because a plain memset just before the object dies may be optimised
    // away.
    sodium_memzero(shared, sizeof shared);
    sodium_memzero(helloKey, sizeof helloKey);
    sodium_memzero(sendKey, sizeof sendKey);
    sodium_memzero(recvKey, sizeof recvKey);
}

void CSecureLink::deriveHelloKey()
{
    crypto_generichash(helloKey, sizeof helloKey, reinterpret_cast<const unsigned char*>(HELLO_LABEL),
                       sizeof HELLO_LABEL - 1, shared, sizeof shared);
}

// The sender's value always comes first, so one end's sendKey equals the other's recvKey, while
// the two directions get different keys. The input is 14 + 16 + 16 = 46 bytes.
void CSecureLink::deriveDirectionKey(const unsigned char* from, const unsigned char* to, unsigned char* out) const
{
    unsigned char input[sizeof VOICE_LABEL - 1 + 2 * secure::VALUE_BYTES];
    std::memcpy(input, VOICE_LABEL, sizeof VOICE_LABEL - 1);
    std::memcpy(input + sizeof VOICE_LABEL - 1, from, secure::VALUE_BYTES);
    std::memcpy(input + sizeof VOICE_LABEL - 1 + secure::VALUE_BYTES, to, secure::VALUE_BYTES);
    crypto_generichash(out, 32, input, sizeof input, shared, sizeof shared);
}

bool CSecureLink::HelloDue(int64_t nowMs) const
{
    std::lock_guard<std::mutex> hold(mutex);
    if (!helloSent || answerDue)
        return true;
    // With the last hello at 5000, the next is due at 5100 until the peer's voice has opened, and
    // at 6000 afterwards.
    const int64_t interval = peerHeard ? secure::HELLO_SLOW_MS : secure::HELLO_FAST_MS;
    return nowMs - lastHelloMs >= interval;
}

size_t CSecureLink::NextHello(unsigned char* out, int64_t nowMs)
{
    std::lock_guard<std::mutex> hold(mutex);
    out[0] = secure::HELLO_TYPE;
    std::memcpy(out + 1, mine, secure::VALUE_BYTES);
    // The value shown is the last one heard, not the confirmed one: the peer needs to see its
    // value here before it can confirm ours, so waiting for confirmation on both sides would never
    // end.
    if (haveCandidate)
        std::memcpy(out + 1 + secure::VALUE_BYTES, candidate, secure::VALUE_BYTES);
    else
        std::memset(out + 1 + secure::VALUE_BYTES, 0, secure::VALUE_BYTES);
    const size_t signedBytes = 1 + 2 * secure::VALUE_BYTES;
    crypto_generichash(out + signedBytes, secure::TAG_BYTES, out, signedBytes, helloKey, sizeof helloKey);
    helloSent = true;
    answerDue = false;
    lastHelloMs = nowMs;
    return secure::HELLO_BYTES;
}

size_t CSecureLink::Seal(const unsigned char* frame, unsigned char* out)
{
    std::lock_guard<std::mutex> hold(mutex);
    // The sequence is the nonce: it never wraps under one key.
    if (!peerKnown || nextSend == UINT32_MAX)
        return 0;
    // The number is used up under the lock, so no two frames sealed with one key share a nonce.
    const uint32_t sequence = nextSend++;
    out[0] = secure::VOICE_TYPE;
    putBig32(out + 1, sequence);
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    voiceNonce(sequence, nonce);
    unsigned long long sealed = 0;
    // The type and sequence bytes go in as associated data: they travel readable, but changing
    // them makes the tag fail.
    crypto_aead_chacha20poly1305_ietf_encrypt(out + secure::VOICE_HEADER_BYTES, &sealed, frame,
                                              secure::FRAME_BYTES, out, secure::VOICE_HEADER_BYTES, nullptr,
                                              nonce, sendKey);
    return secure::VOICE_HEADER_BYTES + static_cast<size_t>(sealed);
}

bool CSecureLink::wasRetired(const unsigned char* value) const
{
    // Only filled slots are compared: after two retirements slots 0 and 1, from the fourth on the
    // whole ring.
    const unsigned kept = retiredCount < RETIRED ? retiredCount : RETIRED;
    for (unsigned i = 0; i < kept; ++i) {
        if (std::memcmp(retired[i], value, secure::VALUE_BYTES) == 0)
            return true;
    }
    return false;
}

// Installs a confirmed value and starts afresh under the new keys. Sequences may restart at 0 and
// the replay window empties only because the keys change with them; clearing peerHeard brings back
// the fast hellos.
void CSecureLink::lockPeer(const unsigned char* value)
{
    if (peerKnown)
        std::memcpy(retired[retiredCount++ % RETIRED], peer, secure::VALUE_BYTES);
    std::memcpy(peer, value, secure::VALUE_BYTES);
    deriveDirectionKey(mine, peer, sendKey);
    deriveDirectionKey(peer, mine, recvKey);
    peerKnown = true;
    peerHeard = false;
    nextSend = 0;
    anyOpened = false;
    newest = 0;
    seenBits = 0;
}

bool CSecureLink::fresh(uint32_t sequence) const
{
    if (!anyOpened)
        return true;
    // Signed 64-bit arithmetic keeps a newer sequence negative instead of wrapping. With newest at
    // 100, sequence 36 is 64 behind and refused, while 37 is 63 behind and looked up in its bit.
    const int64_t behind = static_cast<int64_t>(newest) - static_cast<int64_t>(sequence);
    if (behind < 0)
        return true;
    if (behind >= secure::REPLAY_WINDOW)
        return false;
    return ((seenBits >> behind) & 1u) == 0;
}

// Call only after fresh has accepted the sequence, which keeps the shift in the last branch below
// 64. With newest 10 and bits 1, sequence 12 gives binary 101; a late 11 then sets bit 1, giving
// 111.
void CSecureLink::remember(uint32_t sequence)
{
    if (!anyOpened) {
        anyOpened = true;
        newest = sequence;
        seenBits = 1;
        return;
    }
    if (sequence > newest) {
        const uint32_t shift = sequence - newest;
        // Shifting a 64-bit value by 64 or more is undefined, so a large jump clears the window
        // explicitly.
        seenBits = shift >= 64 ? 0 : seenBits << shift;
        seenBits |= 1;
        newest = sequence;
    } else {
        seenBits |= uint64_t(1) << (newest - sequence);
    }
}

// Sorts a datagram by exact length and first byte. Rely on frame and sequence only when the result
// is VOICE: a replayed datagram has already been decrypted into frame by the time it is refused.
ESecureVerdict CSecureLink::Open(const unsigned char* data, size_t n, unsigned char* frame, uint32_t& sequence)
{
    if (n == secure::VOICE_BYTES && data[0] == secure::VOICE_TYPE) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!peerKnown)
            return ESecureVerdict::NOT_YET;
        const uint32_t s = getBig32(data + 1);
        unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
        voiceNonce(s, nonce);
        unsigned long long opened = 0;
        // The tag is checked before anything else is done with the datagram.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(frame, &opened, nullptr, data + secure::VOICE_HEADER_BYTES,
                                                      n - secure::VOICE_HEADER_BYTES, data,
                                                      secure::VOICE_HEADER_BYTES, nonce, recvKey) != 0 ||
            opened != secure::FRAME_BYTES)
            return ESecureVerdict::FORGED;
        // The window is consulted and moved only after authentication, so a forged sequence number
        // cannot push it forward and shut out genuine frames.
        if (!fresh(s))
            return ESecureVerdict::REPLAYED;
        remember(s);
        peerHeard = true;
        sequence = s;
        return ESecureVerdict::VOICE;
    }
    if (n == secure::HELLO_BYTES && data[0] == secure::HELLO_TYPE) {
        const size_t signedBytes = 1 + 2 * secure::VALUE_BYTES;
        unsigned char tag[secure::TAG_BYTES];
        std::lock_guard<std::mutex> hold(mutex);
        crypto_generichash(tag, sizeof tag, data, signedBytes, helloKey, sizeof helloKey);
        // Compares all 16 bytes in constant time, so timing does not tell how much of a tag
        // matched.
        if (crypto_verify_16(tag, data + signedBytes) != 0)
            return ESecureVerdict::FORGED;
        const unsigned char* theirs = data + 1;
        const unsigned char* seen = data + 1 + secure::VALUE_BYTES;
        // Their value, to show them in our next hello; answered at once when
        // it is news to us, so that a handshake takes a round trip or two.
        if (!haveCandidate || std::memcmp(candidate, theirs, secure::VALUE_BYTES) != 0) {
            std::memcpy(candidate, theirs, secure::VALUE_BYTES);
            haveCandidate = true;
            answerDue = true;
        }
        // A repeated hello from the current peer must not reach lockPeer: it would derive the same
        // keys and set nextSend back to 0, reusing nonces.
        if (std::memcmp(seen, mine, secure::VALUE_BYTES) == 0) {
            // They have heard this call's value: theirs is as fresh as ours.
            if ((!peerKnown || std::memcmp(peer, theirs, secure::VALUE_BYTES) != 0) && !wasRetired(theirs))
                lockPeer(theirs);
        } else {
            // They do not know our value (yet, or any more after a restart
            // of theirs): tell them.
            answerDue = true;
        }
        return ESecureVerdict::HELLO;
    }
    return ESecureVerdict::FORGED;
}

bool CSecureLink::PeerKnown() const
{
    std::lock_guard<std::mutex> hold(mutex);
    return peerKnown;
}

bool CSecureLink::PeerHeard() const
{
    std::lock_guard<std::mutex> hold(mutex);
    return peerHeard;
}

// ------------------------------------------------------------ CReorder

void CReorder::Reset()
{
    // With started false, Push takes the next sequence it sees as the expected one. The counters
    // restart too, so read them before calling this.
    started = false;
    expected = 0;
    for (SHeld& h : held)
        h.used = false;
    heldCount = 0;
    counts = SCounts();
}
