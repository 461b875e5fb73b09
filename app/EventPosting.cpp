// The post operations: called on the network thread, each queues one event
// for the GUI thread and returns at once.

#include "XferApp.h"

#include <wx/event.h>

#include "NetEventPayloads.h"
#include "NetEvents.h"

namespace
{

// Queues an event of the null type with the kind as its id; the payload
// belongs to the event from here on.
void QueueNetEvent(NetEvent kind, void* payload)
{
    wxCommandEvent evt(wxEVT_NULL, 0);
    evt.SetId(kind);
    evt.SetClientData(payload);
    wxAppConsole::GetInstance()->AddPendingEvent(evt);
}

} // namespace

void XferApp::PostError(const wxString& code, const wxString& message)
{
    NetErrorInfo* info = new NetErrorInfo;
    info->m_code = DetachedCopy(code);
    info->m_message = DetachedCopy(message);
    QueueNetEvent(NETEVT_ERROR, info);
}

void XferApp::PostProgress(uint64_t bytes)
{
    QueueNetEvent(NETEVT_PROGRESS, new uint64_t(bytes));
}

void XferApp::PostComplete()
{
    QueueNetEvent(NETEVT_COMPLETE, new NetEmptyInfo);
}

void XferApp::PostStatus(const wxString& text)
{
    NetStatusInfo* info = new NetStatusInfo;
    info->m_text = DetachedCopy(text);
    QueueNetEvent(NETEVT_STATUS, info);
}

void XferApp::PostFileOffer(const wxString& name, uint64_t size, uint32_t reserved)
{
    FileOfferInfo* info = new FileOfferInfo;
    info->m_name = DetachedCopy(name);
    info->m_size = size;
    info->m_reserved = reserved;
    QueueNetEvent(NETEVT_FILE_OFFER, info);
}

void XferApp::PostAccepted()
{
    QueueNetEvent(NETEVT_ACCEPTED, new NetEmptyInfo);
}

void XferApp::PostDenied()
{
    QueueNetEvent(NETEVT_DENIED, new NetEmptyInfo);
}

void XferApp::PostObsolete(uint32_t ownVersion, uint32_t latestVersion)
{
    NetVersionInfo* info = new NetVersionInfo;
    info->m_ownVersion = ownVersion;
    info->m_latestVersion = latestVersion;
    QueueNetEvent(NETEVT_OBSOLETE, info);
}
