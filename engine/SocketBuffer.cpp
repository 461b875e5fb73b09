#include "SocketBuffer.h"

#include <cassert>
#include <cstring>

SocketBuffer::SocketBuffer(uint32_t capacity)
    : m_iSize(capacity), m_iOffset(0), m_pBuffer(new uint8_t[capacity])
{
}

SocketBuffer::~SocketBuffer()
{
    delete[] m_pBuffer;
}

bool SocketBuffer::Append(const uint8_t* data, uint32_t length)
{
    // Compared with the space left, so no length can overflow the offset.
    if (length > GetSpaceLeft())
        return false;
    if (data != nullptr && length > 0)
        std::memcpy(m_pBuffer + m_iOffset, data, length);
    m_iOffset += length;
    return true;
}

bool SocketBuffer::Read(uint8_t* destination, uint32_t wanted, uint32_t* count)
{
    const uint32_t n = wanted > m_iOffset ? m_iOffset : wanted;
    if (n > 0)
        std::memcpy(destination, m_pBuffer, n);
    RemoveFront(n);
    if (count != nullptr)
        *count = n;
    return true;
}

void SocketBuffer::Consume(uint32_t length)
{
    RemoveFront(length > m_iOffset ? m_iOffset : length);
    assert(m_iOffset <= m_iSize);
}

void SocketBuffer::RemoveFront(uint32_t count)
{
    const uint32_t rest = m_iOffset - count;
    if (count > 0 && rest > 0)
        std::memmove(m_pBuffer, m_pBuffer + count, rest);
    m_iOffset = rest;
}
