#pragma once

// The MD5 message digest of RFC 1321, computed incrementally.

#include <cstdint>

struct MD5Context
{
    uint32_t bits[2];  // bits fed in so far, modulo 2^64, low word first
    uint32_t buf[4];   // chaining values A, B, C, D
    uint8_t in[64];    // the current, incomplete block
    uint8_t digest[16]; // written by MD5Final
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const uint8_t* data, uint32_t count);
void MD5Final(MD5Context* ctx);
void MD5Transform(uint32_t state[4], const uint32_t block[16]);
