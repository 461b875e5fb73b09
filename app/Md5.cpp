/*
 * Computes an MD5 digest incrementally. MD5Init sets the counters and chaining values, MD5Update
 * keeps a partial block in the context and feeds each full 64-byte block to MD5Transform, and
 * MD5Final pads, appends the bit length and writes the digest. Calls go Init, any number of
 * Updates, then Final once. Bytes are read and written little-endian, so the result does not
 * depend on the host's byte order.
 */
#include "Md5.h"

#include <cstring>

#include "ByteOrder.h"

namespace
{

constexpr uint32_t BLOCK_SIZE = 64;
constexpr uint32_t LENGTH_OFFSET = 56; // where the bit count goes in the last block

// The round functions. F2 is F1 with its arguments rotated, so it takes x where z has a bit set
// and y elsewhere.
inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return F1(z, x, y); }
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Every call here passes s between 4 and 23, so neither shift reaches 32, which would be
// undefined.
inline uint32_t Rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& w, uint32_t x, uint32_t y, uint32_t z, uint32_t data, int s)
{
    // data arrives with the step's constant already added: a step adds the function and data,
    // rotates, then adds x.
    w += F(x, y, z) + data;
    w = Rotl(w, s) + x;
}

void TransformBlock(uint32_t state[4], const uint8_t bytes[BLOCK_SIZE])
{
    // Words are read little-endian, so a block gives the same words on any host.
    uint32_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = wire::GetLE32(bytes + 4 * i);
    MD5Transform(state, block);
}

} // namespace

void MD5Init(MD5Context* ctx)
{
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
    ctx->bits[0] = 0;
    ctx->bits[1] = 0;
}

void MD5Update(MD5Context* ctx, const uint8_t* data, uint32_t count)
{
    // The bit count is two 32-bit words. A carry out of the low word shows as wraparound (the new
    // value below the old), and the three top bits of count, lost by the shift, go to the high
    // word: count 0x20000000 adds 0 to the low word and 1 to the high.
    uint32_t t = ctx->bits[0];
    ctx->bits[0] = t + (count << 3);
    if (ctx->bits[0] < t)
        ctx->bits[1]++;
    ctx->bits[1] += count >> 29;

    // Bytes already waiting in in, taken from the old count: 100 bytes fed earlier leave 36.
    uint32_t held = (t >> 3) % BLOCK_SIZE;
    if (held != 0)
    {
        const uint32_t room = BLOCK_SIZE - held;
        if (count < room)
        {
            std::memcpy(ctx->in + held, data, count);
            return;
        }
        std::memcpy(ctx->in + held, data, room);
        TransformBlock(ctx->buf, ctx->in);
        data += room;
        count -= room;
    }
    // Full blocks are hashed straight from data, and only the tail is kept for the next call.
    while (count >= BLOCK_SIZE)
    {
        TransformBlock(ctx->buf, data);
        data += BLOCK_SIZE;
        count -= BLOCK_SIZE;
    }
    if (count > 0)
        std::memcpy(ctx->in, data, count);
}

void MD5Final(MD5Context* ctx)
{
    // The counts are saved first because the MD5Update below adds the padding to them.
    const uint32_t bits[2] = {ctx->bits[0], ctx->bits[1]};
    const uint32_t held = (bits[0] >> 3) % BLOCK_SIZE;
    // Padding brings held to 56 modulo 64, leaving 8 bytes for the length. Held 0 pads 56, held 60
    // pads 60, and held 56 pads a whole 64.
    const uint32_t padLength = held < LENGTH_OFFSET ? LENGTH_OFFSET - held : BLOCK_SIZE + LENGTH_OFFSET - held;

    uint8_t padding[BLOCK_SIZE] = {0x80};
    MD5Update(ctx, padding, padLength);

    uint8_t length[8];
    wire::PutLE32(length, bits[0]);
    wire::PutLE32(length + 4, bits[1]);
    // After padding, in holds 56 bytes, so the length fills the last 8 and completes the block.
    std::memcpy(ctx->in + LENGTH_OFFSET, length, sizeof length);
    TransformBlock(ctx->buf, ctx->in);

    for (int i = 0; i < 4; ++i)
        wire::PutLE32(ctx->digest + 4 * i, ctx->buf[i]);
}

