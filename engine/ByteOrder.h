#pragma once

// Explicit byte order for everything that goes on the wire. The program's own
// integers travel little-endian; IPv4 addresses and ports travel in network
// order and are kept in that order in memory, so they are copied unchanged.

#include <cstdint>
#include <cstring>

namespace wire
{

inline void PutU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline uint8_t GetU8(const uint8_t* p) { return p[0]; }

inline void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t GetLE32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline void PutLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t GetLE64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Big-endian integers in other protocols' headers (uTP's), read into host order.
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Values already in network order (in_addr.s_addr, sin_port): their bytes are
// copied as they lie in memory.
inline void PutNet32(uint8_t* p, uint32_t netValue) { std::memcpy(p, &netValue, 4); }
inline uint32_t GetNet32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void PutNet16(uint8_t* p, uint16_t netValue) { std::memcpy(p, &netValue, 2); }
inline uint16_t GetNet16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

} // namespace wire
