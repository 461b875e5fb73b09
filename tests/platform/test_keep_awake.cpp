// Keep-awake requests against a real message bus with a stand-in logind.

#include "FakeLogind.h"
#include "PowerManagement.h"
#include "PrivateBus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

namespace {

// The tests expect SetThreadExecutionState to return the previous state. That is WITHDRAW when
// nothing was requested, and REFUSED (0) when it turns a request down.
constexpr uint32_t KEEP_AWAKE = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED;
constexpr uint32_t SYSTEM_ONLY = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
constexpr uint32_t WITHDRAW = ES_CONTINUOUS;
constexpr uint32_t REFUSED = 0;

class KeepAwakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bus.IsRunning()) << "dbus-daemon did not start";
        // Points the code under test at this test's own daemon, which is started afresh with the
        // fixture.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.GetAddress().c_str(), 1);
    }

    void TearDown() override
    {
        // Leave no request standing for the next test in this process.
        SetThreadExecutionState(WITHDRAW);
    }

    void StartLogind(FakeLogind::Answer answer)
    {
        m_logind = std::make_unique<FakeLogind>(m_bus.GetAddress(), answer);
        ASSERT_TRUE(m_logind->IsReady()) << "the stand-in logind did not get its name";
    }

    PrivateBus m_bus;
    std::unique_ptr<FakeLogind> m_logind;
};

TEST_F(KeepAwakeTest, RequestHoldsOneInhibitorUntilWithdrawn)
{
    StartLogind(FakeLogind::Answer::LOCK);

    // The first request reports no earlier request and makes exactly one Inhibit call with these
    // arguments, leaving the lock's pipe open.
    EXPECT_EQ(SetThreadExecutionState(KEEP_AWAKE), WITHDRAW);
    const auto calls = m_logind->GetCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "sleep:idle");
    EXPECT_EQ(calls[0].who, "Velmora");
    EXPECT_EQ(calls[0].why, "Transferring a file");
    EXPECT_EQ(calls[0].mode, "block");
    EXPECT_TRUE(m_logind->IsLockOpen(0));

    // Repeating the request keeps the one lock.
    EXPECT_EQ(SetThreadExecutionState(KEEP_AWAKE), KEEP_AWAKE);
    // Narrowing to SYSTEM_ONLY reports the earlier KEEP_AWAKE and takes no new lock; it is what
    // the withdrawal below reports back.
    EXPECT_EQ(SetThreadExecutionState(SYSTEM_ONLY), KEEP_AWAKE);
    EXPECT_EQ(m_logind->GetCalls().size(), 1u);
    EXPECT_TRUE(m_logind->IsLockOpen(0));

    EXPECT_EQ(SetThreadExecutionState(WITHDRAW), SYSTEM_ONLY);
    // The client must have closed its copy of the write end for the read end to report a hangup.
    EXPECT_TRUE(m_logind->WaitForLockClosed(0));

    // A new request after the withdrawal takes a new lock.
    EXPECT_EQ(SetThreadExecutionState(KEEP_AWAKE), WITHDRAW);
    EXPECT_EQ(m_logind->GetCalls().size(), 2u);
    EXPECT_TRUE(m_logind->IsLockOpen(1));
    EXPECT_EQ(SetThreadExecutionState(WITHDRAW), KEEP_AWAKE);
    EXPECT_TRUE(m_logind->WaitForLockClosed(1));
}

TEST_F(KeepAwakeTest, ProgramsStartedMeanwhileDoNotHoldTheLock)
{
    StartLogind(FakeLogind::Answer::LOCK);
    ASSERT_EQ(SetThreadExecutionState(KEEP_AWAKE), WITHDRAW);

    // A program started while the lock is held, as the web browser may be,
    // and still running when the request is withdrawn.
    pid_t child = -1;
    char sleepProgram[] = "sleep";
    char sleepTime[] = "30";
    char* childArgs[] = {sleepProgram, sleepTime, nullptr};
    // The child inherits every open descriptor that is not close-on-exec. If it got the lock's
    // descriptor, its copy would hold the pipe open and WaitForLockClosed would time out.
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, childArgs, environ), 0);

    EXPECT_EQ(SetThreadExecutionState(WITHDRAW), KEEP_AWAKE);
    EXPECT_TRUE(m_logind->WaitForLockClosed(0));

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(KeepAwakeTest, WithdrawingWithoutRequestNeedsNoBus)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora/bus", 1);
    // Nothing is held, so withdrawing succeeds without reaching the unreachable bus set above, and
    // it does so twice in a row.
    EXPECT_EQ(SetThreadExecutionState(WITHDRAW), WITHDRAW);
    EXPECT_EQ(SetThreadExecutionState(WITHDRAW), WITHDRAW);
}

