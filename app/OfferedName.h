#pragma once

#include <wx/string.h>

// The file name that the peer offers, reduced to a bare file name before it
// is proposed in the save dialog: no folder part, no path separator, no
// control character, not "." or "..". Empty when nothing is left.
wxString SanitizeOfferedName(const wxString& offered);
