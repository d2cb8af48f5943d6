#ifndef CBUFFER_H
#define CBUFFER_H

#include <memory>

// Byte FIFO without a lock, for data owned by one thread: a ring of fixed
// capacity, allocated when the object is made or resized, so that pushing
// and popping never allocate. A push that does not fit whole is dropped
// whole: what is held stays as it was.
class CBuffer {
public:
    // What a FIFO holds unless it is resized: 8 KiB, a quarter of a second
    // of 8000 Hz PCM.
    static const unsigned DEFAULT_CAPACITY = 8192;

    explicit CBuffer(unsigned capacity = DEFAULT_CAPACITY);
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Appends len bytes from data at the back; false, and nothing stored,
    // when they do not all fit.
    bool PushDataBack(const unsigned char* data, unsigned len);
    // Takes up to len bytes from the front into out; returns how many were taken.
    int PopDataFront(unsigned len, unsigned char* out);
    unsigned Size() const;
    void Clear();
    bool IsEmpty() const;

    unsigned Capacity() const;
    // A ring of capacity bytes that keeps the held bytes (the oldest, as
    // many as fit). False when there is no memory for it: the ring stays as
    // it was. The same capacity again changes nothing.
    bool SetCapacity(unsigned capacity);

private:
    std::unique_ptr<unsigned char[]> ring;
    unsigned capacity = 0;
    unsigned head = 0;  // index of the oldest byte
    unsigned held = 0;
};

#endif
