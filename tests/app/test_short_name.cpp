#include <gtest/gtest.h>

#include <wx/arrstr.h>

#include "ShortName.h"

namespace
{

struct ShortenCase
{
    const wchar_t* name;
    size_t kept;
    const wchar_t* shown;
};

std::ostream& operator<<(std::ostream& out, const ShortenCase& c)
{
    return out << wxString(c.name).utf8_string() << " kept " << c.kept;
}

class ShortenInMiddleTest : public ::testing::TestWithParam<ShortenCase>
{
};

// The name keeps its first and last characters; what is cut is cut between
// whole characters, so the shown name's UTF-8 is a head of the name's bytes,
// the ellipsis and a tail of them.
TEST_P(ShortenInMiddleTest, KeepsHeadAndTailOfWholeCharacters)
{
    const ShortenCase& c = GetParam();
    const wxString shown = ShortenInMiddle(c.name, c.kept);
    EXPECT_EQ(shown, wxString(c.shown));
    const std::string bytes = wxString(c.name).utf8_string();
    const std::string shownBytes = shown.utf8_string();
    EXPECT_EQ(wxString::FromUTF8(shownBytes), shown) << "not valid UTF-8";
    const size_t cut = shownBytes.find("\xE2\x80\xA6"); // the ellipsis
    if (cut != std::string::npos)
    {
        EXPECT_EQ(bytes.compare(0, cut, shownBytes, 0, cut), 0);
        const std::string tail = shownBytes.substr(cut + 3);
        EXPECT_EQ(bytes.compare(bytes.size() - tail.size(), tail.size(), tail), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShortenInMiddleTest,
    ::testing::Values(
        // short enough: unchanged
        ShortenCase{L"report.pdf", 20, L"report.pdf"}, ShortenCase{L"report.pdf", 10, L"report.pdf"},
        ShortenCase{L"", 0, L""},
        // ASCII: one more character in front than behind
        ShortenCase{L"abcdefghij", 4, L"ab\u2026ij"}, ShortenCase{L"abcdefghij", 5, L"abc\u2026ij"},
        ShortenCase{L"abcdefghij", 9, L"abcde\u2026ghij"}, ShortenCase{L"abcdefghij", 1, L"a\u2026"},
        ShortenCase{L"abcdefghij", 0, L"\u2026"},
        // two, three and four bytes a character
        ShortenCase{L"\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00e0\u00e7", 4, L"\u00e4\u00f6\u2026\u00e0\u00e7"},
        ShortenCase{L"\u20ac\u65e5\u672c\u8a9e\u0436\u20ac", 3, L"\u20ac\u65e5\u2026\u20ac"},
        ShortenCase{L"\U0001F600\U0001F601\U0001F602\U0001F923\U0001F603", 2, L"\U0001F600\u2026\U0001F603"},
        ShortenCase{L"a\U0001F600b\U0001F601c", 4, L"a\U0001F600\u2026\U0001F601c"},
        // a character is never parted from the accents that follow it
        ShortenCase{L"e\u0301e\u0300e\u0302e\u0308", 2, L"e\u0301\u2026e\u0308"},
        ShortenCase{L"e\u0301e\u0300e\u0302e\u0308", 4, L"e\u0301e\u0300e\u0302e\u0308"},
        ShortenCase{L"a\u0323\u0302bcde\u0301\u0301", 3, L"a\u0323\u0302b\u2026e\u0301\u0301"}));

const wxString LONG_ASCII = wxString(wxUniChar('x'), 150) + wxString(wxUniChar('y'), 150) + ".bin";

wxString CompletionText(const wxString& name)
{
    return wxString::Format("File %s successfully sent\n", name);
}

TEST(FitNameInText, ShortNameStaysWhole)
{
    size_t tries = 0;
    const wxString text = FitNameInText(
        "report.pdf", CompletionText, [&tries](const wxString& t) { return ++tries, t.length() <= 255; });
    EXPECT_EQ(text, "File report.pdf successfully sent\n");
    EXPECT_EQ(tries, 1u);
}

// Held to 255 characters, the text keeps its words and as much of the name
// as fits: exactly 255 characters.
TEST(FitNameInText, LongNameLosesItsMiddleNotTheWords)
{
    const wxString text =
        FitNameInText(LONG_ASCII, CompletionText, [](const wxString& t) { return t.length() <= 255; });
    EXPECT_EQ(text.length(), 255u);
    EXPECT_TRUE(text.StartsWith("File xxxxx"));
    EXPECT_TRUE(text.EndsWith("yyyyy.bin successfully sent\n"));
    EXPECT_EQ(text, CompletionText(ShortenInMiddle(LONG_ASCII, 255 - CompletionText("").length() - 1)));
}

// Characters are counted, not bytes: a name of 246 bytes in 123 characters
// of two bytes fits 255 characters whole; one in 230 characters does not,
// and is cut among its characters of two bytes.
TEST(FitNameInText, CountsCharactersNotBytes)
{
    const auto within255 = [](const wxString& t) { return t.length() <= 255; };
    const auto title = [](const wxString& name) { return wxString::Format("Velmora: File %s successfully sent\n", name); };
    const wxString twoBytes(wxUniChar(0x00e4), 123);
    ASSERT_EQ(twoBytes.utf8_string().size(), 246u);
    EXPECT_EQ(FitNameInText(twoBytes, title, within255), title(twoBytes));

    const wxString mixed = wxString(wxUniChar('a'), 108) + wxString(wxUniChar(0x00e4), 16) + wxString(wxUniChar('b'), 106);
    ASSERT_EQ(mixed.utf8_string().size(), 246u);
    const wxString text = FitNameInText(mixed, title, within255);
    EXPECT_EQ(text.length(), 255u);
    EXPECT_EQ(text, title(wxString(wxUniChar('a'), 108) + L"\u00e4\u00e4\u00e4\u2026\u00e4\u00e4\u00e4\u00e4" +
                          wxString(wxUniChar('b'), 106)));
    EXPECT_EQ(wxString::FromUTF8(text.utf8_string()), text);
}

// Another room than a count of characters: each line of a text no wider
// than 40 characters; a line without the name does not limit it.
TEST(FitNameInText, FitsEveryLineOfTheRoom)
{
    const auto linesWithin40 = [](const wxString& t) {
        for (const wxString& line : wxSplit(t, '\n', '\0'))
            if (line.length() > 40)
                return false;
        return true;
    };
    const wxString text = FitNameInText(
        LONG_ASCII, [](const wxString& n) { return "Receiving file " + n + "\n1024 of 4096 kb (256 kb / sec)"; },
        linesWithin40);
    EXPECT_EQ(text, "Receiving file " + ShortenInMiddle(LONG_ASCII, 24) + "\n1024 of 4096 kb (256 kb / sec)");
}

TEST(FitNameInText, EllipsisAloneWhenNothingFits)
{
    EXPECT_EQ(FitNameInText("abc", CompletionText, [](const wxString&) { return false; }),
              CompletionText(L"\u2026"));
}

} // namespace
