// The progress dialog's refresh: every text and gauge value goes through
// UpdateProgress, which also ends the program once the dialog is cancelled
// or closed.

#include "XferApp.h"

#include "ProgressText.h"
#include "TransferDialog.h"

void XferApp::UpdateProgress(int value, const wxString& message)
{
    // A value outside the gauge's range empties it rather than filling it.
    if (value < 0 || value > GAUGE_MAXIMUM)
        value = 0;
    const bool goOn = m_dialog->Update(value, message);
    if (!goOn || m_dialog->IsAborted())
        wxExit();
}

void XferApp::OnTimer(wxTimerEvent& WXUNUSED(event))
{
    UpdateProgress(m_progress, wxEmptyString);
}
