// The sending side's check that the bytes it read are still its file's, on real files: what
// was done to the file while it was read, and whether the bytes read still count as the file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <wx/init.h>

#include "ContentHash.h"
#include "FileToSend.h"
#include "SentFileCheck.h"

namespace
{

uint64_t HashOf(const std::vector<uint8_t>& bytes)
{
    ContentHash h;
    h.Add(bytes.data(), bytes.size());
    return h.Value();
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

void WriteAt(const std::string& path, int flags, off_t offset, const std::vector<uint8_t>& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

} // namespace

TEST(ContentHash, GivesXxh64OfTheBytesHoweverTheyAreSplit)
{
    std::vector<uint8_t> pattern;
    for (int i = 0; i < 1280; ++i)
        pattern.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(HashOf({}), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(HashOf({'a'}), 0xD24EC4F1A98C6E5BULL);
    EXPECT_EQ(HashOf({'a', 'b', 'c'}), 0x44BC2CF5AD770999ULL);
    EXPECT_EQ(HashOf(pattern), 0xAFC184AD7938A354ULL);

    const std::vector<uint8_t> bytes = RandomBytes(100003, 7);
    const uint64_t whole = HashOf(bytes);
    for (size_t piece : {size_t(1), size_t(3), size_t(31), size_t(32), size_t(33), size_t(4096), size_t(65537)})
    {
        ContentHash h;
        for (size_t at = 0; at < bytes.size(); at += piece)
            h.Add(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(h.Value(), whole) << "pieces of " << piece;
        EXPECT_EQ(h.Length(), bytes.size());
    }
}

class SentFileCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-sentcheck-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string m_dir;
    wxInitializer m_wx;
};

// The file is read whole as the sending side reads it, then changed as each case says, then
// checked; a changed file is read again in slices smaller than itself.
TEST_F(SentFileCheckTest, OnlyBytesStillTheFilesPass)
{
    using Verdict = SentFileCheck::Verdict;
    constexpr size_t SIZE = 1048576 + 123;
    constexpr size_t READ_PIECE = 524288;
    constexpr uint64_t SLICE = 100000;
    const std::vector<uint8_t> original = RandomBytes(SIZE, 1);
    const std::vector<uint8_t> other = RandomBytes(SIZE, 2);

    struct Case
    {
        const char* name;
        std::function<void(const std::string& path)> change;
        bool readAgain; // the stamp changed, so the bytes are read again
        Verdict verdict;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const std::string&) {}, false, Verdict::SAME},
        {"appended to", [&](const std::string& p) { WriteAt(p, O_APPEND, 0, other); }, true, Verdict::SAME},
        {"written again with the same bytes", [&](const std::string& p) { WriteAt(p, O_TRUNC, 0, original); },
         true, Verdict::SAME},
        {"times set, bytes kept", [](const std::string& p) { ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); },
         true, Verdict::SAME},
        {"rewritten with other bytes of the same size", [&](const std::string& p) { WriteAt(p, O_TRUNC, 0, other); },
         true, Verdict::CHANGED},
        {"one byte of its start changed", [](const std::string& p) { WriteAt(p, 0, 1000, {0x5a}); }, true,
         Verdict::CHANGED},
        {"its last byte changed", [](const std::string& p) { WriteAt(p, 0, SIZE - 1, {0x5a}); }, true,
         Verdict::CHANGED},
        {"truncated", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), SIZE / 2), 0); }, true,
         Verdict::CHANGED},
        // The open file loses its name (its change time moves on), not its bytes.
        {"path replaced by another file", [&](const std::string& p) {
             WriteAt(p + ".new", O_CREAT, 0, other);
             ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
         }, true, Verdict::SAME},
    };
    // The last byte differs from the one written in, whatever the random bytes.
    ASSERT_NE(original.back(), 0x5a);
    ASSERT_NE(original[1000], 0x5a);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir + "/sent.bin";
        unlink(path.c_str());
        WriteAt(path, O_CREAT, 0, original);
        // Written long ago: a change now moves its times on even within the clock's tick.
        const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);

        wxFile file;
        FileStamp stamp;
        ASSERT_TRUE(OpenFileToSend(path, file, stamp));
        ASSERT_EQ(stamp.size, SIZE);
        SentFileCheck check(stamp);
        std::vector<uint8_t> piece(READ_PIECE);
        for (size_t done = 0; done < SIZE;)
        {
            const ssize_t n = read(file.fd(), piece.data(), std::min(READ_PIECE, SIZE - done));
            ASSERT_GT(n, 0);
            check.Read(piece.data(), static_cast<size_t>(n));
            done += static_cast<size_t>(n);
        }

        c.change(path);
        Verdict verdict = check.Finish(file.fd());
        EXPECT_EQ(verdict == Verdict::CHECKING, c.readAgain);
        int slices = 0;
        while (verdict == Verdict::CHECKING && slices < 100)
        {
            verdict = check.Continue(file.fd(), SLICE);
            ++slices;
        }
        EXPECT_EQ(verdict, c.verdict);
        if (c.readAgain && c.verdict == Verdict::SAME)
        {
            EXPECT_EQ(slices, static_cast<int>((SIZE + SLICE - 1) / SLICE)) << "read again a slice at a time";
        }
        EXPECT_FALSE(check.Checking());
    }
}
