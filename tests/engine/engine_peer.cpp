// One transfer engine in a process of its own, driven from the command line,
// with a stand-in for the application that prints every event on a line of
// standard output. The engine tests run two of these (libutp keeps global
// state, so two engines never share a process).
//
//   velmora-engine-peer --master HOST:PORT --session N (--send FILE | --receive PATH)
//                       [--deny | --stop-as-answer] [--answer-after MS] [--answer-at-sleep]
//                       [--stop-after MS] [--stop-after-end MS] [--punch-limit MS] [--timeout S]
//                       [--silence-limit MS] [--offer-wait MS] [--interrupt-every MS] [--times]
//                       [--pause-at-first-data] [--debug]
//
// --silence-limit and --offer-wait shorten the engine's waits for the peer and for the offer.
// --interrupt-every MS sends the engine's thread a signal every MS milliseconds while it runs,
// handled by a handler that does nothing and lets no call restart (no SA_RESTART), as a signal
// of the application's own may land on that thread; the end prints "INTERRUPTS <count sent>".
// --times follows every event line with "AT <monotonic ms> <event>", for comparing the
// moments of two processes' events.
// SIGUSR1 stops the engine at once, as the application does at its exit.
// --pause-at-first-data: at its first progress report the process prints "PAUSED" and stops
// itself (SIGSTOP) on the engine's thread, in the middle of the stream, until it is sent SIGCONT:
// a test can then change the sent file while the sending side has read only its start.
// The process ends when the engine's thread ends, on SIGUSR1, or --stop-after MS after the start, or
// --stop-after-end MS after the transfer ended (an error, a completion, a refusal given or
// received), whichever comes first; it then prints "EXIT <thread exit code>".
// --punch-limit MS shortens the time punching waits for the peer before it gives up.
// The receiving side answers the offer --answer-after MS after it came: it accepts, or with
// --deny refuses, or with --stop-as-answer stops the engine instead, as the application's exit
// does. With --answer-at-sleep the answer waits (at most a second more) for the moment the
// engine's thread goes to sleep, so that an engine the answer does not wake would sleep out a
// whole wait first. The answer prints "ANSWERED <accept|deny|stop> sleeps N": N is how often the
// engine's thread went to sleep between the offer and the answer.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <wx/init.h>

#include "DebugLog.h"
#include "FileToSend.h"
#include "NetEvents.h"
#include "NetThread.h"
#include "ThreadSleeps.h"

namespace
{

volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int)
{
    g_stopSignal = 1;
}

constexpr int INTERRUPT_SIGNAL = SIGUSR2;

void OnInterrupt(int)
{
}

// The interrupting signal cuts short whatever the thread it lands on is waiting in.
void InstallInterruptHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(INTERRUPT_SIGNAL, &action, nullptr);
}

struct Options
{
    std::string masterHost = "127.0.0.1";
    uint16_t masterPort = 22999;
    uint64_t session = 0;
    bool send = false;
    std::string path;
    bool deny = false;
    bool stopAsAnswer = false;
    bool answerAtSleep = false;
    int answerAfterMs = 0;
    int stopAfterMs = -1;
    int stopAfterEndMs = -1;
    int timeoutSeconds = 120;
    int punchLimitMs = -1;
    int silenceLimitMs = -1;
    int offerWaitMs = -1;
    int interruptEveryMs = -1;
    bool times = false;
    bool pauseAtFirstData = false;
    bool debug = false;
};

// Records what the engine posts, prints it at once, and hands the offer to the main thread.
class RecordingApp : public NetAppInterface
{
public:
    RecordingApp(bool send, const wxString& file, bool times, bool pauseAtFirstData)
        : m_send(send), m_times(times), m_pauseAtFirstData(pauseAtFirstData), m_file(file)
    {
    }

    bool GetSendMode() const override { return m_send; }
    uint64_t GetSessionId() const override { return m_session; }
    const wxFileName& GetFileName() const override { return m_file; }

