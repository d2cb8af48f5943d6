#ifndef CBUFFER_MUTEX_H
#define CBUFFER_MUTEX_H

#include "cbuffer.h"
#include "threadsync.h"

// The byte FIFO of CBuffer with every operation under the object's own mutex,
// for data that crosses threads. Each call is atomic by itself. The ring is
// sized when the object is made or by SetCapacity (the engine does it at
// Start); pushes and pops never allocate.
class CBufferMutex {
public:
    explicit CBufferMutex(unsigned capacity = CBuffer::DEFAULT_CAPACITY);
    ~CBufferMutex();
    CBufferMutex(const CBufferMutex&) = delete;
    CBufferMutex& operator=(const CBufferMutex&) = delete;

    // False, and nothing stored, when the len bytes do not all fit.
    bool PushDataBack(const unsigned char* data, unsigned len);
    int PopDataFront(unsigned len, unsigned char* out);
    unsigned Size() const;
    void Clear();
    bool IsEmpty() const;

    // f(CBuffer&) with the lock held throughout: several operations as
    // one, for a decision on what is queued. f must not block.
    template <class F>
    auto Locked(F&& f) -> decltype(f(*static_cast<CBuffer*>(nullptr)))
    {
        CLock lock(mutex);
        return f(bytes);
    }

    unsigned Capacity() const;
    // As CBuffer::SetCapacity.
    bool SetCapacity(unsigned capacity);
    // 0, or the error number of the lock's initialisation: the FIFO cannot
    // be used when it is not 0.
    int InitError() const { return mutex.InitError(); }

private:
    CBuffer bytes;
    mutable CMutex mutex;
};

#endif
