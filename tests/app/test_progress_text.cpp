#include <gtest/gtest.h>

#include "ProgressText.h"

namespace
{

constexpr uint64_t MIB = 1024 * 1024;

struct ProgressCase
{
    uint64_t size;
    uint64_t bytes;
    uint64_t lastBytes;
    int64_t elapsedMillis;
    int32_t gauge;
    int32_t percent;
    uint32_t rate;
};

std::ostream& operator<<(std::ostream& out, const ProgressCase& c)
{
    return out << c.bytes << " of " << c.size << " after " << c.lastBytes << " in " << c.elapsedMillis << " ms";
}

class ProgressReportTest : public ::testing::TestWithParam<ProgressCase>
{
};

TEST_P(ProgressReportTest, GaugePercentAndRate)
{
    const ProgressCase& c = GetParam();
    const ProgressReport r = MakeProgressReport(true, "f.bin", c.size, c.bytes, c.lastBytes, c.elapsedMillis);
    EXPECT_EQ(r.m_gauge, c.gauge);
    EXPECT_EQ(r.m_percent, c.percent);
    EXPECT_EQ(r.m_rate, c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ProgressReportTest,
    ::testing::Values(
        // 4 MiB sent: 512 kb in 2 s, then 512 kb more in 2 s
        ProgressCase{4 * MIB, 524288, 0, 2000, 125000, 12, 256},
        ProgressCase{4 * MIB, 1048576, 524288, 2000, 250000, 25, 256},
        // the rate is per second: 512 kb in 1 s, and in 0.5 s
        ProgressCase{4 * MIB, 1048576, 524288, 1000, 250000, 25, 512},
        ProgressCase{4 * MIB, 1048576, 524288, 500, 250000, 25, 1024},
        // no time passed: no rate
        ProgressCase{4 * MIB, 1048576, 524288, 0, 250000, 25, 0},
        ProgressCase{4 * MIB, 1048576, 524288, -5, 250000, 25, 0},
        // rounding of the gauge, truncation of the percentage
        ProgressCase{2000000, 1999999, 0, 1000, 1000000, 99, 1953},
        ProgressCase{2000000, 1999998, 0, 1000, 999999, 99, 1953},
        ProgressCase{2000000, 2000000, 0, 1000, 1000000, 100, 1953},
        ProgressCase{3, 2, 0, 1000, 666667, 66, 0},
        // an empty file has no fraction
        ProgressCase{0, 0, 0, 1000, 0, 0, 0},
        ProgressCase{0, 4096, 0, 1000, 0, 0, 4},
        // more bytes than the size: the gauge value goes beyond the maximum
        ProgressCase{1000, 2000, 0, 1000, 2000000, 200, 1},
        // a smaller total than before gives no rate
        ProgressCase{4 * MIB, 1024, 524288, 1000, 244, 0, 0},
        // counts of 4 GiB and more stay whole
        ProgressCase{10ull << 30, 5ull << 30, 4ull << 30, 4000, 500000, 50, 262144}));

TEST(ProgressText, TextsOfTheFirstTwoReports)
{
    const ProgressReport first = MakeProgressReport(true, "f.bin", 4 * MIB, 524288, 0, 2000);
    EXPECT_EQ(first.m_text, "Sending file f.bin\n512 of 4096 kb (256 kb / sec)");
    EXPECT_EQ(first.m_title, "Velmora: Sending file f.bin (12%)");
    const ProgressReport second = MakeProgressReport(false, "f.bin", 4 * MIB, 1048576, 524288, 2000);
    EXPECT_EQ(second.m_text, "Receiving file f.bin\n1024 of 4096 kb (256 kb / sec)");
    EXPECT_EQ(second.m_title, "Velmora: Receiving file f.bin (25%)");
}

TEST(ProgressText, LargeCountsInKilobytes)
{
    const ProgressReport r = MakeProgressReport(true, "big", 6ull << 30, 5ull << 30, 0, 1000);
    EXPECT_EQ(r.m_text, "Sending file big\n5242880 of 6291456 kb (5242880 kb / sec)");
}

// A name too long for 255 characters loses its middle: the words around it,
// the counts and the outcome stay, and the texts and titles take 255
// characters each.
TEST(ProgressText, LongNameShortenedWithin255Characters)
{
    const wxString name = wxString(wxUniChar('x'), 150) + wxString(wxUniChar('y'), 150);
    const ProgressReport r = MakeProgressReport(true, name, 100 * 1024, 50 * 1024, 0, 1000);
    const wxString counts = "\n50 of 100 kb (50 kb / sec)";
    EXPECT_EQ(r.m_text, "Sending file " + ShortenInMiddle(name, 255 - 13 - counts.length() - 1) + counts);
    EXPECT_EQ(r.m_title, "Velmora: Sending file " + ShortenInMiddle(name, 255 - 22 - 6 - 1) + " (50%)");
    EXPECT_EQ(MakeCompletionTitle(true, name),
              "Velmora: File " + ShortenInMiddle(name, 255 - 14 - 19 - 1) + " successfully sent\n");
    EXPECT_EQ(MakeCompletionText(false, name), "File " + ShortenInMiddle(name, 255 - 5 - 23 - 1) + " successfully received\n");
    for (const wxString& t : {r.m_text, r.m_title, MakeCompletionTitle(false, name), MakeCompletionText(true, name)})
        EXPECT_EQ(t.length(), 255u) << t;
}

// The dialog's room shortens the name in its texts further; the titles
// are held to 255 characters only.
TEST(ProgressText, TextsFitTheDialogsRoom)
{
    const wxString name = wxString(wxUniChar('x'), 100) + ".bin";
    const TextFits firstLineWithin40 = [](const wxString& t) { return t.BeforeFirst('\n').length() <= 40; };
    const ProgressReport r = MakeProgressReport(false, name, 4096, 1024, 0, 1000, firstLineWithin40);
    EXPECT_EQ(r.m_text, "Receiving file " + ShortenInMiddle(name, 24) + "\n1 of 4 kb (1 kb / sec)");
    EXPECT_EQ(r.m_title, "Velmora: Receiving file " + name + " (25%)");
    EXPECT_EQ(MakeCompletionText(true, name, firstLineWithin40), "File " + ShortenInMiddle(name, 16) + " successfully sent\n");
    EXPECT_EQ(MakeCompletionTitle(true, name), "Velmora: File " + name + " successfully sent\n");
}

TEST(ProgressText, CompletionTitleEndsInLineFeed)
{
    EXPECT_EQ(MakeCompletionTitle(true, "report.pdf"), "Velmora: File report.pdf successfully sent\n");
    EXPECT_EQ(MakeCompletionText(false, "b.txt"), "File b.txt successfully received\n");
}

TEST(ProgressText, NameWithoutFormatCharacters)
{
    const wxString name(L"invoice\u202Egpj.exe");
    const ProgressReport r = MakeProgressReport(false, name, 100, 50, 0, 1000);
    EXPECT_EQ(r.m_text, "Receiving file invoicegpj.exe\n0 of 0 kb (0 kb / sec)");
    EXPECT_EQ(r.m_title, "Velmora: Receiving file invoicegpj.exe (50%)");
    EXPECT_EQ(MakeCompletionTitle(false, name), "Velmora: File invoicegpj.exe successfully received\n");
    EXPECT_EQ(MakeCompletionText(true, name), "File invoicegpj.exe successfully sent\n");
}

TEST(ErrorText, MessageFirstCodeInParentheses)
{
    EXPECT_EQ(MakeErrorText("ERROR_FILE_OPENWRITE", "Failed to open file for writing. Try another filename"),
              "ERROR: Failed to open file for writing. Try another filename (ERROR_FILE_OPENWRITE)");
}

} // namespace
