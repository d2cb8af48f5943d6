/*
 * Forwards each FIFO call to the unlocked CBuffer while holding one mutex. The lock ends with the
 * call, so a Size or IsEmpty result may be outdated when the caller acts on it.
 */
#include "cbuffer_mutex.h"

CBufferMutex::CBufferMutex(unsigned capacity) : bytes(capacity) {}

CBufferMutex::~CBufferMutex() = default;

bool CBufferMutex::PushDataBack(const unsigned char* data, unsigned len)
{
    CLock lock(mutex);
    return bytes.PushDataBack(data, len);
}

int CBufferMutex::PopDataFront(unsigned len, unsigned char* out)
{
    CLock lock(mutex);
    return bytes.PopDataFront(len, out);
}

unsigned CBufferMutex::Size() const
{
    CLock lock(mutex);
    return bytes.Size();
}

void CBufferMutex::Clear()
{
    CLock lock(mutex);
    bytes.Clear();
}

bool CBufferMutex::IsEmpty() const
{
    CLock lock(mutex);
    return bytes.IsEmpty();
}

unsigned CBufferMutex::Capacity() const
{
    CLock lock(mutex);
    return bytes.Capacity();
}

bool CBufferMutex::SetCapacity(unsigned capacity)
{
    // Held through the copy, so no push or pop meets a half-replaced ring.
    CLock lock(mutex);
    return bytes.SetCapacity(capacity);
}
