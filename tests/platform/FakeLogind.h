// A stand-in for systemd-logind on a private bus: it owns the logind bus
// name and answers Inhibit the way it is told to. A lock it hands out is the
// write end of a pipe whose read end it keeps, so it sees when the client
// closes the lock.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeLogind
{
public:
    enum class Answer
    {
        LOCK,             // a descriptor, as logind answers
        REFUSE,           // a D-Bus error
        WRONG_TYPE,       // a reply of another signature
        NO_DESCRIPTOR,    // a handle that points past the descriptors sent
        SILENCE,          // no reply at all
    };

    struct InhibitCall
    {
        std::string what;
        std::string who;
        std::string why;
        std::string mode;
    };

    FakeLogind(const std::string& busAddress, Answer answer);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool IsReady() const { return m_ready; }
    std::vector<InhibitCall> GetCalls();

    // Read ends of the locks handed out, in order.
    std::vector<int> GetLockReadEnds();

    // Waits, a bounded time, for the client to close lock number index.
    bool WaitForLockClosed(size_t index);
    bool IsLockOpen(size_t index);

private:
    static void OnMethodCall(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                             const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    void HandleInhibit(GVariant* parameters, GDBusMethodInvocation* invocation);

    Answer m_answer;
    bool m_ready = false;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    guint m_registration = 0;
    std::thread m_thread;

    std::mutex m_lock;
    std::vector<InhibitCall> m_calls;
    std::vector<int> m_readEnds;
    std::vector<GDBusMethodInvocation*> m_unanswered;
};
