/*
 * Builds each address by appending a formatted path and query to the build-time link base, then
 * passing it through LimitText.
 */
#include "Links.h"

#include "BuildSettings.h"
#include "TextLimit.h"

namespace
{
const char* const TRANSFER_LINK_FORMAT = "/r/?sid=%s&file=%s&";
const char* const UPDATE_ADDRESS_FORMAT = "/u/?version=%08x";
} // namespace

wxString MakeTransferLink(const wxString& code, const wxString& fileName)
{
    // The name goes in unchanged: no percent-encoding.
    return LimitText(wxString(VELMORA_LINK_BASE) + wxString::Format(TRANSFER_LINK_FORMAT, code, fileName));
}

wxString MakeUpdateAddress(uint32_t ownVersion)
{
    // The version becomes eight zero-padded lowercase hex digits: 0x10203 gives "00010203".
    return LimitText(wxString(VELMORA_LINK_BASE) + wxString::Format(UPDATE_ADDRESS_FORMAT, ownVersion));
}
