// Built with ThreadSanitizer: the application's calls into a running network
// thread (stop, accept, deny) race with nothing the thread reads.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <wx/init.h>

#include "ChildProcess.h"
#include "MasterProcess.h"
#include "NetThread.h"

using namespace std::chrono_literals;

namespace
{

// Events are posted on the network thread and read on the test's thread.
class LockedApp : public NetAppInterface
{
public:
    bool GetSendMode() const override { return false; }
    uint64_t GetSessionId() const override { return m_session; }
    const wxFileName& GetFileName() const override { return m_file; }
    void PostError(const wxString& code, const wxString&) override { Add("ERROR " + code); }
    void PostProgress(uint64_t) override {}
    void PostComplete() override { Add("COMPLETE"); }
    void PostStatus(const wxString&) override {}
    void PostFileOffer(const wxString&, uint64_t, uint32_t) override { Add("OFFER"); }
    void PostAccepted() override { Add("ACCEPTED"); }
    void PostDenied() override { Add("DENIED"); }
    void PostObsolete(uint32_t, uint32_t) override { Add("OBSOLETE"); }

    bool WaitFor(const std::string& e, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return std::find(m_events.begin(), m_events.end(), e) != m_events.end(); });
    }

    uint64_t m_session = 0;

private:
    void Add(const wxString& e)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::string(e.utf8_str()));
        m_cv.notify_all();
    }
    wxFileName m_file;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
};

class ThreadRaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_master.Start(error)) << error;
        char pattern[] = "/tmp/velmora-race-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir + "/in") << std::string(300000, 'v');
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // The sending side runs as a process of its own: libutp keeps global state.
    std::unique_ptr<testsupport::ChildProcess> StartSender(uint64_t session)
    {
        auto p = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
            VELMORA_ENGINE_PEER_PATH, "--master", "127.0.0.1:" + std::to_string(m_master.GetPort()), "--session",
            std::to_string(session), "--send", m_dir + "/in", "--stop-after-end", "3000", "--timeout", "60"});
        std::string error;
        EXPECT_TRUE(p->Start(error)) << error;
        return p;
    }

    // Starts a receiving engine for `app`; the thread is stopped, joined and deleted with the
    // returned handle, also when an assertion ends the test early.
    std::unique_ptr<NetThread, void (*)(NetThread*)> StartThread(LockedApp& app)
    {
        std::unique_ptr<NetThread, void (*)(NetThread*)> t(new NetThread(app, "127.0.0.1", m_master.GetPort()),
                                                           [](NetThread* n) {
                                                               n->Stop();
                                                               n->Wait();
                                                               delete n;
                                                           });
        EXPECT_EQ(t->Create(), wxTHREAD_NO_ERROR);
        EXPECT_EQ(t->Run(), wxTHREAD_NO_ERROR);
        return t;
    }

    wxInitializer m_wx;
    testing_master::MasterProcess m_master;
    std::string m_dir;
};

} // namespace

TEST_F(ThreadRaceTest, AcceptWhileTheThreadRuns)
{
    LockedApp app;
    app.m_session = 501;
    auto sender = StartSender(app.m_session);
    auto t = StartThread(app);
    ASSERT_TRUE(app.WaitFor("OFFER", 30s));
    t->AcceptFile(wxString::FromUTF8((m_dir + "/out").c_str()));
    EXPECT_TRUE(app.WaitFor("COMPLETE", 30s));
    t.reset();
    sender->WaitForExit(30s);
}

TEST_F(ThreadRaceTest, DenyAndStopWhileTheThreadRuns)
{
    LockedApp app;
    app.m_session = 502;
    auto sender = StartSender(app.m_session);
    auto t = StartThread(app);
    ASSERT_TRUE(app.WaitFor("OFFER", 30s));
    t->DenyFile();
    std::this_thread::sleep_for(300ms);
    t.reset();
    sender->WaitForExit(30s);
}

TEST_F(ThreadRaceTest, StopWhileAnnouncing)
{
    LockedApp app;
    app.m_session = 503; // nobody else announces it
    auto t = StartThread(app);
    std::this_thread::sleep_for(200ms);
    NetThread* thread = t.release(); // joined here, to see its exit code
    thread->Stop();
    EXPECT_EQ(thread->Wait(), nullptr);
    delete thread;
}
