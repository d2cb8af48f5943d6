// CBuffer and CBufferMutex against a std::deque model: the input is a
// sequence of operations applied to all three; every result and, at the
// end, the whole contents must agree. A push beyond the ring's capacity is
// dropped whole, a resize keeps the oldest bytes that fit. PopDataFront must copy exactly what it
// returns into the start of its output and leave the rest of it untouched.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "cbuffer.h"
#include "cbuffer_mutex.h"
#include "fuzz_support.h"

namespace {

const unsigned MAX_PUSH = 2048;
const unsigned START_CAPACITY = 4096;
const unsigned MAX_CAPACITY = 8192;
const unsigned char CANARY = 0xA5;

// One PopDataFront on a queue, checked against the model's front.
template <class Fifo>
void checkPop(Fifo& fifo, const std::deque<unsigned char>& model, unsigned len)
{
    std::vector<unsigned char> out(len, CANARY);
    const int got = fifo.PopDataFront(len, out.data());
    const unsigned expect = std::min<unsigned>(len, static_cast<unsigned>(model.size()));
    FUZZ_CHECK(got == static_cast<int>(expect));
    FUZZ_CHECK(std::equal(out.begin(), out.begin() + expect, model.begin()));
    FUZZ_CHECK(std::all_of(out.begin() + expect, out.end(), [](unsigned char c) { return c == CANARY; }));
}

template <class Fifo>
void checkState(const Fifo& fifo, const std::deque<unsigned char>& model)
{
    FUZZ_CHECK(fifo.Size() == model.size());
    FUZZ_CHECK(fifo.IsEmpty() == model.empty());
}

template <class Fifo>
void checkContents(Fifo& fifo, const std::deque<unsigned char>& model)
{
    checkPop(fifo, model, static_cast<unsigned>(model.size()) + 1);
    FUZZ_CHECK(fifo.IsEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzReader in(data, size);
    CBuffer plain(START_CAPACITY);
    CBufferMutex locked(START_CAPACITY);
    std::deque<unsigned char> model;
    unsigned capacity = START_CAPACITY;

    while (!in.done()) {
        switch (in.byte() % 5) {
        case 0: {
            unsigned len = in.u16() % (MAX_PUSH + 1);
            const uint8_t* bytes = in.take(len);
            const bool fits = model.size() + len <= capacity;
            FUZZ_CHECK(plain.PushDataBack(bytes, len) == fits);
            FUZZ_CHECK(locked.PushDataBack(bytes, len) == fits);
            if (fits)
                model.insert(model.end(), bytes, bytes + len);
            break;
        }
        case 1: {
            const unsigned len = in.u16();
            checkPop(plain, model, len);
            checkPop(locked, model, len);
            model.erase(model.begin(), model.begin() + std::min<size_t>(len, model.size()));
            break;
        }
        case 2:
            plain.Clear();
            locked.Clear();
            model.clear();
            break;
        case 3:
            capacity = in.u16() % (MAX_CAPACITY + 1);
            FUZZ_CHECK(plain.SetCapacity(capacity));
            FUZZ_CHECK(locked.SetCapacity(capacity));
            if (model.size() > capacity)
                model.resize(capacity);
            FUZZ_CHECK(plain.Capacity() == capacity && locked.Capacity() == capacity);
            break;
        default:
            break;  // only the state checks below
        }
        checkState(plain, model);
        checkState(locked, model);
    }
    checkContents(plain, model);
    checkContents(locked, model);
    return 0;
}
