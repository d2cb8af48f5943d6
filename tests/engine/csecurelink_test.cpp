// The secure mode's pieces without sockets: the key file, the hello
// exchange, sealed frames, replays, and frames put back in order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "csecurelink.h"
#include "process.h"

using testsupport::TempDir;

namespace {

SSecureKey KeyOf(unsigned char fill)
{
    SSecureKey k;
    for (unsigned i = 0; i < sizeof k.bytes; ++i)
        k.bytes[i] = static_cast<unsigned char>(fill + i);
    return k;
}

using Datagram = std::vector<unsigned char>;

Datagram HelloOf(CSecureLink& l, int64_t now = 0)
{
    Datagram d(secure::HELLO_BYTES);
    d.resize(l.NextHello(d.data(), now));
    return d;
}

// Both ends exchange hellos until each knows the other's value (a few
// round trips at most); false if that never happens.
bool Handshake(CSecureLink& a, CSecureLink& b)
{
    unsigned char frame[secure::FRAME_BYTES];
    uint32_t seq = 0;
    for (int round = 0; round < 4 && !(a.PeerKnown() && b.PeerKnown()); ++round) {
        Datagram ha = HelloOf(a);
        b.Open(ha.data(), ha.size(), frame, seq);
        Datagram hb = HelloOf(b);
        a.Open(hb.data(), hb.size(), frame, seq);
    }
    return a.PeerKnown() && b.PeerKnown();
}

Datagram Sealed(CSecureLink& l, unsigned char fill)
{
    unsigned char frame[secure::FRAME_BYTES];
    std::memset(frame, fill, sizeof frame);
    frame[0] = 0xd0 | (fill & 0x0f);  // the GSM frame signature nibble
    Datagram d(secure::VOICE_BYTES);
    d.resize(l.Seal(frame, d.data()));
    return d;
}

ESecureVerdict OpenAt(CSecureLink& l, const Datagram& d, unsigned char* frame = nullptr, uint32_t* seq = nullptr)
{
    unsigned char scratch[secure::FRAME_BYTES];
    uint32_t s = 0;
    const ESecureVerdict v = l.Open(d.data(), d.size(), frame ? frame : scratch, s);
    if (seq)
        *seq = s;
    return v;
}

}  // namespace

