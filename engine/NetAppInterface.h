#pragma once

// What the network thread needs from the application: three getters fixed
// before the thread starts, and eight post operations that queue events for
// the GUI thread. XferApp implements it; engine tests use a recording stand-in.

#include <cstdint>

#include <wx/filename.h>
#include <wx/string.h>

class NetAppInterface
{
public:
    virtual ~NetAppInterface() = default;

    virtual bool GetSendMode() const = 0;
    virtual uint64_t GetSessionId() const = 0;
    // The file to send (sending side). Its strings have storage of their own:
    // only the network thread reads this object while the thread runs.
    virtual const wxFileName& GetFileName() const = 0;

    virtual void PostError(const wxString& code, const wxString& message) = 0;
    virtual void PostProgress(uint64_t bytes) = 0;
    virtual void PostComplete() = 0;
    virtual void PostStatus(const wxString& text) = 0;
    virtual void PostFileOffer(const wxString& name, uint64_t size, uint32_t reserved) = 0;
    virtual void PostAccepted() = 0;
    virtual void PostDenied() = 0;
    virtual void PostObsolete(uint32_t ownVersion, uint32_t latestVersion) = 0;
};