// Four rounds of sixteen steps, each round with its own function, word order and shifts; the
// results are then added back into state.
void MD5Transform(uint32_t state[4], const uint32_t in[16])
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    Step<F1>(a, b, c, d, in[0] + 0xd76aa478, 7);
    Step<F1>(d, a, b, c, in[1] + 0xe8c7b756, 12);
    Step<F1>(c, d, a, b, in[2] + 0x242070db, 17);
    Step<F1>(b, c, d, a, in[3] + 0xc1bdceee, 22);
    Step<F1>(a, b, c, d, in[4] + 0xf57c0faf, 7);
    Step<F1>(d, a, b, c, in[5] + 0x4787c62a, 12);
    Step<F1>(c, d, a, b, in[6] + 0xa8304613, 17);
    Step<F1>(b, c, d, a, in[7] + 0xfd469501, 22);
    Step<F1>(a, b, c, d, in[8] + 0x698098d8, 7);
    Step<F1>(d, a, b, c, in[9] + 0x8b44f7af, 12);
    Step<F1>(c, d, a, b, in[10] + 0xffff5bb1, 17);
    Step<F1>(b, c, d, a, in[11] + 0x895cd7be, 22);
    Step<F1>(a, b, c, d, in[12] + 0x6b901122, 7);
    Step<F1>(d, a, b, c, in[13] + 0xfd987193, 12);
    Step<F1>(c, d, a, b, in[14] + 0xa679438e, 17);
    Step<F1>(b, c, d, a, in[15] + 0x49b40821, 22);

    Step<F2>(a, b, c, d, in[1] + 0xf61e2562, 5);
    Step<F2>(d, a, b, c, in[6] + 0xc040b340, 9);
    Step<F2>(c, d, a, b, in[11] + 0x265e5a51, 14);
    Step<F2>(b, c, d, a, in[0] + 0xe9b6c7aa, 20);
    Step<F2>(a, b, c, d, in[5] + 0xd62f105d, 5);
    Step<F2>(d, a, b, c, in[10] + 0x02441453, 9);
    Step<F2>(c, d, a, b, in[15] + 0xd8a1e681, 14);
    Step<F2>(b, c, d, a, in[4] + 0xe7d3fbc8, 20);
    Step<F2>(a, b, c, d, in[9] + 0x21e1cde6, 5);
    Step<F2>(d, a, b, c, in[14] + 0xc33707d6, 9);
    Step<F2>(c, d, a, b, in[3] + 0xf4d50d87, 14);
    Step<F2>(b, c, d, a, in[8] + 0x455a14ed, 20);
    Step<F2>(a, b, c, d, in[13] + 0xa9e3e905, 5);
    Step<F2>(d, a, b, c, in[2] + 0xfcefa3f8, 9);
    Step<F2>(c, d, a, b, in[7] + 0x676f02d9, 14);
    Step<F2>(b, c, d, a, in[12] + 0x8d2a4c8a, 20);

    Step<F3>(a, b, c, d, in[5] + 0xfffa3942, 4);
    Step<F3>(d, a, b, c, in[8] + 0x8771f681, 11);
    Step<F3>(c, d, a, b, in[11] + 0x6d9d6122, 16);
    Step<F3>(b, c, d, a, in[14] + 0xfde5380c, 23);
    Step<F3>(a, b, c, d, in[1] + 0xa4beea44, 4);
    Step<F3>(d, a, b, c, in[4] + 0x4bdecfa9, 11);
    Step<F3>(c, d, a, b, in[7] + 0xf6bb4b60, 16);
    Step<F3>(b, c, d, a, in[10] + 0xbebfbc70, 23);
    Step<F3>(a, b, c, d, in[13] + 0x289b7ec6, 4);
    Step<F3>(d, a, b, c, in[0] + 0xeaa127fa, 11);
    Step<F3>(c, d, a, b, in[3] + 0xd4ef3085, 16);
    Step<F3>(b, c, d, a, in[6] + 0x04881d05, 23);
    Step<F3>(a, b, c, d, in[9] + 0xd9d4d039, 4);
    Step<F3>(d, a, b, c, in[12] + 0xe6db99e5, 11);
    Step<F3>(c, d, a, b, in[15] + 0x1fa27cf8, 16);
    Step<F3>(b, c, d, a, in[2] + 0xc4ac5665, 23);

    Step<F4>(a, b, c, d, in[0] + 0xf4292244, 6);
    Step<F4>(d, a, b, c, in[7] + 0x432aff97, 10);
    Step<F4>(c, d, a, b, in[14] + 0xab9423a7, 15);
    Step<F4>(b, c, d, a, in[5] + 0xfc93a039, 21);
    Step<F4>(a, b, c, d, in[12] + 0x655b59c3, 6);
    Step<F4>(d, a, b, c, in[3] + 0x8f0ccc92, 10);
    Step<F4>(c, d, a, b, in[10] + 0xffeff47d, 15);
    Step<F4>(b, c, d, a, in[1] + 0x85845dd1, 21);
    Step<F4>(a, b, c, d, in[8] + 0x6fa87e4f, 6);
    Step<F4>(d, a, b, c, in[15] + 0xfe2ce6e0, 10);
    Step<F4>(c, d, a, b, in[6] + 0xa3014314, 15);
    Step<F4>(b, c, d, a, in[13] + 0x4e0811a1, 21);
    Step<F4>(a, b, c, d, in[4] + 0xf7537e82, 6);
    Step<F4>(d, a, b, c, in[11] + 0xbd3af235, 10);
    Step<F4>(c, d, a, b, in[2] + 0x2ad7d2bb, 15);
    Step<F4>(b, c, d, a, in[9] + 0xeb86d391, 21);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}
