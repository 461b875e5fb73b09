#pragma once

#include <wx/font.h>
#include <wx/string.h>

// A file name shown in a native box or question, whose text the toolkit
// wraps between words only: where the name is wider than `width` pixels in
// `font`, it is shortened in its middle so that the box stays on the screen.
wxString NameWithin(const wxString& name, const wxFont& font, int width);
