#pragma once

#include <wx/string.h>

// The transfer code inside a value of the "url" option: from the second
// character after the first "/" up to the last "/" behind that point. A value
// without any "/" is the code whole.
wxString CutCodeFromUrl(const wxString& value);
