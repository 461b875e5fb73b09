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
                                           NameCase{L"", L""},
                                           // format characters: the name cannot show another extension
                                           NameCase{L"invoice\u202Egpj.exe", L"invoicegpj.exe"},
                                           NameCase{L"\u200E\u200Fa\u202A\u202B\u202C\u202D.txt", L"a.txt"},
                                           NameCase{L"\u2066\u2067\u2068x\u2069.pdf", L"x.pdf"},
                                           NameCase{L"\uFEFFa\u200Bb\u200Cc\u200Dd\u2060e", L"abcde"},
                                           NameCase{L"\u00ADsoft\u061C\u180E.doc", L"soft.doc"},
                                           NameCase{L"tag\U000E0041\U000E007F.png", L"tag.png"},
                                           NameCase{L".\u202E.", L""},
                                           NameCase{L"\u202E/\u202E", L""},
                                           // neighbours of the format characters stay
                                           NameCase{L"\u2010\u2029\u206A\uFFFC.txt", L"\u2010\u2029\uFFFC.txt"},
                                           NameCase{L"\u00AC\u00AE\u05D0\u0627.txt", L"\u00AC\u00AE\u05D0\u0627.txt"}));

TEST(FormatCharacters, RemovedFromTheNameShown)
{
    EXPECT_EQ(WithoutFormatCharacters(L"invoice\u202Egpj.exe"), wxString(L"invoicegpj.exe"));
    EXPECT_EQ(WithoutFormatCharacters(L"dir/a\u200Fb"), wxString(L"dir/ab"));
    EXPECT_TRUE(IsFormatCharacter(0x202E));
    EXPECT_TRUE(IsFormatCharacter(0xE007F));
    EXPECT_FALSE(IsFormatCharacter(0x202F));
    EXPECT_FALSE(IsFormatCharacter(0xE0080));
    EXPECT_FALSE(IsFormatCharacter('a'));
}

} // namespace
