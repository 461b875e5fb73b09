// The received file's target on its own: what the folder shows while the file is written, its
// mode until and after it is whole, and a name that another program took meanwhile.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <wx/init.h>

#include "FolderContent.h"
#include "SaveTarget.h"

using enginetest::Content;
using enginetest::Listing;

namespace
{

class SaveTargetTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-target-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        SaveTarget::SetUnnamedFilesAllowed(GetParam());
    }
    void TearDown() override
    {
        SaveTarget::SetUnnamedFilesAllowed(true);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    static mode_t ModeOf(int fd)
    {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_mode & 0777 : 0;
    }

    std::string m_dir;
    wxInitializer m_wx;
};

} // namespace

// Written without a name where allowed (nothing in the folder), else under a hidden one; its
// owner's alone until whole, the umask's mode after.
TEST_P(SaveTargetTest, PrivateUntilWholeThenNamedWithTheUmasksMode)
{
    const bool unnamed = GetParam();
    const mode_t mask = umask(022);
    SaveTarget target;
    ASSERT_TRUE(target.Open(m_dir + "/new.bin"));
    umask(mask);
    EXPECT_EQ(target.IsUnnamed(), unnamed);
    EXPECT_EQ(Listing(m_dir).size(), unnamed ? 0u : 1u);
    EXPECT_EQ(ModeOf(target.File().fd()), 0600u);
    ASSERT_EQ(target.File().Write("data", 4), 4u);
    ASSERT_TRUE(target.Commit());
    EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"new.bin"});
    EXPECT_EQ(Content(m_dir + "/new.bin"), "data");
    struct stat st;
    ASSERT_EQ(stat((m_dir + "/new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A file that took the chosen name while the new one was written is replaced in one step, as
// an existing one is; a target given up leaves nothing.
TEST_P(SaveTargetTest, NameTakenMeanwhileIsReplacedAndGivingUpLeavesNothing)
{
    {
        SaveTarget target;
        ASSERT_TRUE(target.Open(m_dir + "/late.bin"));
        std::ofstream(m_dir + "/late.bin") << "someone else's";
        ASSERT_EQ(target.File().Write("ours", 4), 4u);
        ASSERT_TRUE(target.Commit());
        EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"late.bin"});
        EXPECT_EQ(Content(m_dir + "/late.bin"), "ours");
    }
    {
        SaveTarget target;
        ASSERT_TRUE(target.Open(m_dir + "/given-up.bin"));
        ASSERT_EQ(target.File().Write("part", 4), 4u);
        ASSERT_TRUE(target.Sync());
        target.Discard();
        EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"late.bin"});
    }
}

INSTANTIATE_TEST_SUITE_P(UnnamedOrHidden, SaveTargetTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Unnamed" : "Hidden"; });
