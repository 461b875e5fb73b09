// The handler of the network thread's events: what each kind shows the user
// and which answer it hands back to the thread.

#include "XferApp.h"

#include <memory>

#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "NetEventPayloads.h"
#include "NetEvents.h"
#include "NetThread.h"
#include "OfferedName.h"
#include "Links.h"
#include "ProgressClock.h"
#include "ProgressText.h"
#include "SaveDialog.h"
#include "TransferDialog.h"

namespace
{

const char* const ERROR_CAPTION = "Velmora: Error";
const char* const SAVE_FILE_TITLE = "Velmora: Save file";
const char* const OPEN_WRITE_CODE = "ERROR_FILE_OPENWRITE";
const char* const OPEN_WRITE_TEXT = "Failed to open file for writing. Try another filename";
const char* const FILE_DENIED_TEXT = "File was denied";
const char* const ACCEPTED_BY_PEER_TEXT = "File was accepted by other client";
const char* const DENIED_BY_PEER_TEXT = "File was denied by other client";
const char* const OBSOLETE_NOTICE_TEXT = "Your version of Velmora is obsolete.\nPress OK to download the latest version.";
const char* const OBSOLETE_NOTICE_CAPTION = "Velmora: New version available";
const char* const OBSOLETE_STATUS_TEXT = "Your version of Velmora is obsolete";

// Takes the payload over from the event, to be released as its own type.
template <typename Payload>
std::unique_ptr<Payload> TakePayload(wxCommandEvent& event)
{
    return std::unique_ptr<Payload>(static_cast<Payload*>(event.GetClientData()));
}

} // namespace

void XferApp::OnNetEvent(wxCommandEvent& event)
{
    const int kind = event.GetId();
    // No other kind is ever posted; anything else is left alone.
    if (static_cast<unsigned>(kind) > static_cast<unsigned>(NETEVT_LAST))
        return;

    // Once the person has closed the dialog the program only waits for the engine to end: every
    // payload is still released, but nothing more is shown, so no box, dialog or window opens
    // after the window has gone.
    switch (static_cast<NetEvent>(kind))
    {
    case NETEVT_ERROR:
        if (const auto info = TakePayload<NetErrorInfo>(event); !m_ending)
            OnNetError(*info);
        break;
    case NETEVT_PROGRESS:
        if (const auto bytes = TakePayload<uint64_t>(event); !m_ending)
            OnNetProgress(*bytes);
        break;
    case NETEVT_COMPLETE:
        if (TakePayload<NetEmptyInfo>(event); !m_ending)
            OnNetComplete();
        break;
    case NETEVT_STATUS:
        if (const auto info = TakePayload<NetStatusInfo>(event); !m_ending)
            OnNetStatus(*info);
        break;
    case NETEVT_FILE_OFFER:
        if (const auto info = TakePayload<FileOfferInfo>(event); !m_ending)
            OnNetFileOffer(*info);
        break;
    case NETEVT_ACCEPTED:
        if (TakePayload<NetEmptyInfo>(event); !m_ending)
            OnNetAccepted();
        break;
    case NETEVT_DENIED:
        if (TakePayload<NetEmptyInfo>(event); !m_ending)
            OnNetDenied();
        break;
    case NETEVT_OBSOLETE:
        if (const auto info = TakePayload<NetVersionInfo>(event); !m_ending)
            OnNetObsolete(*info);
        break;
    }
}

void XferApp::OnNetError(const NetErrorInfo& info)
{
    m_failed = true;
    SetKeepAwake(false);
    const wxString errorMsg = MakeErrorText(info.m_code, info.m_message);
    ShowErrorBox(errorMsg);
    m_progress = 0;
    UpdateProgress(m_progress, errorMsg);
}

void XferApp::ShowErrorBox(const wxString& errorMsg)
{
    wxMessageBox(errorMsg, ERROR_CAPTION, wxOK | wxICON_EXCLAMATION | wxCENTRE, m_dialog);
}

void XferApp::OnNetProgress(uint64_t bytes)
{
    const int64_t now = ProgressClockMillis();
    const ProgressReport report = MakeProgressReport(m_sendMode, m_fileName.GetFullName(), m_fileSize.GetValue(),
                                                     bytes, m_lastBytes, now - m_lastReportTime, DialogRoom());
    m_progress = report.m_gauge;
    UpdateProgress(m_progress, report.m_text);
    m_dialog->SetTitle(report.m_title);
    m_lastBytes = bytes;
    m_lastReportTime = now;
}

void XferApp::OnNetComplete()
{
    SetKeepAwake(false);
    const wxString name = m_fileName.GetFullName();
    m_dialog->SetTitle(MakeCompletionTitle(m_sendMode, name));
    m_progress = GAUGE_MAXIMUM;
    UpdateProgress(m_progress, MakeCompletionText(m_sendMode, name, DialogRoom()));
    // The update waits in the finished dialog until the person closes it, which hides it; a
    // raise then would show it again (GTK presents a hidden window) until the engine has ended.
    // Only a dialog still on the screen is raised: one that was finished already.
    if (!m_ending && m_dialog->IsShown())
        m_dialog->Raise();
}

TextFits XferApp::DialogRoom() const
{
    return [dialog = m_dialog](const wxString& text) { return dialog->MessageFits(text); };
}

void XferApp::OnNetStatus(const NetStatusInfo& info)
{
    UpdateProgress(m_progress, info.m_text);
}

void XferApp::OnNetFileOffer(const FileOfferInfo& info)
{
    for (;;)
    {
        // The name comes from the peer: only a bare file name is proposed.
        m_choosingTarget = true;
        const wxString filePath = AskWhereToSave(SAVE_FILE_TITLE, SanitizeOfferedName(info.m_name));
        m_choosingTarget = false;
        // The transfer may have ended while the person chose (the sender gave up): it has been
        // shown, and nothing is created or answered.
        if (m_failed || m_ending)
            return;
        if (filePath.empty())
        {
            UpdateProgress(m_progress, FILE_DENIED_TEXT);
            m_thread->DenyFile();
            SetKeepAwake(false);
            return;
        }
        // The target is opened before the acceptance goes; one that cannot be opened is
        // shown, and the person chooses again.
        if (m_thread->AcceptFile(filePath))
        {
            m_fileName = wxFileName(filePath);
            m_fileSize = info.m_size;
            return;
        }
        ShowErrorBox(MakeErrorText(OPEN_WRITE_CODE, OPEN_WRITE_TEXT));
    }
}

void XferApp::OnNetAccepted()
{
    UpdateProgress(m_progress, ACCEPTED_BY_PEER_TEXT);
}

void XferApp::OnNetDenied()
{
    SetKeepAwake(false);
    UpdateProgress(m_progress, DENIED_BY_PEER_TEXT);
}

void XferApp::OnNetObsolete(const NetVersionInfo& info)
{
    wxMessageBox(OBSOLETE_NOTICE_TEXT, OBSOLETE_NOTICE_CAPTION, wxOK | wxICON_INFORMATION | wxCENTRE, m_dialog);
    UpdateProgress(0, OBSOLETE_STATUS_TEXT);
    wxLaunchDefaultBrowser(MakeUpdateAddress(info.m_ownVersion), wxBROWSER_NEW_WINDOW);
    wxExit();
}
