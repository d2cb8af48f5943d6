// Byte FIFOs: CBuffer (no lock) and CBufferMutex (locked) share one contract,
// so the single-thread cases run as a typed test over both: rings of a fixed
// capacity, where a push that does not fit is dropped whole.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "cbuffer.h"
#include "cbuffer_mutex.h"

namespace {

const unsigned GSM_FRAME = 33;
const unsigned char UNTOUCHED = 0xA5;

// Byte at position pos of a test stream. Not periodic in 256, so a lost or
// repeated run of any length shows up as a wrong byte.
unsigned char streamByte(uint64_t pos)
{
    return static_cast<unsigned char>((pos * 2654435761u) >> 13);
}

std::vector<unsigned char> streamBytes(uint64_t from, unsigned len)
{
    std::vector<unsigned char> v(len);
    for (unsigned i = 0; i < len; ++i)
        v[i] = streamByte(from + i);
    return v;
}

const unsigned CAPACITY = 3000;

template <typename Fifo>
class FifoTest : public ::testing::Test {
protected:
    // Pushes len bytes continuing the test stream; they go in only when
    // they all fit.
    void push(unsigned len)
    {
        std::vector<unsigned char> v = streamBytes(pushed, len);
        const bool fits = pushed - popped + len <= CAPACITY;
        ASSERT_EQ(fits, fifo.PushDataBack(v.data(), len)) << "held " << pushed - popped << ", pushed " << len;
        if (fits)
            pushed += len;
    }

    Fifo fifo{CAPACITY};
    uint64_t pushed = 0;
    uint64_t popped = 0;
};

using FifoTypes = ::testing::Types<CBuffer, CBufferMutex>;
TYPED_TEST_SUITE(FifoTest, FifoTypes);

TYPED_TEST(FifoTest, PopDataFrontTakesWhatIsHeldUpToLen)
{
    struct Case {
        unsigned held, len, expected;
    };
    const Case cases[] = {
        {0, 33, 0},   // empty: nothing taken, out untouched
        {10, 33, 10}, // short: all 10 taken, rest of out untouched
        {33, 33, 33}, // exact
        {40, 33, 33}, // more than asked: the rest stays
        {5, 0, 0},    // len 0 removes nothing
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "held " << c.held << ", len " << c.len);
        TypeParam fifo;
        std::vector<unsigned char> in = streamBytes(0, c.held);
        fifo.PushDataBack(in.data(), c.held);

        std::vector<unsigned char> out(c.len + 8, UNTOUCHED);
        EXPECT_EQ(static_cast<int>(c.expected), fifo.PopDataFront(c.len, out.data()));
        for (unsigned i = 0; i < out.size(); ++i) {
            if (i < c.expected)
                ASSERT_EQ(in[i], out[i]) << "byte " << i;
            else
                ASSERT_EQ(UNTOUCHED, out[i]) << "byte " << i << " written past the bytes taken";
        }
        EXPECT_EQ(c.held - c.expected, fifo.Size());
        EXPECT_EQ(c.held == c.expected, fifo.IsEmpty());

        // What stayed behind is the continuation of the stream.
        std::vector<unsigned char> rest(c.held);
        EXPECT_EQ(static_cast<int>(c.held - c.expected), fifo.PopDataFront(c.held, rest.data()));
        for (unsigned i = 0; i < c.held - c.expected; ++i)
            ASSERT_EQ(in[c.expected + i], rest[i]);
    }
}

TYPED_TEST(FifoTest, PushOfZeroBytesChangesNothing)
{
    this->fifo.PushDataBack(nullptr, 0);
    EXPECT_EQ(0u, this->fifo.Size());
    EXPECT_TRUE(this->fifo.IsEmpty());

    this->push(7);
    const unsigned char never = 0xFF;
    this->fifo.PushDataBack(&never, 0);
    EXPECT_EQ(7u, this->fifo.Size());
    unsigned char out[8];
    EXPECT_EQ(7, this->fifo.PopDataFront(8, out));
    EXPECT_EQ(streamByte(6), out[6]);
}

TYPED_TEST(FifoTest, ClearEmptiesAndTheQueueStaysUsable)
{
    this->push(CAPACITY);
    this->fifo.Clear();
    EXPECT_EQ(0u, this->fifo.Size());
    EXPECT_TRUE(this->fifo.IsEmpty());
    unsigned char out[4] = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
    EXPECT_EQ(0, this->fifo.PopDataFront(4, out));
    EXPECT_EQ(UNTOUCHED, out[0]);

    const unsigned char fresh[3] = {1, 2, 3};
    this->fifo.PushDataBack(fresh, 3);
    EXPECT_EQ(3u, this->fifo.Size());
    EXPECT_FALSE(this->fifo.IsEmpty());
    EXPECT_EQ(3, this->fifo.PopDataFront(4, out));
    EXPECT_EQ(0, std::memcmp(fresh, out, 3));

    this->fifo.Clear(); // clearing an empty queue is harmless
    EXPECT_TRUE(this->fifo.IsEmpty());
}

