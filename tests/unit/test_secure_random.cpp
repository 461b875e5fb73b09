// The system's random generator failing: the session identifier and the engine's
// source of random numbers report the failure instead of retrying for ever.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "DenyGetrandom.h"
#include "SecureRandom.h"
#include "XferApp.h"

namespace
{

constexpr unsigned HANG_LIMIT_SECONDS = 10;
constexpr int EXIT_REPORTED = 0;
constexpr int EXIT_SUCCEEDED = 1;
constexpr int EXIT_NO_FILTER = 2;

// Runs `draw` in a child process whose getrandom always fails: it must report the failure.
template <typename Draw>
void ExpectFailureReported(Draw draw)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        alarm(HANG_LIMIT_SECONDS); // a retry loop ends here, killed by the alarm
        if (!testsupport::DenyGetrandom())
            _exit(EXIT_NO_FILTER);
        _exit(draw() ? EXIT_SUCCEEDED : EXIT_REPORTED);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_NO_FILTER)
        GTEST_SKIP() << "no seccomp filter here";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), EXIT_REPORTED);
}

} // namespace

TEST(SecureRandom, FillsWhenTheGeneratorWorks)
{
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(FillSecureRandom(&a, sizeof a));
    ASSERT_TRUE(FillSecureRandom(&b, sizeof b));
    EXPECT_NE(a, b);
}

TEST(SecureRandom, FailingGeneratorIsReported)
{
    ExpectFailureReported([] {
        uint32_t value = 0;
        return FillSecureRandom(&value, sizeof value);
    });
}

TEST(SecureRandom, SessionIdentifierFailsWithTheGenerator)
{
    ExpectFailureReported([] {
        uint64_t id = 0;
        return XferApp::GenerateSessionId(id);
    });
}