    void PostError(const wxString& code, const wxString& message) override
    {
        Print("ERROR " + code + " " + message);
        Signal(NETEVT_ERROR);
    }
    void PostProgress(uint64_t bytes) override
    {
        Print(wxString::Format("PROGRESS %llu", (unsigned long long)bytes));
        if (m_pauseAtFirstData && !m_paused)
        {
            m_paused = true;
            Print("PAUSED");
            raise(SIGSTOP);
        }
    }
    void PostComplete() override
    {
        Print("COMPLETE");
        Signal(NETEVT_COMPLETE);
    }
    void PostStatus(const wxString& text) override { Print("STATUS " + text); }
    void PostFileOffer(const wxString& name, uint64_t size, uint32_t reserved) override
    {
        Print(wxString::Format("OFFER %llu %u ", (unsigned long long)size, reserved) + name);
        Signal(NETEVT_FILE_OFFER);
    }
    void PostAccepted() override { Print("ACCEPTED"); }
    void PostDenied() override
    {
        Print("DENIED");
        Signal(NETEVT_DENIED);
    }
    void PostObsolete(uint32_t own, uint32_t latest) override
    {
        Print(wxString::Format("OBSOLETE %08x %08x", own, latest));
    }
    // The receiving side's answer, as given.
    void Answered(const char* answer, long long sleeps)
    {
        Print(wxString::Format("ANSWERED %s sleeps %lld", answer, sleeps));
    }

    int WaitForEvent(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, limit, [this] { return !m_events.empty(); }))
            return -1;
        const int e = m_events.front();
        m_events.pop_front();
        return e;
    }

    uint64_t m_session = 0;

private:
    void Print(const wxString& line)
    {
        std::lock_guard<std::mutex> lock(m_printMutex);
        std::printf("%s\n", static_cast<const char*>(line.utf8_str()));
        if (m_times)
        {
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch()).count();
            std::printf("AT %lld %s\n", ms, static_cast<const char*>(line.utf8_str()));
        }
        std::fflush(stdout);
    }
    void Signal(int kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(kind);
        m_cv.notify_all();
    }

    bool m_send;
    bool m_times;
    bool m_pauseAtFirstData;
    bool m_paused = false; // touched on the engine's thread only
    wxFileName m_file;
    std::mutex m_printMutex;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<int> m_events;
};

bool Parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--master")
        {
            const std::string v = value();
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos)
                return false;
            o.masterHost = v.substr(0, colon);
            o.masterPort = static_cast<uint16_t>(std::atoi(v.c_str() + colon + 1));
        }
        else if (a == "--session")
            o.session = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--send")
        {
            o.send = true;
            o.path = value();
        }
        else if (a == "--receive")
            o.path = value();
        else if (a == "--deny")
            o.deny = true;
        else if (a == "--stop-as-answer")
            o.stopAsAnswer = true;
        else if (a == "--answer-at-sleep")
            o.answerAtSleep = true;
        else if (a == "--answer-after")
            o.answerAfterMs = std::atoi(value().c_str());
        else if (a == "--stop-after")
            o.stopAfterMs = std::atoi(value().c_str());
        else if (a == "--stop-after-end")
            o.stopAfterEndMs = std::atoi(value().c_str());
        else if (a == "--punch-limit")
            o.punchLimitMs = std::atoi(value().c_str());
        else if (a == "--timeout")
            o.timeoutSeconds = std::atoi(value().c_str());
        else if (a == "--silence-limit")
            o.silenceLimitMs = std::atoi(value().c_str());
        else if (a == "--offer-wait")
            o.offerWaitMs = std::atoi(value().c_str());
        else if (a == "--interrupt-every")
            o.interruptEveryMs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--times")
            o.times = true;
        else if (a == "--pause-at-first-data")
            o.pauseAtFirstData = true;
        else if (a == "--debug")
            o.debug = true;
        else
            return false;
    }
    return !o.path.empty() || o.stopAfterMs >= 0;
}

