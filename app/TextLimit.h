#pragma once

#include <cstddef>

#include <wx/string.h>

// Texts formatted for the dialog, its title, the clipboard and the browser
// are held to 255 characters: formatting gets a limit of 256, the
// terminating NUL included, and longer output is cut without a report.
constexpr size_t TEXT_LIMIT = 256;

inline bool WithinTextLimit(const wxString& text)
{
    return text.length() < TEXT_LIMIT;
}

inline wxString LimitText(const wxString& text)
{
    return WithinTextLimit(text) ? text : text.Left(TEXT_LIMIT - 1);
}
