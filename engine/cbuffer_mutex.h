#ifndef CBUFFER_MUTEX_H
#define CBUFFER_MUTEX_H

#include <pthread.h>
#include "cbuffer.h"

// The byte FIFO of CBuffer with every operation under the object's own mutex,
// for data that crosses threads. Each call is atomic by itself.
class CBufferMutex {
public:
    CBufferMutex();
    ~CBufferMutex();
    CBufferMutex(const CBufferMutex&) = delete;
    CBufferMutex& operator=(const CBufferMutex&) = delete;

    void PushDataBack(const unsigned char* data, unsigned len);
    int PopDataFront(unsigned len, unsigned char* out);
    unsigned Size() const;
    void Clear();
    bool IsEmpty() const;

private:
    CBuffer bytes;
    mutable pthread_mutex_t mutex;
};

#endif
