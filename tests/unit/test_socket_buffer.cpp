/*
 * Exercises SocketBuffer, a byte buffer of fixed capacity. An append is all or nothing. An append
 * with a null source reserves space to fill later through an earlier write pointer. Read and
 * Consume take bytes off the front, cut to what is held, and the space they free counts as free
 * again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SocketBuffer.h"

namespace
{

// Counting bytes from `first`, wrapping at 256: Bytes(4, 200) is 200, 201, 202, 203.
std::vector<uint8_t> Bytes(uint32_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Copies exactly the GetSize bytes starting at GetBuffer.
std::vector<uint8_t> Held(const SocketBuffer& b)
{
    return std::vector<uint8_t>(b.GetBuffer(), b.GetBuffer() + b.GetSize());
}

} // namespace

TEST(SocketBuffer, NewBufferIsEmpty)
{
    SocketBuffer b(65536);
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.GetSpaceLeft(), 65536u);
    EXPECT_EQ(b.GetCapacity(), 65536u);
    EXPECT_EQ(b.GetWritePointer(), b.GetBuffer());
}

TEST(SocketBuffer, AppendFitsExactlyAndRefusesOneMoreWhole)
{
    SocketBuffer b(16);
    ASSERT_TRUE(b.Append(Bytes(10).data(), 10));
    // 10 held plus 7 is 17, more than 16, so the call fails even though 6 of the 7 would fit.
    EXPECT_FALSE(b.Append(Bytes(7, 100).data(), 7)) << "part would have fitted, none may be copied";
    EXPECT_EQ(Held(b), Bytes(10));
    ASSERT_TRUE(b.Append(Bytes(6, 10).data(), 6));
    EXPECT_EQ(b.GetSpaceLeft(), 0u);
    EXPECT_EQ(Held(b), Bytes(16));
    const uint8_t one = 0xAA;
    EXPECT_FALSE(b.Append(&one, 1));
    // A zero-length append succeeds even into a full buffer.
    EXPECT_TRUE(b.Append(&one, 0));
    EXPECT_EQ(Held(b), Bytes(16));
}

TEST(SocketBuffer, AllOnesLengthIsRefusedWithoutOverflow)
{
    SocketBuffer b(64);
    ASSERT_TRUE(b.Append(Bytes(3).data(), 3));
    // 3 plus 0xFFFFFFFF wraps to 2 in 32 bits, and 3 plus 0xFFFFFFFD wraps to 0, so a size check
    // on the wrapped sum would accept both lengths.
    EXPECT_FALSE(b.Append(nullptr, 0xFFFFFFFFu));
    EXPECT_FALSE(b.Append(nullptr, 0xFFFFFFFFu - 2));
    EXPECT_EQ(b.GetSize(), 3u);
}

TEST(SocketBuffer, ReserveThenFillThroughEarlierWritePointer)
{
    SocketBuffer b(64);
    ASSERT_TRUE(b.Append(Bytes(2, 50).data(), 2));
    // The test relies on this pointer staying valid and in place after the reserving append and
    // the append that follows it.
    uint8_t* header = b.GetWritePointer();
    ASSERT_TRUE(b.Append(nullptr, 5));
    EXPECT_EQ(b.GetSize(), 7u);
    ASSERT_TRUE(b.Append(Bytes(4, 200).data(), 4));
    // Filling the reserved span after later data was appended shows the reserved bytes sit between
    // the two appends.
    std::memcpy(header, Bytes(5, 1).data(), 5);

    std::vector<uint8_t> out(11);
    uint32_t n = 0;
    ASSERT_TRUE(b.Read(out.data(), 11, &n));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(out, (std::vector<uint8_t>{50, 51, 1, 2, 3, 4, 5, 200, 201, 202, 203}));
}

TEST(SocketBuffer, ReadIsCutToWhatIsHeld)
{
    SocketBuffer b(64);
    ASSERT_TRUE(b.Append(Bytes(10).data(), 10));
    std::vector<uint8_t> out(100, 0xEE);
    uint32_t n = 0;
    ASSERT_TRUE(b.Read(out.data(), 4, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), Bytes(4));
    EXPECT_EQ(Held(b), Bytes(6, 4));

    // Asking for 100 bytes with 6 held reads 6 and still succeeds.
    ASSERT_TRUE(b.Read(out.data(), 100, &n));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(b.GetSize(), 0u);
    // Reading from an empty buffer succeeds and reports 0 bytes.
    EXPECT_TRUE(b.Read(out.data(), 5, &n));
    EXPECT_EQ(n, 0u);
}

TEST(SocketBuffer, ConsumeIsCutToWhatIsHeld)
{
    struct Case { uint32_t consume; std::vector<uint8_t> left; };
    const Case cases[] = {
        {0, Bytes(10)},
        {3, Bytes(7, 3)},
        {10, {}},
        {11, {}},
        {0xFFFFFFFFu, {}},
    };
    for (const Case& c : cases)
    {
        SocketBuffer b(32);
        ASSERT_TRUE(b.Append(Bytes(10).data(), 10));
        b.Consume(c.consume);
        EXPECT_EQ(Held(b), c.left) << "consume " << c.consume;
        // With 3 consumed, space left is 32 - 7 = 25, so bytes taken from the front free their
        // space.
        EXPECT_EQ(b.GetSpaceLeft(), 32u - c.left.size());
    }
}

TEST(SocketBuffer, CapacityZeroTakesOnlyEmptyAppends)
{
    // With capacity 0, only appends of zero length succeed, with or without a source.
    SocketBuffer b(0);
    const uint8_t one = 1;
    EXPECT_FALSE(b.Append(&one, 1));
    EXPECT_TRUE(b.Append(&one, 0));
    EXPECT_TRUE(b.Append(nullptr, 0));
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.GetSpaceLeft(), 0u);
}
