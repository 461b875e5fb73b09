#pragma once

#include <cstdint>

#include "PowerManagement.h"

// The flags of the power request: asking the system, away mode included, to
// stay awake for as long as the request stands, or withdrawing the request.
constexpr uint32_t KeepAwakeFlags(bool on)
{
    return on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED) : ES_CONTINUOUS;
}
