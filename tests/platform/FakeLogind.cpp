/*
 * Plays logind's Manager object on a given bus, serving it from a thread with its own GLib main
 * context. The constructor connects, registers the object and claims the bus name before it starts
 * the thread, which then only runs the loop. Each Inhibit call is dispatched there through
 * OnMethodCall to HandleInhibit, which records the call and replies as m_answer says. The test
 * thread reads the records and pipe read ends through getters that copy them under m_lock. The
 * destructor stops the loop from within and joins the thread, and only then answers held calls and
 * tears the connection down.
 */
#include "FakeLogind.h"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr char LOGIND_BUS_NAME[] = "org.freedesktop.login1";
constexpr char LOGIND_OBJECT_PATH[] = "/org/freedesktop/login1";
constexpr char LOGIND_INTROSPECTION[] =
    "<node>"
    "  <interface name='org.freedesktop.login1.Manager'>"
    "    <method name='Inhibit'>"
    "      <arg type='s' name='what' direction='in'/>"
    "      <arg type='s' name='who' direction='in'/>"
    "      <arg type='s' name='why' direction='in'/>"
    "      <arg type='s' name='mode' direction='in'/>"
    "      <arg type='h' name='pipe_fd' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// DO_NOT_QUEUE makes RequestName report a taken name instead of queueing for it; only
// PRIMARY_OWNER as the reply counts as owning it.
constexpr guint32 REQUEST_NAME_DO_NOT_QUEUE = 4;
constexpr guint32 REQUEST_NAME_PRIMARY_OWNER = 1;
constexpr int BUS_CALL_TIMEOUT_MS = 5000;
constexpr int LOCK_CLOSE_WAIT_MS = 5000;
constexpr gint32 HANDLE_PAST_THE_END = 5;

bool OwnName(GDBusConnection* connection, const char* name)
{
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, REQUEST_NAME_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        BUS_CALL_TIMEOUT_MS, nullptr, nullptr);
    // No reply, from an error or the timeout, counts as not owning the name.
    if (reply == nullptr)
        return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == REQUEST_NAME_PRIMARY_OWNER;
}

// Sends a reply as it stands, past the checks against the introspection data
// that the invocation's own reply functions make.
void SendRawReply(GDBusMethodInvocation* invocation, GVariant* body)
{
    GDBusMessage* reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
    g_dbus_message_set_body(reply, body);
    g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    // The invocation's reply functions consume its reference; this path bypasses them, so it drops
    // the reference itself.
    g_object_unref(invocation);
}

} // namespace

FakeLogind::FakeLogind(const std::string& busAddress, Answer answer) : m_answer(answer)
{
    static const GDBusInterfaceVTable managerVtable = {&FakeLogind::OnMethodCall, nullptr, nullptr, {}};

    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);

    // Method calls are dispatched in the context that is the thread's default
    // while the object is registered: the service thread's own.
    g_main_context_push_thread_default(m_context);
    m_connection = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (m_connection != nullptr) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(LOGIND_INTROSPECTION, nullptr);
        if (node != nullptr) {
            m_registration = g_dbus_connection_register_object(m_connection, LOGIND_OBJECT_PATH,
                                                               node->interfaces[0], &managerVtable, this,
                                                               nullptr, nullptr);
            g_dbus_node_info_unref(node);
        }
    }
    g_main_context_pop_thread_default(m_context);

    // A failed connection leaves m_registration at 0, so OwnName is never called without one. The
    // thread starts even when not ready, so the destructor always has one to join.
    m_ready = m_registration != 0 && OwnName(m_connection, LOGIND_BUS_NAME);
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
}

FakeLogind::~FakeLogind()
{
    // Quit from inside the loop, so that a loop which has not started yet
    // cannot miss the request.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_loop, nullptr);
    g_source_attach(quit, m_context);
    g_source_unref(quit);
    m_thread.join();
    // The loop has stopped, so no handler can still touch m_unanswered. An error reply gives each
    // silent client an answer and releases the held reference.
    for (GDBusMethodInvocation* invocation : m_unanswered)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "ended");
    if (m_connection != nullptr) {
        if (m_registration != 0)
            g_dbus_connection_unregister_object(m_connection, m_registration);
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
    // The read ends stay open until here so that lock indices keep pointing at the same pipes for
    // the fake's whole life.
    for (int fd : m_readEnds)
        close(fd);
}

std::vector<FakeLogind::InhibitCall> FakeLogind::GetCalls()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

std::vector<int> FakeLogind::GetLockReadEnds()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_readEnds;
}

bool FakeLogind::IsLockOpen(size_t index)
{
    const std::vector<int> ends = GetLockReadEnds();
    if (index >= ends.size())
        return false;
    pollfd p{ends[index], POLLIN, 0};
    // Nothing ever writes to the pipe, so an open lock gives no event. Once every write end is
    // closed, the read end reports a hangup and poll returns 1.
    return poll(&p, 1, 0) == 0;
}

bool FakeLogind::WaitForLockClosed(size_t index)
{
    const std::vector<int> ends = GetLockReadEnds();
    if (index >= ends.size())
        return false;
    pollfd p{ends[index], POLLIN, 0};
    // Only a hangup counts, and it comes once the last copy of the write end is closed; a timeout
    // gives 0 and so false.
    return poll(&p, 1, LOCK_CLOSE_WAIT_MS) == 1 && (p.revents & POLLHUP) != 0;
}

void FakeLogind::OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* methodName,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
{
    if (g_strcmp0(methodName, "Inhibit") == 0)
        static_cast<FakeLogind*>(self)->HandleInhibit(parameters, invocation);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   methodName);
}

void FakeLogind::HandleInhibit(GVariant* parameters, GDBusMethodInvocation* invocation)
{
    const gchar* what = nullptr;
    const gchar* who = nullptr;
    const gchar* why = nullptr;
    const gchar* mode = nullptr;
    // The &s formats borrow strings from parameters; they are copied into InhibitCall before the
    // call returns.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({what, who, why, mode});
    }

    switch (m_answer) {
    case Answer::LOCK: {
        int ends[2];
        if (pipe(ends) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
            return;
        }
        GUnixFDList* fds = g_unix_fd_list_new();
        const gint32 handle = g_unix_fd_list_append(fds, ends[1], nullptr);
        // The list holds its own duplicate of the write end. Closing this copy leaves the client's
        // as the only one, so the read end sees a hangup when the client lets go.
        close(ends[1]);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Recorded before the reply goes out, so the read end is already listed by the time
            // the client can have seen the reply.
            m_readEnds.push_back(ends[0]);
        }
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", handle), fds);
        g_object_unref(fds);
        return;
    }
    case Answer::REFUSE:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "Permission denied");
        return;
    case Answer::WRONG_TYPE:
        SendRawReply(invocation, g_variant_new("(s)", "no lock"));
        return;
    case Answer::NO_DESCRIPTOR:
        // Handle 5 in a reply that carries no descriptor list, so it indexes past every descriptor
        // sent.
        SendRawReply(invocation, g_variant_new("(h)", HANDLE_PAST_THE_END));
        return;
    case Answer::SILENCE: {
        // The invocation is ours: it is answered only when the service ends.
        std::lock_guard<std::mutex> guard(m_lock);
        m_unanswered.push_back(invocation);
        return;
    }
    }
}
