/*
 * A signal handler sets a flag that the server loop polls. InstallShutdownHandlers blocks SIGINT
 * and SIGTERM and hands back the mask that was in force before, with both signals opened, for use
 * as the wait mask.
 */
#include "ShutdownSignal.h"

namespace master
{

namespace
{

volatile sig_atomic_t g_shutdown = 0;

extern "C" void OnShutdownSignal(int)
{
    g_shutdown = 1;
}

} // namespace

bool InstallShutdownHandlers(sigset_t& waitMask)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    // The old mask comes back in waitMask, so every other signal keeps the blocking it had before.
    if (sigprocmask(SIG_BLOCK, &blocked, &waitMask) != 0)
        return false;
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    struct sigaction action {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

bool ShutdownRequested()
{
    return g_shutdown != 0;
}

} // namespace master
