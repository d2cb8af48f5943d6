/*
 * Keeps the oldest byte at head and derives the write position from held, so a full ring and an
 * empty one stay distinct. Copies that cross the end are split in two. Resizing drains the old
 * ring through PopDataFront into a new one.
 */
#include "cbuffer.h"

#include <cstring>
#include <new>

CBuffer::CBuffer(unsigned cap)
{
    // No memory: a ring of no bytes, which drops every push.
    SetCapacity(cap);
}

bool CBuffer::PushDataBack(const unsigned char* data, unsigned len)
{
    if (len == 0)
        return true;
    // held never exceeds capacity, so this subtraction cannot wrap, whereas held + len could.
    if (len > capacity - held)
        return false;
    unsigned tail = head + held;
    if (tail >= capacity)
        tail -= capacity;
    // With capacity 10, head 6, held 2 and len 5, tail is 8: 2 bytes go there and 3 to index 0.
    const unsigned first = len < capacity - tail ? len : capacity - tail;
    std::memcpy(ring.get() + tail, data, first);
    std::memcpy(ring.get(), data + first, len - first);
    held += len;
    return true;
}

int CBuffer::PopDataFront(unsigned len, unsigned char* out)
{
    const unsigned take = len < held ? len : held;
    if (take == 0)
        return 0;
    const unsigned first = take < capacity - head ? take : capacity - head;
    std::memcpy(out, ring.get() + head, first);
    std::memcpy(out + first, ring.get(), take - first);
    head += take;
    if (head >= capacity)
        head -= capacity;
    held -= take;
    if (held == 0)
        head = 0;
    return static_cast<int>(take);
}

unsigned CBuffer::Size() const
{
    return held;
}

void CBuffer::Clear()
{
    head = 0;
    held = 0;
}

bool CBuffer::IsEmpty() const
{
    return held == 0;
}

unsigned CBuffer::Capacity() const
{
    return capacity;
}

bool CBuffer::SetCapacity(unsigned cap)
{
    if (cap == capacity && (ring || cap == 0))
        return true;
    std::unique_ptr<unsigned char[]> fresh(cap ? new (std::nothrow) unsigned char[cap] : nullptr);
    if (cap && !fresh)
        return false;
    const unsigned keep = held < cap ? held : cap;
    // PopDataFront wraps by the old capacity, so ring and capacity are replaced only after it.
    if (keep)
        PopDataFront(keep, fresh.get());
    ring = std::move(fresh);
    capacity = cap;
    head = 0;
    held = keep;
    return true;
}
