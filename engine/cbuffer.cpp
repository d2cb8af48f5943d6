#include "cbuffer.h"

#include <algorithm>

void CBuffer::PushDataBack(const unsigned char* data, unsigned len)
{
    if (len == 0)
        return;
    bytes.insert(bytes.end(), data, data + len);
}

int CBuffer::PopDataFront(unsigned len, unsigned char* out)
{
    const unsigned n = static_cast<unsigned>(bytes.size());
    const unsigned take = std::min(n, len);
    if (take == 0)
        return 0;
    std::copy_n(bytes.begin(), take, out);
    bytes.erase(bytes.begin(), bytes.begin() + take);
    return static_cast<int>(take);
}

unsigned CBuffer::Size() const
{
    return static_cast<unsigned>(bytes.size());
}

void CBuffer::Clear()
{
    bytes.clear();
}

bool CBuffer::IsEmpty() const
{
    return bytes.empty();
}
