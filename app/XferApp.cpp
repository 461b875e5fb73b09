// The application object's lifetime: start-up, the event table, the end.

#include "XferApp.h"

#include "EndRequests.h"
#include "NetEvents.h"
#include "NetEventPayloads.h"
#include "NetThread.h"
#include "ProgressClock.h"
#include "ProgressText.h"
#include "TransferDialog.h"

namespace
{
constexpr int REFRESH_INTERVAL_MS = 1000;
} // namespace

wxBEGIN_EVENT_TABLE(XferApp, wxApp)
    EVT_COMMAND(wxID_ANY, wxEVT_NULL, XferApp::OnNetEvent)
    EVT_TIMER(wxID_ANY, XferApp::OnTimer)
wxEND_EVENT_TABLE()

XferApp::XferApp()
    : m_fileSize(0)
{
}

XferApp::~XferApp() = default;

bool XferApp::OnInit()
{
    m_sendCode = false;
    m_nullSession = false;
    m_lastBytes = 0;
    m_progress = 0;
    m_thread = nullptr;
    m_dialog = nullptr;

    // From here on, before any dialog of the start, a termination signal or the loss of the
    // display ends the program as the progress dialog's Cancel does.
    endrequest::WatchSignals(&XferApp::OnEndSignal);
    endrequest::WatchDisplay(&XferApp::OnDisplayLost);

    // Parses the command line; a refused or cancelled start ends here.
    if (!wxApp::OnInit())
        return false;

    m_thread = new NetThread(*this);
    if (m_sendMode)
        m_thread->SetFileToSend(m_fileToSend, m_fileToSendStamp);

    m_dialog = new TransferDialog(GAUGE_MAXIMUM);
    m_dialog->SetTitle(m_sendMode ? "Velmora: Send a file" : "Velmora: Receive a file");
    m_dialog->Update(m_progress, "Loading...");
    m_dialog->Show();
    // A Cancel or a close is taken at once, not at the next refresh: the engine ends its
    // connection now, and the other side hears of it now.
    m_dialog->Bind(wxEVT_BUTTON, &XferApp::OnDialogCancel, this, wxID_CANCEL);
    m_dialog->Bind(wxEVT_CLOSE_WINDOW, &XferApp::OnDialogClose, this);

    m_timer.SetOwner(this);
    // Without an owner the timer handles its own event: the refresh's handler never sees it.
    m_exitTimer.Bind(wxEVT_TIMER, &XferApp::OnExitTimer, this);
    m_timer.Start(REFRESH_INTERVAL_MS, wxTIMER_CONTINUOUS);

    // Only the network thread reads this copy, so the two threads never
    // share the storage of a string.
    m_engineFileName = wxFileName(DetachedCopy(m_fileName.GetFullPath()));
    m_lastReportTime = ProgressClockMillis();

    if (m_thread->Create() != wxTHREAD_NO_ERROR)
    {
        delete m_thread; // never ran: only the object exists
        m_thread = nullptr;
        return FailStart("ERROR_THREAD_CREATE", "Unable to create the network thread");
    }
    if (m_thread->Run() != wxTHREAD_NO_ERROR)
    {
        m_thread = nullptr; // created but not started: it goes with the process
        return FailStart("ERROR_THREAD_RUN", "Unable to start the network thread");
    }
    m_engineStarted = true;
    return true;
}

bool XferApp::FailStart(const wxString& code, const wxString& message)
{
    SetKeepAwake(false);
    m_timer.Stop();
    ShowErrorBox(MakeErrorText(code, message));
    m_dialog->Destroy();
    m_dialog = nullptr;
    return false;
}

int XferApp::OnExit()
{
    m_thread->Stop();
    m_thread->Wait(wxTHREAD_WAIT_BLOCK);
    delete m_thread;
    m_thread = nullptr;
    return 0;
}
