#include "cbuffer_mutex.h"

namespace {
// Holds the FIFO's mutex for one scope, so every way out releases it.
class Lock {
public:
    explicit Lock(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~Lock() { pthread_mutex_unlock(&mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t& mutex;
};
} // namespace

CBufferMutex::CBufferMutex(unsigned capacity) : bytes(capacity)
{
    pthread_mutex_init(&mutex, nullptr);
}

CBufferMutex::~CBufferMutex()
{
    pthread_mutex_destroy(&mutex);
}

bool CBufferMutex::PushDataBack(const unsigned char* data, unsigned len)
{
    Lock lock(mutex);
    return bytes.PushDataBack(data, len);
}

int CBufferMutex::PopDataFront(unsigned len, unsigned char* out)
{
    Lock lock(mutex);
    return bytes.PopDataFront(len, out);
}

unsigned CBufferMutex::Size() const
{
    Lock lock(mutex);
    return bytes.Size();
}

void CBufferMutex::Clear()
{
    Lock lock(mutex);
    bytes.Clear();
}

bool CBufferMutex::IsEmpty() const
{
    Lock lock(mutex);
    return bytes.IsEmpty();
}

unsigned CBufferMutex::Capacity() const
{
    Lock lock(mutex);
    return bytes.Capacity();
}

bool CBufferMutex::SetCapacity(unsigned capacity)
{
    Lock lock(mutex);
    return bytes.SetCapacity(capacity);
}
