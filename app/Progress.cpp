// The progress dialog's refresh: every text and gauge value goes through
// UpdateProgress, which also hides the dialog and ends the program once the
// dialog is cancelled or closed.

#include "XferApp.h"

#include "EndRequests.h"
#include "NetThread.h"
#include "ProgressText.h"
#include "TransferDialog.h"

void XferApp::UpdateProgress(int value, const wxString& message)
{
    // A value outside the gauge's range empties it rather than filling it.
    if (value < 0 || value > GAUGE_MAXIMUM)
        value = 0;
    const bool goOn = m_dialog->Update(value, message);
    if (!goOn || m_dialog->IsAborted())
        EndProgram();
}

// The person has closed or cancelled the dialog: it leaves the screen at once. The engine may
// need a few seconds more to end (the receiving side's orderly end waits for its
// acknowledgement); the program ends once it has, its loop running meanwhile, so that the
// display hears of the hidden window while the engine finishes.
void XferApp::EndProgram()
{
    m_ending = true;
    // A finished dialog the person has not closed yet (a Cancel came just before the end)
    // stays in its finished state until the person closes it.
    if (m_dialog->IsShown() && !m_dialog->IsModal())
        m_dialog->Hide();
    if (m_thread == nullptr)
    {
        wxExit();
        return;
    }
    m_thread->Stop();
    if (!m_exitTimer.IsRunning())
        m_exitTimer.Start(EXIT_POLL_MS);
}

void XferApp::OnExitTimer(wxTimerEvent& WXUNUSED(event))
{
    if (!m_thread->IsAlive())
    {
        m_exitTimer.Stop();
        if (m_endSignal != 0)
            EndNowOnSignal();
        wxExit();
    }
}

void XferApp::OnEndSignal(int signal)
{
    static_cast<XferApp*>(wxTheApp)->EndOnSignal(signal);
}

void XferApp::OnDisplayLost()
{
    // Nothing can be shown any more: the engine ends as at a Cancel, here and now, and the
    // process ends with it.
    static_cast<XferApp*>(wxTheApp)->StopEngineAndWait();
    endrequest::EndForLostDisplay();
}

// A termination signal ends the program as the dialog's Cancel does: the engine is stopped,
// which tells the peer and removes the unfinished file, and once it has ended the program ends
// by the signal. Whatever dialog is open at that moment goes with the process; the engine's end
// is all that is waited for.
void XferApp::EndOnSignal(int signal)
{
    if (m_endSignal != 0)
        return;
    m_endSignal = signal;
    // Before the engine starts there is nobody to tell and nothing written.
    if (!m_engineStarted)
        EndNowOnSignal();
    EndProgram();
}

void XferApp::EndNowOnSignal()
{
    StopEngineAndWait();
    endrequest::EndBySignal(m_endSignal);
}

// Also deletes the engine, and with it a target it was handed and has not taken up yet.
void XferApp::StopEngineAndWait()
{
    if (!m_engineStarted || m_thread == nullptr)
        return;
    NetThread* thread = m_thread;
    m_thread = nullptr;
    thread->Stop();
    thread->Wait(wxTHREAD_WAIT_BLOCK);
    delete thread;
}

void XferApp::OnTimer(wxTimerEvent& WXUNUSED(event))
{
    Refresh();
}

void XferApp::Refresh()
{
    if (m_ending)
        return;
    // While the save dialog is open only the time rows are refreshed. The toolkit's update
    // lets the display's events through but holds the person's keys and clicks back until it
    // returns; the save dialog asks whether to replace a file once its check of the file
    // comes back, which can be inside that update, and the question would then wait for an
    // answer that never reaches it. The progress dialog takes no input meanwhile anyway.
    if (m_choosingTarget)
    {
        m_dialog->RefreshTimes();
        return;
    }
    UpdateProgress(m_progress, wxEmptyString);
}

// These run before the dialog's own handlers, which mark it cancelled or closed; the refresh
// that ends the program follows as soon as they have.
void XferApp::OnDialogCancel(wxCommandEvent& event)
{
    event.Skip();
    CallAfter(&XferApp::Refresh);
}

void XferApp::OnDialogClose(wxCloseEvent& event)
{
    event.Skip();
    CallAfter(&XferApp::Refresh);
}