// Returns as soon as the thread goes to sleep once more, or after a second.
void WaitForSleep(pid_t thread)
{
    constexpr auto LIMIT = std::chrono::seconds(1);
    const long long start = threadsleeps::Sleeps(thread);
    const auto until = std::chrono::steady_clock::now() + LIMIT;
    while (start >= 0 && threadsleeps::Sleeps(thread) == start && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// -1 when either count is unknown.
long long Difference(long long later, long long earlier)
{
    return later < 0 || earlier < 0 ? -1 : later - earlier;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!Parse(argc, argv, o))
    {
        std::fprintf(stderr, "usage: velmora-engine-peer --master HOST:PORT --session N (--send FILE | --receive PATH) "
                             "[--deny | --stop-as-answer] [--answer-after MS] [--answer-at-sleep] [--stop-after MS] "
                             "[--stop-after-end MS] [--punch-limit MS] "
                             "[--timeout S] [--silence-limit MS] [--offer-wait MS] [--interrupt-every MS] [--times] "
                             "[--pause-at-first-data] [--debug]\n");
        return 2;
    }
    signal(SIGUSR1, OnStopSignal);
    if (o.interruptEveryMs > 0)
        InstallInterruptHandler();
    wxInitializer init;
    if (!init.IsOk())
        return 2;
    SetDebugLogEnabled(o.debug);

    RecordingApp app(o.send, wxString::FromUTF8(o.path.c_str()), o.times, o.pauseAtFirstData);
    app.m_session = o.session;
    NetThread* thread = new NetThread(app, o.masterHost, o.masterPort);
    if (o.send)
    {
        // Opened at the start, as the program does; a file that cannot be opened is not given,
        // and the engine then has nothing to offer.
        wxFile file;
        FileStamp stamp;
        if (OpenFileToSend(wxString::FromUTF8(o.path.c_str()), file, stamp))
            thread->SetFileToSend(file, stamp);
    }
    if (o.punchLimitMs >= 0)
        thread->SetPunchTimeLimit(std::chrono::milliseconds(o.punchLimitMs));
    NetThread::WaitLimits limits = NetThread::DEFAULT_WAIT_LIMITS;
    if (o.silenceLimitMs >= 0)
        limits.peerSilence = std::chrono::milliseconds(o.silenceLimitMs);
    if (o.offerWaitMs >= 0)
        limits.offerWait = std::chrono::milliseconds(o.offerWaitMs);
    thread->SetWaitLimits(limits);
    // The toolkit makes the thread at its creation, held until it runs.
    const std::set<pid_t> threadsBefore = threadsleeps::ThreadIds();
    thread->Create();
    thread->Run();
    const pid_t engineThread = threadsleeps::AddedThread(threadsBefore, threadsleeps::ThreadIds());
    long long sleepsAtOffer = -1;
    long long interruptsSent = 0;
    const auto eventWait = std::chrono::milliseconds(o.interruptEveryMs > 0 ? std::min(o.interruptEveryMs, 50) : 50);
    auto nextInterrupt = std::chrono::steady_clock::now();

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(o.timeoutSeconds);
    bool timedOut = false;
    auto endAt = std::chrono::steady_clock::time_point::max();
    // The answer is given this long after the offer, while events go on arriving, as from a dialog.
    auto answerAt = std::chrono::steady_clock::time_point::max();
    auto transferEnded = [&] {
        if (o.stopAfterEndMs >= 0 && endAt == std::chrono::steady_clock::time_point::max())
            endAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.stopAfterEndMs);
    };
    for (;;)
    {
        if (!thread->IsRunning())
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            timedOut = true;
            break;
        }
        if (o.stopAfterMs >= 0 && now - start >= std::chrono::milliseconds(o.stopAfterMs))
            break;
        if (now >= endAt || g_stopSignal)
            break;
        if (now >= answerAt)
        {
            answerAt = std::chrono::steady_clock::time_point::max();
            if (o.answerAtSleep)
                WaitForSleep(engineThread);
            const long long sleeps = Difference(threadsleeps::Sleeps(engineThread), sleepsAtOffer);
            if (o.stopAsAnswer)
            {
                app.Answered("stop", sleeps);
                break;
            }
            // Printed first: its moment comes before the engine can act on the answer.
            app.Answered(o.deny ? "deny" : "accept", sleeps);
            if (o.deny)
            {
                thread->DenyFile();
                transferEnded();
            }
            else if (!thread->AcceptFile(wxString::FromUTF8(o.path.c_str())))
            {
                // Shown as the program shows it; then the person gives up choosing: a refusal.
                app.PostError("ERROR_FILE_OPENWRITE", "Failed to open file for writing. Try another filename");
                thread->DenyFile();
            }
        }
        if (o.interruptEveryMs > 0 && now >= nextInterrupt)
        {
            if (pthread_kill(static_cast<pthread_t>(thread->GetId()), INTERRUPT_SIGNAL) == 0)
                ++interruptsSent;
            nextInterrupt = now + std::chrono::milliseconds(o.interruptEveryMs);
        }
        const int e = app.WaitForEvent(eventWait);
        if (e == NETEVT_FILE_OFFER && !o.send)
        {
            answerAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.answerAfterMs);
            sleepsAtOffer = threadsleeps::Sleeps(engineThread);
        }
        else if (e == NETEVT_ERROR || e == NETEVT_COMPLETE || e == NETEVT_DENIED)
            transferEnded();
    }

    const auto stopAt = std::chrono::steady_clock::now();
    thread->Stop();
    const intptr_t code = reinterpret_cast<intptr_t>(thread->Wait());
    const long stopMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count());
    delete thread;
    if (o.interruptEveryMs > 0)
        std::printf("INTERRUPTS %lld\n", interruptsSent);
    std::printf("EXIT %ld%s stop-ms %ld\n", static_cast<long>(code), timedOut ? " TIMEOUT" : "", stopMs);
    std::fflush(stdout);
    return timedOut ? 3 : 0;
}
