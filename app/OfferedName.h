#pragma once

#include <wx/string.h>

// The file name that the peer offers, reduced to a bare file name before it
// is proposed in the save dialog: no folder part, no path separator, no
// control character, no format character, not "." or "..". Empty when
// nothing is left.
wxString SanitizeOfferedName(const wxString& offered);

// True for a character of the Unicode general category Cf (format): the
// invisible characters that steer the direction of text or join and split
// it, with which a name can show another extension than its own.
bool IsFormatCharacter(wxUniChar c);

// The name without its format characters, as the dialog's texts and titles
// show it.
wxString WithoutFormatCharacters(const wxString& name);
