#include <gtest/gtest.h>

#include "UrlCode.h"
#include "XferApp.h"

namespace
{

struct UrlCase
{
    const char* value;
    const char* code;
};

std::ostream& operator<<(std::ostream& out, const UrlCase& c)
{
    return out << '"' << c.value << '"';
}

class CutCodeFromUrlTest : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(CutCodeFromUrlTest, CutsFromSecondCharacterAfterFirstSlashToLastSlash)
{
    EXPECT_EQ(CutCodeFromUrl(GetParam().value), wxString(GetParam().code));
}

INSTANTIATE_TEST_SUITE_P(Values, CutCodeFromUrlTest,
                         ::testing::Values(UrlCase{"a://100-000-000-000-000/", "100-000-000-000-000"},
                                           UrlCase{"a://100-000-000-000-000/x", "100-000-000-000-000"},
                                           UrlCase{"ab://100-000-000-000-000/", "100-000-000-000-000"},
                                           UrlCase{"a://z00-000-000-000-00x/", "z00-000-000-000-00x"},
                                           UrlCase{"100-000-000-000-000", "100-000-000-000-000"},
                                           UrlCase{"abc/", ""},
                                           UrlCase{"ab/c", ""},
                                           UrlCase{"a:/x100-000-000-000-000/", "100-000-000-000-000"},
                                           UrlCase{"a://b/100-000-000-000-000/", "b/100-000-000-000-000"},
                                           UrlCase{"", ""}));

struct DecodeCase
{
    const char* value;
    bool valid;
    uint64_t id;
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c)
{
    return out << '"' << c.value << '"';
}

class UrlDecodeTest : public ::testing::TestWithParam<DecodeCase>
{
};

// The whole receiving-by-link step: cut, upper-case, decode.
TEST_P(UrlDecodeTest, AcceptsOnlyValidCodes)
{
    wxString code = CutCodeFromUrl(GetParam().value);
    code.MakeUpper();
    uint64_t id = ~uint64_t(0);
    EXPECT_EQ(XferApp::DecodeCode(code, &id), GetParam().valid);
    if (GetParam().valid)
    {
        EXPECT_EQ(id, GetParam().id);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, UrlDecodeTest,
                         ::testing::Values(DecodeCase{"a://100-000-000-000-000/", true, 1},
                                           DecodeCase{"a://z00-000-000-000-00x/", true, 35},
                                           DecodeCase{"100-000-000-000-000", true, 1},
                                           DecodeCase{"abc/", false, 0},
                                           DecodeCase{"ab/c", false, 0},
                                           DecodeCase{"a://b/100-000-000-000-000/", false, 0},
                                           DecodeCase{"EFF-V5S-GLM-H5H-30C", false, 0}));

} // namespace
