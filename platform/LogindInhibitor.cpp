// The D-Bus request runs on a short-lived worker thread, so that a bus that
// accepts the connection but never answers cannot hold up the GUI thread:
// the caller waits a bounded time and then abandons the request, and the
// worker releases whatever lock arrives after that.

#define G_LOG_DOMAIN "velmora-platform"

#include "LogindInhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr char LOGIND_BUS_NAME[] = "org.freedesktop.login1";
constexpr char LOGIND_OBJECT_PATH[] = "/org/freedesktop/login1";
constexpr char LOGIND_MANAGER_INTERFACE[] = "org.freedesktop.login1.Manager";
constexpr char LOGIND_INHIBIT_METHOD[] = "Inhibit";

constexpr char INHIBIT_WHAT[] = "sleep:idle";
constexpr char INHIBIT_WHO[] = "Velmora";
constexpr char INHIBIT_MODE[] = "block";

// How long the bus has to answer the call, and how long the caller waits
// for the whole request: connecting, authenticating and the call.
constexpr int INHIBIT_CALL_TIMEOUT_MS = 1000;
constexpr std::chrono::milliseconds INHIBIT_REQUEST_TIMEOUT{1500};

struct InhibitRequest
{
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    int fd = -1;
    GCancellable* cancellable = g_cancellable_new();

    InhibitRequest() = default;
    InhibitRequest(const InhibitRequest&) = delete;
    InhibitRequest& operator=(const InhibitRequest&) = delete;
    ~InhibitRequest() { g_object_unref(cancellable); }
};

// A refused request is not the user's concern: the reasons go to GLib's
// debug log, which shows them only when G_MESSAGES_DEBUG asks for them.
void LogFailure(const char* function, const char* step, GError* error)
{
    g_debug("%s: %s: %s", function, step, error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
}

GDBusConnection* ConnectToSystemBus(GCancellable* cancellable)
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error);
    if (address == nullptr) {
        LogFailure(__func__, "no system bus address", error);
        return nullptr;
    }
    // A connection of our own rather than the process's shared one: the
    // shared system bus connection ends the process when the bus goes away.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    g_free(address);
    if (connection == nullptr)
        LogFailure(__func__, "cannot connect to the system bus", error);
    return connection;
}

// Returns the lock's descriptor or -1.
int CallInhibit(GDBusConnection* connection, const char* why, GCancellable* cancellable)
{
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, LOGIND_BUS_NAME, LOGIND_OBJECT_PATH, LOGIND_MANAGER_INTERFACE, LOGIND_INHIBIT_METHOD,
        g_variant_new("(ssss)", INHIBIT_WHAT, INHIBIT_WHO, why, INHIBIT_MODE), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, INHIBIT_CALL_TIMEOUT_MS, nullptr, &fds, cancellable, &error);
    if (reply == nullptr) {
        LogFailure(__func__, "inhibit refused", error);
        return -1;
    }

    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);

    int fd = -1;
    if (fds != nullptr && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
        fd = g_unix_fd_list_get(fds, index, &error);
        if (fd < 0)
            LogFailure(__func__, "cannot take the lock's descriptor", error);
        else
            // A program started from here (the web browser) must not inherit
            // the lock and hold it after a withdrawal.
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    } else {
        g_debug("%s: the answer carries no lock", __func__);
    }
    if (fds != nullptr)
        g_object_unref(fds);
    return fd;
}

void RunInhibitRequest(const std::shared_ptr<InhibitRequest>& request, const std::string& why)
{
    int fd = -1;
    if (GDBusConnection* connection = ConnectToSystemBus(request->cancellable)) {
        fd = CallInhibit(connection, why.c_str(), request->cancellable);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }

    std::lock_guard<std::mutex> guard(request->lock);
    if (request->abandoned) {
        if (fd >= 0)
            close(fd);
        return;
    }
    request->fd = fd;
    request->done = true;
    request->finished.notify_one();
}

} // namespace

int TakeSleepInhibitor(const char* why)
{
    auto request = std::make_shared<InhibitRequest>();
    try {
        std::thread(RunInhibitRequest, request, std::string(why)).detach();
    } catch (const std::system_error&) {
        return -1;
    }

    {
        std::unique_lock<std::mutex> guard(request->lock);
        if (request->finished.wait_for(guard, INHIBIT_REQUEST_TIMEOUT, [&] { return request->done; }))
            return request->fd;
        request->abandoned = true;
    }
    g_cancellable_cancel(request->cancellable);
    g_debug("%s: no answer in time", __func__);
    return -1;
}
