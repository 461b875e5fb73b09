#include "DebugLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace
{
std::atomic<bool> g_enabled{false};
}

void SetDebugLogEnabled(bool enabled)
{
    g_enabled.store(enabled, std::memory_order_relaxed);
}

bool IsDebugLogEnabled()
{
    return g_enabled.load(std::memory_order_relaxed);
}

void DebugLog(const char* format, ...)
{
    if (!IsDebugLogEnabled())
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
