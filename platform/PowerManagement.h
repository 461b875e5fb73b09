#pragma once

// Keep-awake requests in the form the application makes them: one call that
// either asks the system to stay awake for as long as the request stands, or
// withdraws that request. On this platform the request is an inhibitor lock
// of systemd-logind, taken over D-Bus; where no bus answers, the request is
// quietly refused.

#include <cstdint>

constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
constexpr uint32_t ES_AWAYMODE_REQUIRED = 0x00000040;
constexpr uint32_t ES_CONTINUOUS = 0x80000000;

// Returns the previous state's flags, or 0 when the request was refused.
uint32_t SetThreadExecutionState(uint32_t flags);
