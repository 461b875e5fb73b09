/*
 * Returns milliseconds from a swappable function pointer, held in one file-wide variable and
 * starting as the local wall clock.
 */
#include "ProgressClock.h"

#include <wx/time.h>

namespace
{

int64_t WallClockMillis()
{
    return wxGetLocalTimeMillis().GetValue();
}

ProgressClockSource g_source = WallClockMillis;

} // namespace

int64_t ProgressClockMillis()
{
    return g_source();
}

void SetProgressClockSource(ProgressClockSource source)
{
    g_source = source ? source : WallClockMillis;
}
