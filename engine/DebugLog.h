#pragma once

// The engine's diagnostic lines go to standard error, and only when the
// application has switched them on (the "debug" switch); otherwise they are
// dropped, as on a desktop without a console.

void SetDebugLogEnabled(bool enabled);
bool IsDebugLogEnabled();
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
