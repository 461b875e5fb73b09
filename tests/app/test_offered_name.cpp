#include <gtest/gtest.h>

#include "OfferedName.h"

namespace
{

struct NameCase
{
    const wchar_t* offered;
    const wchar_t* proposed;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c)
{
    return out << wxString(c.offered).utf8_string();
}

class OfferedNameTest : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(OfferedNameTest, LeavesOnlyABareFileName)
{
    EXPECT_EQ(SanitizeOfferedName(GetParam().offered), wxString(GetParam().proposed));
}

INSTANTIATE_TEST_SUITE_P(Names, OfferedNameTest,
                         ::testing::Values(NameCase{L"report.pdf", L"report.pdf"},
                                           NameCase{L"a b & c#.txt", L"a b & c#.txt"},
                                           NameCase{L"\u00e9t\u00e9 \u65e5\u672c.txt", L"\u00e9t\u00e9 \u65e5\u672c.txt"},
                                           NameCase{L"/etc/passwd", L"passwd"},
                                           NameCase{L"../../.bashrc", L".bashrc"},
                                           NameCase{L"..\\..\\autoexec.bat", L"autoexec.bat"},
                                           NameCase{L"C:\\Windows\\win.ini", L"win.ini"},
                                           NameCase{L"dir/", L""},
                                           NameCase{L"/", L""},
                                           NameCase{L".", L""},
                                           NameCase{L"..", L""},
                                           NameCase{L"x/..", L""},
                                           NameCase{L".\x01.", L""},
                                           NameCase{L"...", L"..."},
                                           NameCase{L".hidden", L".hidden"},
                                           NameCase{L"a\nb\tc\x7f" L"d\x1b.txt", L"abcd.txt"},
                                           NameCase{L"a\x85" L"b", L"ab"},
                                           NameCase{L"\x01\x02", L""},
                                           NameCase{L"", L""}));

} // namespace