TYPED_TEST(FifoTest, BytesLeaveInOrderAcrossMixedPushesAndPartialPops)
{
    std::mt19937 rng(20100305);
    std::uniform_int_distribution<unsigned> pushLen(0, 700);
    std::uniform_int_distribution<unsigned> popLen(0, 900);
    std::vector<unsigned char> out(900);
    uint64_t& popped = this->popped;

    for (int step = 0; step < 4000; ++step) {
        // Bias towards pushing for the first half so the ring fills up,
        // drops pushes and wraps around, then let it drain.
        if (step < 2000 ? rng() % 3 != 0 : rng() % 3 == 0)
            this->push(pushLen(rng));
        const unsigned len = popLen(rng);
        const uint64_t held = this->pushed - popped;
        const int got = this->fifo.PopDataFront(len, out.data());
        ASSERT_EQ(static_cast<int>(std::min<uint64_t>(held, len)), got) << "step " << step;
        for (int i = 0; i < got; ++i)
            ASSERT_EQ(streamByte(popped + i), out[i]) << "step " << step << ", stream byte " << popped + i;
        popped += got;
        ASSERT_EQ(this->pushed - popped, this->fifo.Size());
    }
    // Drain whatever is left, still in order.
    int got;
    while ((got = this->fifo.PopDataFront(static_cast<unsigned>(out.size()), out.data())) > 0) {
        for (int i = 0; i < got; ++i)
            ASSERT_EQ(streamByte(popped + i), out[i]);
        popped += got;
    }
    EXPECT_EQ(this->pushed, popped);
    EXPECT_TRUE(this->fifo.IsEmpty());
}

// A push that does not fit whole is dropped whole, wherever the held bytes
// lie in the ring: what is held stays, in order, and a later push that fits
// goes in behind it.
TYPED_TEST(FifoTest, PushBeyondCapacityIsDroppedAndKeepsWhatIsHeld)
{
    struct Case {
        unsigned popFirst, held, len;  // popFirst bytes moved the ring's start
        bool fits;
    };
    const Case cases[] = {
        {0, 0, CAPACITY, true},          // exactly full
        {0, 0, CAPACITY + 1, false},     // more than the whole ring
        {0, 2990, 10, true},
        {0, 2990, 11, false},
        {2500, 2990, 10, true},          // the free room wraps around the end
        {2500, 2990, 11, false},
        {1000, CAPACITY, 1, false},      // full
        {1000, 100, 2900, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "start " << c.popFirst << ", held " << c.held << ", push " << c.len);
        TypeParam fifo(CAPACITY);
        std::vector<unsigned char> skip = streamBytes(0, c.popFirst);
        ASSERT_TRUE(fifo.PushDataBack(skip.data(), c.popFirst));
        ASSERT_EQ(static_cast<int>(c.popFirst), fifo.PopDataFront(c.popFirst, skip.data()));
        std::vector<unsigned char> held = streamBytes(1000, c.held);
        ASSERT_TRUE(fifo.PushDataBack(held.data(), c.held));

        std::vector<unsigned char> more = streamBytes(7000, c.len);
        EXPECT_EQ(c.fits, fifo.PushDataBack(more.data(), c.len));
        EXPECT_EQ(c.held + (c.fits ? c.len : 0), fifo.Size());
        const unsigned char last = 0x5A;
        const bool lastFits = fifo.Size() < CAPACITY;
        EXPECT_EQ(lastFits, fifo.PushDataBack(&last, 1));

        std::vector<unsigned char> expected = held;
        if (c.fits)
            expected.insert(expected.end(), more.begin(), more.end());
        if (lastFits)
            expected.push_back(last);
        std::vector<unsigned char> out(CAPACITY + 1);
        ASSERT_EQ(static_cast<int>(expected.size()), fifo.PopDataFront(CAPACITY + 1, out.data()));
        out.resize(expected.size());
        EXPECT_EQ(expected, out);
    }
}

