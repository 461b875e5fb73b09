#pragma once

#include <cstdint>

// A byte buffer of fixed capacity. The held bytes always start at the first
// byte of the storage, so a message at the front can be parsed in place, and
// bytes reserved at the end can be filled in later through a pointer taken
// before the reservation. No growth, no wrap-around.
class SocketBuffer
{
public:
    explicit SocketBuffer(uint32_t capacity);
    ~SocketBuffer();

    SocketBuffer(const SocketBuffer&) = delete;
    SocketBuffer& operator=(const SocketBuffer&) = delete;

    // Appends length bytes, or only reserves them when data is null.
    // Refuses the whole block (false, nothing changed) when it does not fit.
    bool Append(const uint8_t* data, uint32_t length);

    // Copies up to wanted bytes from the front and removes them. Never fails.
    bool Read(uint8_t* destination, uint32_t wanted, uint32_t* count);

    // Removes length bytes from the front; everything when length exceeds
    // what is held (0xFFFFFFFF included).
    void Consume(uint32_t length);

    uint32_t GetSpaceLeft() const { return m_iSize - m_iOffset; }
    uint32_t GetSize() const { return m_iOffset; }
    uint32_t GetCapacity() const { return m_iSize; }
    uint8_t* GetBuffer() { return m_pBuffer; }
    const uint8_t* GetBuffer() const { return m_pBuffer; }
    uint8_t* GetWritePointer() { return m_pBuffer + m_iOffset; }

private:
    void RemoveFront(uint32_t count);

    uint32_t m_iSize;
    uint32_t m_iOffset;
    uint8_t* m_pBuffer;
};
