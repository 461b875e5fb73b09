#pragma once

#include <wx/string.h>

// Asks the person where to save the offered file, proposing its name: the
// path chosen, or an empty text when the person refuses the file. A file
// that exists is taken only once the person has agreed to replace it.
wxString AskWhereToSave(const wxString& title, const wxString& proposedName);
