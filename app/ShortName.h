#pragma once

#include <cstddef>
#include <functional>

#include <wx/string.h>

// A file name shown inside a text that has only so much room: where the
// whole name does not fit, it loses characters from its middle, which an
// ellipsis ("…") stands for, and the words around it stay whole.

// Whether a text fits the room it is shown in.
using TextFits = std::function<bool(const wxString&)>;
// Makes the whole text around the name as it is shown.
using TextAroundName = std::function<wxString(const wxString&)>;

// The name with only its first and last characters, `kept` of them in all
// (one more at the front than at the back when odd), joined by the
// ellipsis. A name of no more than `kept` characters stays as it is.
// Characters are what the person sees as one: a character is never
// parted from the accents that follow it, nor a surrogate pair split.
wxString ShortenInMiddle(const wxString& name, size_t kept);

// The text around the whole name when it fits, else around the name
// shortened in its middle by as little as it takes; around the ellipsis
// alone when even that does not fit.
wxString FitNameInText(const wxString& name, const TextAroundName& around, const TextFits& fits);
