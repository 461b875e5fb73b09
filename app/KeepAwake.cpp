#include "KeepAwake.h"

#include "XferApp.h"

void XferApp::SetKeepAwake(bool on)
{
    // The system's answer changes nothing here.
    SetThreadExecutionState(KeepAwakeFlags(on));
}
