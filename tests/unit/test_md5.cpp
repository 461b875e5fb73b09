/*
 * Checks the MD5 routines against known digests. Each input is fed whole and in pieces of several
 * sizes, so the buffering of partial 64-byte blocks across MD5Update calls is exercised as well as
 * the padding.
 */
#include <gtest/gtest.h>

#include <string>

#include "Md5.h"

namespace
{

// Writes the 16 digest bytes as 32 lower-case hex digits, high nibble first: 0x9f gives "9f".
std::string Hex(const uint8_t* d)
{
    static const char* x = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i)
    {
        s += x[d[i] >> 4];
        s += x[d[i] & 15];
    }
    return s;
}

// The do-while makes one MD5Update call of length 0 for empty input. The last piece may be
// shorter: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1.
std::string Digest(const std::string& in, size_t piece)
{
    MD5Context ctx;
    MD5Init(&ctx);
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    size_t done = 0;
    do
    {
        const size_t n = std::min(piece, in.size() - done);
        MD5Update(&ctx, p + done, static_cast<uint32_t>(n));
        done += n;
    } while (done < in.size());
    // MD5Final leaves the result in ctx.digest, which Hex reads.
    MD5Final(&ctx);
    return Hex(ctx.digest);
}

} // namespace

TEST(Md5, Rfc1321TestSuiteWholeAndInPieces)
{
    const struct { std::string in; const char* md5; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths at which the padding does or does not spill into a second block.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    };
    // Pieces of 1, 3, 63, 64 and 1000 bytes cover single bytes, unaligned splits, just under and
    // exactly one block, and the whole input at once.
    for (const auto& c : cases)
        for (size_t piece : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(1000)})
            EXPECT_EQ(Digest(c.in, piece), c.md5) << c.in.size() << " bytes in pieces of " << piece;
}
