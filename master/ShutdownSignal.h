#pragma once

// SIGINT and SIGTERM ask the master server to stop. Both are blocked except
// while the server waits on its socket (ppoll with the mask given here), so
// a signal can never slip in between the test of the flag and the wait.

#include <signal.h>

namespace master
{

// Installs the handlers and blocks both signals; `waitMask` receives the mask
// to wait with, in which they are open.
bool InstallShutdownHandlers(sigset_t& waitMask);

bool ShutdownRequested();

} // namespace master
