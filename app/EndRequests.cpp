#include "EndRequests.h"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace endrequest
{

namespace
{

const int WATCHED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void (*g_onSignal)(int) = nullptr;
void (*g_onLost)() = nullptr;

gboolean SignalArrived(gpointer signal)
{
    if (g_onSignal != nullptr)
        g_onSignal(GPOINTER_TO_INT(signal));
    return G_SOURCE_CONTINUE;
}

int DisplayLost(Display* display)
{
    std::fprintf(stderr, "velmora: the connection to the display %s was lost\n",
                 display != nullptr ? DisplayString(display) : "");
    if (g_onLost != nullptr)
        g_onLost();
    EndForLostDisplay();
}

} // namespace

void WatchSignals(void (*onSignal)(int signal))
{
    g_onSignal = onSignal;
    for (int signal : WATCHED_SIGNALS)
    {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        // GLib's handler only notes the signal and wakes the main context up.
        g_unix_signal_add(signal, SignalArrived, GINT_TO_POINTER(signal));
    }
}

void WatchDisplay(void (*onLost)())
{
    g_onLost = onLost;
    XSetIOErrorHandler(DisplayLost);
}

void EndBySignal(int signal)
{
    std::fflush(nullptr);
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // Not reached for the watched signals, whose default action ends the process; the shell's
    // form of "ended by a signal" otherwise.
    constexpr int SHELL_SIGNAL_STATUS_BASE = 128;
    _exit(SHELL_SIGNAL_STATUS_BASE + signal);
}

void EndForLostDisplay()
{
    std::fflush(nullptr);
    _exit(LOST_DISPLAY_EXIT);
}

} // namespace endrequest