TEST(SecureKeyFile, OnlyAnOwnersFileOfSixtyFourHexDigitsAndANewlineIsTaken)
{
    TempDir dir("securekey");
    const std::string good(64, 'a');
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        bool ok;
        const char* reason;
    } cases[] = {
        {"64 digits and a newline", good + "\n", 0600, true, ""},
        {"upper-case digits", std::string(64, 'F') + "\n", 0400, true, ""},
        {"readable by the group", good + "\n", 0640, false, "than its owner"},
        {"readable by everyone", good + "\n", 0644, false, "than its owner"},
        {"no newline", good, 0600, false, "64 hexadecimal digits"},
        {"63 digits", std::string(63, 'a') + "\n", 0600, false, "64 hexadecimal digits"},
        {"65 digits", std::string(65, 'a') + "\n", 0600, false, "64 hexadecimal digits"},
        {"a non-hex digit", std::string(63, 'a') + "g\n", 0600, false, "64 hexadecimal digits"},
        {"a second line", good + "\n\n", 0600, false, "64 hexadecimal digits"},
        {"empty", "", 0600, false, "64 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "key";
        std::remove(path.c_str());
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.content.data(), 1, c.content.size(), f);
        std::fclose(f);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        SSecureKey key;
        std::memset(key.bytes, 0, sizeof key.bytes);
        std::string error;
        EXPECT_EQ(LoadSecureKey(path.c_str(), key, error), c.ok) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        if (c.ok) {
            EXPECT_TRUE(key.bytes[0] == 0xaa || key.bytes[0] == 0xff);
        }
    }
    // Neither a folder, a FIFO (which would block an open), nor a missing file.
    SSecureKey key;
    std::string error;
    EXPECT_FALSE(LoadSecureKey(dir.path().c_str(), key, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(LoadSecureKey(fifo.c_str(), key, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(LoadSecureKey((dir / "none").c_str(), key, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST(SecureLink, SameKeyAgreesAndCarriesFramesThatDoNotLookLikeGsm)
{
    ASSERT_TRUE(CSecureLink::Available());
    CSecureLink a(KeyOf(1)), b(KeyOf(1));
    // Nothing is sealed before the peer's value is known.
    EXPECT_EQ(Sealed(a, 1).size(), 0u);
    ASSERT_TRUE(Handshake(a, b));
    for (unsigned char i = 0; i < 5; ++i) {
        Datagram d = Sealed(a, i);
        ASSERT_EQ(d.size(), secure::VOICE_BYTES);
        EXPECT_NE(d.size(), 33u);
        // The frame does not appear in the clear.
        unsigned char plain[secure::FRAME_BYTES];
        std::memset(plain, i, sizeof plain);
        plain[0] = 0xd0 | (i & 0x0f);
        EXPECT_EQ(std::search(d.begin(), d.end(), plain + 1, plain + sizeof plain), d.end());
        unsigned char frame[secure::FRAME_BYTES];
        uint32_t seq = 99;
        ASSERT_EQ(OpenAt(b, d, frame, &seq), ESecureVerdict::VOICE);
        EXPECT_EQ(seq, i);
        EXPECT_EQ(std::memcmp(frame, plain, sizeof plain), 0);
    }
    EXPECT_TRUE(b.PeerHeard());
    // And the other way.
    EXPECT_EQ(OpenAt(a, Sealed(b, 7)), ESecureVerdict::VOICE);
}

TEST(SecureLink, WhatDidNotComeFromThePeerOfThisCallIsRefused)
{
    CSecureLink a(KeyOf(1)), b(KeyOf(1));
    ASSERT_TRUE(Handshake(a, b));
    Datagram d = Sealed(a, 3);

    // Another key: neither its hellos nor its frames open.
    CSecureLink stranger(KeyOf(2)), strangerPeer(KeyOf(2));
    ASSERT_TRUE(Handshake(stranger, strangerPeer));
    EXPECT_EQ(OpenAt(b, HelloOf(stranger)), ESecureVerdict::FORGED);
    EXPECT_EQ(OpenAt(b, Sealed(stranger, 3)), ESecureVerdict::FORGED);

    // A single flipped bit anywhere, a cut datagram, a plain GSM frame.
    for (size_t i = 0; i < d.size(); ++i) {
        Datagram bad = d;
        bad[i] ^= 0x01;
        EXPECT_EQ(OpenAt(b, bad), ESecureVerdict::FORGED) << "byte " << i;
    }
    Datagram cut(d.begin(), d.end() - 1);
    EXPECT_EQ(OpenAt(b, cut), ESecureVerdict::FORGED);
    Datagram plain(33, 0xd5);
    EXPECT_EQ(OpenAt(b, plain), ESecureVerdict::FORGED);

    // The genuine one still opens after all that, once.
    EXPECT_EQ(OpenAt(b, d), ESecureVerdict::VOICE);
    EXPECT_EQ(OpenAt(b, d), ESecureVerdict::REPLAYED);
}

TEST(SecureLink, RecordedDatagramsReplayNothingInThisOrALaterCall)
{
    CSecureLink a(KeyOf(5)), b(KeyOf(5));
    ASSERT_TRUE(Handshake(a, b));
    std::vector<Datagram> recorded;
    recorded.push_back(HelloOf(a));
    for (unsigned char i = 0; i < 80; ++i)
        recorded.push_back(Sealed(a, i));
    for (size_t i = 1; i < recorded.size(); ++i)
        ASSERT_EQ(OpenAt(b, recorded[i]), ESecureVerdict::VOICE);
    // Within the call: every one again, also out of order, is refused.
    for (size_t i = recorded.size(); i-- > 1;)
        EXPECT_EQ(OpenAt(b, recorded[i]), ESecureVerdict::REPLAYED) << i;

    // A later call of the same receiver (a restart makes a new link): the
    // recording, hello first, plays nothing and installs nothing.
    CSecureLink later(KeyOf(5));
    for (size_t i = 0; i < recorded.size(); ++i) {
        const ESecureVerdict v = OpenAt(later, recorded[i]);
        EXPECT_NE(v, ESecureVerdict::VOICE) << i;
    }
    EXPECT_FALSE(later.PeerKnown());
    EXPECT_FALSE(later.PeerHeard());

    // Even with a genuine handshake of its own, the old frames stay refused.
    CSecureLink peerNow(KeyOf(5));
    ASSERT_TRUE(Handshake(later, peerNow));
    for (size_t i = 1; i < recorded.size(); ++i)
        EXPECT_EQ(OpenAt(later, recorded[i]), ESecureVerdict::FORGED) << i;
    EXPECT_EQ(OpenAt(later, Sealed(peerNow, 1)), ESecureVerdict::VOICE);
}

TEST(SecureLink, APeerThatRestartsIsTakenInAndItsOldValueNeverAgain)
{
    CSecureLink a(KeyOf(9)), b(KeyOf(9));
    ASSERT_TRUE(Handshake(a, b));
    Datagram oldHello = HelloOf(b);  // shows a's value as seen
    Datagram oldFrame = Sealed(b, 1);
    ASSERT_EQ(OpenAt(a, oldFrame), ESecureVerdict::VOICE);

    CSecureLink b2(KeyOf(9));  // b restarted: a new value
    ASSERT_TRUE(Handshake(a, b2));
    EXPECT_EQ(OpenAt(a, Sealed(b2, 2)), ESecureVerdict::VOICE);
    // The restarted peer's first sequence numbers are fresh under its new keys.
    // The old hello (authentic, and showing a's value) does not switch a back,
    // so the old frame stays a replay and b2's frames keep opening.
    EXPECT_EQ(OpenAt(a, oldHello), ESecureVerdict::HELLO);
    EXPECT_EQ(OpenAt(a, oldFrame), ESecureVerdict::FORGED);
    EXPECT_EQ(OpenAt(a, Sealed(b2, 3)), ESecureVerdict::VOICE);
}

TEST(SecureLink, HellosGoOutFastUntilThePeerIsHeardThenSlowly)
{
    CSecureLink a(KeyOf(3)), b(KeyOf(3));
    EXPECT_TRUE(a.HelloDue(0));
    HelloOf(a, 1000);
    EXPECT_FALSE(a.HelloDue(1000 + secure::HELLO_FAST_MS - 1));
    EXPECT_TRUE(a.HelloDue(1000 + secure::HELLO_FAST_MS));
    ASSERT_TRUE(Handshake(a, b));
    HelloOf(a, 5000);
    EXPECT_TRUE(a.HelloDue(5000 + secure::HELLO_FAST_MS));  // b not heard yet
    ASSERT_EQ(OpenAt(a, Sealed(b, 1)), ESecureVerdict::VOICE);
    HelloOf(a, 6000);
    EXPECT_FALSE(a.HelloDue(6000 + secure::HELLO_FAST_MS));
    EXPECT_TRUE(a.HelloDue(6000 + secure::HELLO_SLOW_MS));
    // A hello with news (a restarted peer) is answered at once.
    CSecureLink b2(KeyOf(3));
    OpenAt(a, HelloOf(b2));
    EXPECT_TRUE(a.HelloDue(6001));
}

TEST(Reorder, FramesComeOutInOrderAndLateIsToldFromLost)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> arrivals;
        std::vector<uint32_t> delivered;
        uint64_t reordered, late, lost;
    } cases[] = {
        {"in order", {10, 11, 12, 13}, {10, 11, 12, 13}, 0, 0, 0},
        {"two swapped", {10, 12, 11, 13}, {10, 11, 12, 13}, 1, 0, 0},
        {"two behind", {10, 12, 13, 11, 14}, {10, 11, 12, 13, 14}, 2, 0, 0},
        {"one lost", {10, 12, 13, 14, 15}, {10, 12, 13, 14, 15}, 0, 0, 1},
        {"lost, then late", {10, 12, 13, 14, 11, 15}, {10, 12, 13, 14, 15}, 0, 1, 1},
        {"three lost", {10, 14, 15, 16}, {10, 14, 15, 16}, 0, 0, 3},
        {"wraps round", {0xfffffffeu, 0u, 0xffffffffu, 1u}, {0xfffffffeu, 0xffffffffu, 0u, 1u}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CReorder r;
        std::vector<uint32_t> out;
        for (uint32_t s : c.arrivals) {
            unsigned char frame[secure::FRAME_BYTES];
            std::memcpy(frame, &s, sizeof s);
            r.Push(s, frame, [&](const unsigned char* f) {
                uint32_t v;
                std::memcpy(&v, f, sizeof v);
                out.push_back(v);
            });
        }
        EXPECT_EQ(out, c.delivered);
        EXPECT_EQ(r.Counts().reordered, c.reordered);
        EXPECT_EQ(r.Counts().late, c.late);
        EXPECT_EQ(r.Counts().lost, c.lost);
    }
}