TEST_F(KeepAwakeTest, RequestsThatCannotBeServedAreRefused)
{
    StartLogind(FakeLogind::Answer::LOCK);
    // Each of these lacks ES_CONTINUOUS or carries an unknown bit, and all are refused before any
    // call reaches logind.
    const uint32_t unsupported[] = {
        ES_SYSTEM_REQUIRED,                   // a one-off nudge, not a standing request
        ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED,
        ES_CONTINUOUS | ES_SYSTEM_REQUIRED | 0x2u, // a flag not known here
    };
    for (uint32_t flags : unsupported)
        EXPECT_EQ(SetThreadExecutionState(flags), REFUSED) << std::hex << flags;
    EXPECT_TRUE(m_logind->GetCalls().empty());
}

// Each way in which no lock comes back: the request is refused, quietly,
// and the state stays as it was.
struct NoLockCase
{
    const char* name;
    bool logindRuns;
    FakeLogind::Answer answer;
    // True where logind is on the bus, so each of the two requests makes its own Inhibit call
    // rather than reusing an earlier refusal.
    bool reachesLogind;
};

void PrintTo(const NoLockCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeepAwakeRefusedTest : public KeepAwakeTest, public ::testing::WithParamInterface<NoLockCase>
{
};

TEST_P(KeepAwakeRefusedTest, RequestIsRefusedAndStateKept)
{
    const NoLockCase& c = GetParam();
    if (c.logindRuns)
        StartLogind(c.answer);

    // Asked twice to check that a refusal leaves nothing behind that changes the second attempt.
    EXPECT_EQ(SetThreadExecutionState(KEEP_AWAKE), REFUSED);
    EXPECT_EQ(SetThreadExecutionState(KEEP_AWAKE), REFUSED);
    // No fake runs in the no-logind case, so the call count is checked only when one does.
    if (m_logind) {
        EXPECT_EQ(m_logind->GetCalls().size(), c.reachesLogind ? 2u : 0u);
    }
    // WITHDRAW reporting WITHDRAW shows the refused requests never changed the state.
    EXPECT_EQ(SetThreadExecutionState(WITHDRAW), WITHDRAW);
}

const NoLockCase NO_LOCK_CASES[] = {
    {"NoLogindOnTheBus", false, FakeLogind::Answer::LOCK, false},
    {"LogindRefuses", true, FakeLogind::Answer::REFUSE, true},
    {"AnswerOfWrongType", true, FakeLogind::Answer::WRONG_TYPE, true},
    {"AnswerWithoutDescriptor", true, FakeLogind::Answer::NO_DESCRIPTOR, true},
    {"LogindNeverAnswers", true, FakeLogind::Answer::SILENCE, true},
};

// Names each instance after its case, as PrintTo does for failure messages.
std::string NoLockCaseName(const ::testing::TestParamInfo<NoLockCase>& param)
{
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(NoLock, KeepAwakeRefusedTest, ::testing::ValuesIn(NO_LOCK_CASES), NoLockCaseName);

// A socket that takes connections into its backlog and never says a word:
// the request gives up after its bounded wait.
class SilentSocket
{
public:
    SilentSocket()
    {
        char folderTemplate[] = "/tmp/velmora-silent-XXXXXX";
        if (mkdtemp(folderTemplate) == nullptr)
            return;
        m_folder = folderTemplate;
        m_path = m_folder + "/bus";
        // The socket is bound and listening but never accepts: connects succeed into the backlog,
        // and then nothing is ever read or written.
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf truncates a path too long for sun_path rather than overflowing it.
        snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        // Any failure clears m_path, so GetAddress returns an empty string and the test stops at
        // its ASSERT.
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_fd, SOMAXCONN) != 0)
            m_path.clear();
    }
    ~SilentSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
        unlink((m_folder + "/bus").c_str());
        rmdir(m_folder.c_str());
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    std::string GetAddress() const { return m_path.empty() ? std::string() : "unix:path=" + m_path; }

private:
    std::string m_folder;
    std::string m_path;
    int m_fd = -1;
};

// A plain TEST without the fixture, so it sets the variable itself and withdraws at the end.
TEST(KeepAwakeWithoutBus, SilentBusIsGivenUp)
{
    SilentSocket silent;
    ASSERT_FALSE(silent.GetAddress().empty());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.GetAddress().c_str(), 1);
    // Only a bounded wait on the silent socket lets this call return at all.
    EXPECT_EQ(SetThreadExecutionState(KEEP_AWAKE), REFUSED);
    EXPECT_EQ(SetThreadExecutionState(WITHDRAW), WITHDRAW);
}

TEST(KeepAwakeWithoutBus, RequestIsRefused)
{
    // A socket path that does not exist, and a string that is not a bus address at all.
    const char* addresses[] = {
        "unix:path=/nonexistent/velmora/system_bus_socket",
        "this is not an address",
    };
    for (const char* address : addresses) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
        EXPECT_EQ(SetThreadExecutionState(KEEP_AWAKE), REFUSED) << address;
        EXPECT_EQ(SetThreadExecutionState(WITHDRAW), WITHDRAW) << address;
    }
}

} // namespace
