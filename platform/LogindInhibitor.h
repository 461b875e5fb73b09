// Inhibitor locks of systemd-logind, taken over D-Bus on the system bus.
#pragma once

// Asks logind for a lock that keeps the system from sleeping and from going
// idle. Returns the lock's file descriptor, which holds the lock until it is
// closed, or -1 when no system bus or no logind answered in time or the
// request was refused. Blocks its caller for at most a short, fixed time.
int TakeSleepInhibitor(const char* why);
