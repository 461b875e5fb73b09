// The application object's lifetime: start-up, the event table, the end.

#include "XferApp.h"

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

    // Parses the command line; a refused or cancelled start ends here.
    if (!wxApp::OnInit())
        return false;

    m_thread = new NetThread(*this);

    m_dialog = new TransferDialog(GAUGE_MAXIMUM);
    m_dialog->SetTitle(m_sendMode ? "Velmora: Send a file" : "Velmora: Receive a file");
    m_dialog->Update(m_progress, "Loading...");
    m_dialog->Show();

    m_timer.SetOwner(this);
    m_timer.Start(REFRESH_INTERVAL_MS, wxTIMER_CONTINUOUS);

    // Only the network thread reads this copy, so the two threads never
    // share the storage of a string.
    m_engineFileName = wxFileName(DetachedCopy(m_fileName.GetFullPath()));
    m_lastReportTime = ProgressClockMillis();

    m_thread->Create();
    m_thread->Run();
    return true;
}

int XferApp::OnExit()
{
    m_thread->Stop();
    m_thread->Wait(wxTHREAD_WAIT_BLOCK);
    delete m_thread;
    m_thread = nullptr;
    return 0;
}
