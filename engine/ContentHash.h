#pragma once

#include <cstddef>
#include <cstdint>

// A fast 64-bit hash of a byte stream handed over in pieces of any size: the same bytes give
// the same value however they are split. It tells two versions of a file apart; it is no
// defence against someone who makes two files collide on purpose.
//
// The function is XXH64 (seed 0), written out here: over 10 GB/s on one core, so that hashing
// every byte sent costs little beside sending it.
class ContentHash
{
public:
    ContentHash();

    void Add(const uint8_t* data, size_t count);
    // The hash of everything added so far; more may be added after.
    uint64_t Value() const;
    uint64_t Length() const { return m_length; }

private:
    static constexpr size_t STRIPE = 32; // bytes taken by one round of the four lanes

    void AddStripe(const uint8_t* stripe);

    uint64_t m_lanes[4];
    uint8_t m_pending[STRIPE]; // the start of a stripe not yet complete
    size_t m_pendingSize = 0;
    uint64_t m_length = 0;
};
