#ifndef CBUFFER_H
#define CBUFFER_H

#include <deque>

// Unbounded byte FIFO without a lock, for data owned by one thread.
class CBuffer {
public:
    CBuffer() = default;
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    void PushDataBack(const unsigned char* data, unsigned len);
    // Takes up to len bytes from the front into out; returns how many were taken.
    int PopDataFront(unsigned len, unsigned char* out);
    unsigned Size() const;
    void Clear();
    bool IsEmpty() const;

private:
    std::deque<unsigned char> bytes;
};

#endif
