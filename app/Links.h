#pragma once

#include <cstdint>

#include <wx/string.h>

// The web addresses the program hands out or opens, built on the link base
// fixed at build time, each held to 255 characters.

// The link that the sender puts on the clipboard.
wxString MakeTransferLink(const wxString& code, const wxString& fileName);

// The page that offers a newer version, named by this client's version.
wxString MakeUpdateAddress(uint32_t ownVersion);
