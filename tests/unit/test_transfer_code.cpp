#include <gtest/gtest.h>

#include <set>

#include "XferApp.h"

namespace
{

uint64_t Pow36(int n)
{
    uint64_t v = 1;
    for (int i = 0; i < n; ++i)
        v *= 36;
    return v;
}

} // namespace

TEST(TransferCode, WorkedValuesEncodeAndDecode)
{
    const struct { uint64_t id; const char* code; } cases[] = {
        {0, "000-000-000-000-00N"},
        {1, "100-000-000-000-000"},
        {35, "Z00-000-000-000-00X"},
        {36, "010-000-000-000-000"},
        {Pow36(12) - 1, "ZZZ-ZZZ-ZZZ-ZZZ-00F"},
        {Pow36(12), "000-000-000-000-100"},
        {uint64_t(1) << 32, "4Z1-41Z-100-000-008"},
        {~uint64_t(0), "FSG-S46-211-E5W-30W"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(XferApp::EncodeCode(c.id), wxString(c.code)) << c.id;
        uint64_t out = 12345;
        EXPECT_TRUE(XferApp::DecodeCode(c.code, &out)) << c.code;
        EXPECT_EQ(out, c.id) << c.code;
    }
}

TEST(TransferCode, DecodingEdgeCases)
{
    const struct { const char* code; bool valid; uint64_t id; } cases[] = {
        {"0000-000-000-000-0N", true, 0},    // hyphens elsewhere
        {"000000000000000000R", true, 0},    // no hyphen: 18 zeros are checked
        {"000000000000000000N", false, 0},
        {"------------------7", true, 0},    // 18 hyphens, no digit
        {"000-000-000-000-00n", false, 0},   // lower case is refused
        {" 000-000-000-000-00N", false, 0},  // 20 characters
        {"000-000-000-000-00N ", false, 0},
        {"000-000-000-000-0N", false, 0},    // 18 characters
        {"", false, 0},
        {"000-000-000-000-00-", false, 0},   // hyphen as check character
        {"000-000-000-000-00M", false, 0},   // wrong check character
        {"000-000 000-000-00N", false, 0},   // a blank inside
        {"000-000-000-000-010", true, Pow36(13)}, // 36^13 wraps modulo 2^64
        {"010-000-000-000-000", true, 36},
        {"EFF-V5S-GLM-H5H-30C", false, 0},   // the prompt's sample is not a real code
    };
    for (const auto& c : cases)
    {
        uint64_t out = 99;
        EXPECT_EQ(XferApp::DecodeCode(c.code, &out), c.valid) << c.code;
        if (c.valid)
        {
            EXPECT_EQ(out, c.id) << c.code;
        }
    }
}

TEST(TransferCode, ValuesOfTwoToTheSixtyFourAndMoreWrap)
{
    // ZZZZ...Z (13 digits) then a 14th digit: the sum wraps instead of failing.
    wxString code = "ZZZ-ZZZ-ZZZ-ZZZ-ZZ";
    uint64_t expected = 0, weight = 1;
    for (int i = 0; i < 14; ++i)
    {
        expected += 35 * weight;
        weight *= 36;
    }
    // Find the check character that makes it valid.
    bool found = false;
    for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    {
        uint64_t out = 0;
        if (XferApp::DecodeCode(code + wxUniChar(c), &out))
        {
            found = true;
            EXPECT_EQ(out, expected);
        }
    }
    EXPECT_TRUE(found);
}

TEST(TransferCode, EncodingHasTheGroupLayout)
{
    for (uint64_t v : {uint64_t(0), uint64_t(7), uint64_t(1) << 40, ~uint64_t(0) / 3})
    {
        const wxString code = XferApp::EncodeCode(v);
        ASSERT_EQ(code.length(), 19u);
        for (size_t i = 0; i < 19; ++i)
            EXPECT_EQ(code[i] == '-', i == 3 || i == 7 || i == 11 || i == 15) << code;
    }
}

TEST(TransferCode, GeneratedIdentifiersAreDistinctAndRoundTrip)
{
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; ++i)
    {
        uint64_t id = 0;
        ASSERT_TRUE(XferApp::GenerateSessionId(id));
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
        uint64_t back = 0;
        ASSERT_TRUE(XferApp::DecodeCode(XferApp::EncodeCode(id), &back));
        EXPECT_EQ(back, id);
    }
    // All 64 bits are drawn: over 1000 identifiers every bit is seen set and clear.
    uint64_t anySet = 0, anyClear = 0;
    for (uint64_t id : seen)
    {
        anySet |= id;
        anyClear |= ~id;
    }
    EXPECT_EQ(anySet, ~uint64_t(0));
    EXPECT_EQ(anyClear, ~uint64_t(0));
}
