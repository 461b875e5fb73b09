#pragma once

// The records that travel with the network thread's events as client data.
// Each one is allocated on the heap by a post operation on the network thread
// and released by the handler on the GUI thread, as the type its kind names.
// Every text in them has character storage of its own.

#include <cstdint>

#include <wx/string.h>

// NETEVT_ERROR
struct NetErrorInfo
{
    wxString m_code;
    wxString m_message;
};

// NETEVT_COMPLETE, NETEVT_ACCEPTED, NETEVT_DENIED
struct NetEmptyInfo
{
};

// NETEVT_STATUS
struct NetStatusInfo
{
    wxString m_text;
};

// NETEVT_FILE_OFFER
struct FileOfferInfo
{
    wxString m_name;
    uint64_t m_size;
    uint32_t m_reserved;
};

// NETEVT_OBSOLETE
struct NetVersionInfo
{
    uint32_t m_ownVersion;
    uint32_t m_latestVersion;
};

// NETEVT_PROGRESS carries a bare heap uint64_t: the running byte total.

// A copy of a text whose characters share no storage with the original, so
// that it can be handed to the other thread.
inline wxString DetachedCopy(const wxString& text)
{
    return wxString(text.wc_str(), text.length());
}