// Resizing (as Start does) keeps the held bytes in order, also from a
// wrapped ring, or the oldest of them when the new ring is smaller; the
// same size again and Clear leave the capacity as it is.
TYPED_TEST(FifoTest, SetCapacityKeepsTheHeldBytes)
{
    struct Case {
        unsigned capacity, kept;
    };
    const Case cases[] = {{6000, 2000}, {2000, 2000}, {500, 500}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "to " << c.capacity);
        TypeParam fifo(CAPACITY);
        std::vector<unsigned char> skip(2500);
        ASSERT_TRUE(fifo.PushDataBack(skip.data(), 2500));
        ASSERT_EQ(2500, fifo.PopDataFront(2500, skip.data()));
        std::vector<unsigned char> held = streamBytes(0, 2000);  // wraps around the end
        ASSERT_TRUE(fifo.PushDataBack(held.data(), 2000));

        ASSERT_TRUE(fifo.SetCapacity(c.capacity));
        EXPECT_EQ(c.capacity, fifo.Capacity());
        EXPECT_EQ(c.kept, fifo.Size());
        ASSERT_TRUE(fifo.SetCapacity(c.capacity));
        EXPECT_EQ(c.kept, fifo.Size());
        const unsigned room = c.capacity - c.kept;
        std::vector<unsigned char> fill = streamBytes(2000, room);
        EXPECT_TRUE(fifo.PushDataBack(fill.data(), room));
        EXPECT_FALSE(fifo.PushDataBack(fill.data(), 1));

        std::vector<unsigned char> expected(held.begin(), held.begin() + c.kept);
        expected.insert(expected.end(), fill.begin(), fill.end());
        std::vector<unsigned char> out(c.capacity + 1);
        ASSERT_EQ(static_cast<int>(c.capacity), fifo.PopDataFront(c.capacity + 1, out.data()));
        out.resize(c.capacity);
        EXPECT_EQ(expected, out);

        fifo.Clear();
        EXPECT_EQ(c.capacity, fifo.Capacity());
    }
}

// ------------------------------------------------------------ across threads

// A 33-byte block: a 32-bit sequence number followed by bytes derived from it.
void makeBlock(uint32_t seq, unsigned char* block)
{
    std::memcpy(block, &seq, sizeof seq);
    for (unsigned i = sizeof seq; i < GSM_FRAME; ++i)
        block[i] = streamByte(uint64_t(seq) * GSM_FRAME + i);
}

bool blockIsWhole(const unsigned char* block, uint32_t* seq)
{
    std::memcpy(seq, block, sizeof *seq);
    unsigned char expected[GSM_FRAME];
    makeBlock(*seq, expected);
    return std::memcmp(block, expected, GSM_FRAME) == 0;
}

class FifoThreadsTest : public ::testing::TestWithParam<int> {};

// One producer pushes numbered 33-byte blocks (again while the ring is full);
// the consumers poll Size and pop 33 bytes as the engine's threads do. Pushes and pops are whole blocks, so
// every pop takes 0 or 33 bytes, each consumer sees rising numbers, and
// together they see every block exactly once.
TEST_P(FifoThreadsTest, NoBlockIsLostOrDuplicated)
{
    const uint32_t BLOCKS = 1000000;
    const int consumers = GetParam();
    CBufferMutex fifo;
    std::atomic<bool> producerDone{false};
    std::vector<std::vector<uint32_t>> seen(consumers);
    std::atomic<int> faults{0};

    std::thread producer([&] {
        unsigned char block[GSM_FRAME];
        for (uint32_t seq = 0; seq < BLOCKS; ++seq) {
            makeBlock(seq, block);
            // A full ring (8192 bytes, blocks wrap around its end) drops
            // the push; the block is pushed again once there is room.
            while (!fifo.PushDataBack(block, GSM_FRAME))
                std::this_thread::yield();
            if (seq % 4096 == 0) // let consumers in on a loaded machine
                std::this_thread::yield();
        }
        producerDone = true;
    });
    std::vector<std::thread> pool;
    for (int c = 0; c < consumers; ++c) {
        pool.emplace_back([&, c] {
            unsigned char block[GSM_FRAME];
            seen[c].reserve(BLOCKS);
            for (;;) {
                const bool last = producerDone;
                if (fifo.Size() < GSM_FRAME) {
                    if (last && fifo.IsEmpty())
                        return;
                    std::this_thread::yield();
                    continue;
                }
                const int got = fifo.PopDataFront(GSM_FRAME, block);
                if (got == 0)
                    continue; // another consumer was quicker
                uint32_t seq = 0;
                if (got != int(GSM_FRAME) || !blockIsWhole(block, &seq) ||
                    (!seen[c].empty() && seq <= seen[c].back())) {
                    ++faults;
                    return;
                }
                seen[c].push_back(seq);
            }
        });
    }
    producer.join();
    for (std::thread& t : pool)
        t.join();

    ASSERT_EQ(0, faults.load()) << "a consumer got a short, torn or out-of-order block";
    std::vector<bool> got(BLOCKS, false);
    size_t total = 0;
    for (const std::vector<uint32_t>& s : seen) {
        for (uint32_t seq : s) {
            ASSERT_LT(seq, BLOCKS);
            ASSERT_FALSE(got[seq]) << "block " << seq << " popped twice";
            got[seq] = true;
        }
        total += s.size();
    }
    EXPECT_EQ(BLOCKS, total);
    EXPECT_TRUE(fifo.IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Consumers, FifoThreadsTest, ::testing::Values(1, 2));

} // namespace
