#pragma once

#include "DebugLog.h"

// Every diagnostic line of the engine begins with the reporting function's
// name; the thread body is the only function that logs.
#define ENGINE_LOG(format, ...) DebugLog(format, "NetThread::Entry", ##__VA_ARGS__)
