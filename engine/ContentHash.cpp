#include "ContentHash.h"

#include <cstring>

namespace
{

constexpr uint64_t PRIME1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t PRIME2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t PRIME3 = 0x165667B19E3779F9ULL;
constexpr uint64_t PRIME4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t PRIME5 = 0x27D4EB2F165667C5ULL;

// The hash reads its input as little-endian words. One load where the machine is little-endian:
// the byte-by-byte form of the wire helpers is not turned into one, and would cost more than
// all the rest of the hash.
inline uint64_t LoadLE64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline uint32_t LoadLE32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint64_t RotateLeft(uint64_t v, int bits)
{
    return (v << bits) | (v >> (64 - bits));
}

inline uint64_t Round(uint64_t lane, uint64_t input)
{
    lane += input * PRIME2;
    lane = RotateLeft(lane, 31);
    return lane * PRIME1;
}

inline uint64_t MergeLane(uint64_t hash, uint64_t lane)
{
    hash ^= Round(0, lane);
    return hash * PRIME1 + PRIME4;
}

} // namespace

ContentHash::ContentHash() : m_lanes{PRIME1 + PRIME2, PRIME2, 0, 0 - PRIME1}, m_pending{} {}

void ContentHash::AddStripe(const uint8_t* stripe)
{
    for (int i = 0; i < 4; ++i)
        m_lanes[i] = Round(m_lanes[i], LoadLE64(stripe + 8 * i));
}

void ContentHash::Add(const uint8_t* data, size_t count)
{
    m_length += count;
    if (m_pendingSize > 0)
    {
        const size_t take = count < STRIPE - m_pendingSize ? count : STRIPE - m_pendingSize;
        std::memcpy(m_pending + m_pendingSize, data, take);
        m_pendingSize += take;
        data += take;
        count -= take;
        if (m_pendingSize < STRIPE)
            return;
        AddStripe(m_pending);
        m_pendingSize = 0;
    }
    // The lanes in locals: the compiler keeps them in registers through the long run.
    uint64_t l0 = m_lanes[0], l1 = m_lanes[1], l2 = m_lanes[2], l3 = m_lanes[3];
    for (; count >= STRIPE; data += STRIPE, count -= STRIPE)
    {
        l0 = Round(l0, LoadLE64(data));
        l1 = Round(l1, LoadLE64(data + 8));
        l2 = Round(l2, LoadLE64(data + 16));
        l3 = Round(l3, LoadLE64(data + 24));
    }
    m_lanes[0] = l0, m_lanes[1] = l1, m_lanes[2] = l2, m_lanes[3] = l3;
    std::memcpy(m_pending, data, count);
    m_pendingSize = count;
}

uint64_t ContentHash::Value() const
{
    uint64_t hash;
    if (m_length >= STRIPE)
    {
        hash = RotateLeft(m_lanes[0], 1) + RotateLeft(m_lanes[1], 7) + RotateLeft(m_lanes[2], 12) +
               RotateLeft(m_lanes[3], 18);
        for (uint64_t lane : m_lanes)
            hash = MergeLane(hash, lane);
    }
    else
        hash = PRIME5;
    hash += m_length;

    const uint8_t* p = m_pending;
    size_t left = m_pendingSize;
    for (; left >= 8; p += 8, left -= 8)
    {
        hash ^= Round(0, LoadLE64(p));
        hash = RotateLeft(hash, 27) * PRIME1 + PRIME4;
    }
    if (left >= 4)
    {
        hash ^= static_cast<uint64_t>(LoadLE32(p)) * PRIME1;
        hash = RotateLeft(hash, 23) * PRIME2 + PRIME3;
        p += 4;
        left -= 4;
    }
    for (; left > 0; ++p, --left)
    {
        hash ^= static_cast<uint64_t>(*p) * PRIME5;
        hash = RotateLeft(hash, 11) * PRIME1;
    }

    hash ^= hash >> 33;
    hash *= PRIME2;
    hash ^= hash >> 29;
    hash *= PRIME3;
    hash ^= hash >> 32;
    return hash;
}
